#include "ui/update/uupdatedlg.h"
