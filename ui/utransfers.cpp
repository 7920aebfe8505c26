#include "ui/utransfers.h"
