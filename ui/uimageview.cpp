#include "ui/uimageview.h"
