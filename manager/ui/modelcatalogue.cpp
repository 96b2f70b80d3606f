#include "modelcatalogue.h"
