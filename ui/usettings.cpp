#include "ui/usettings.h"
