#include "ui/ubroadcast.h"
