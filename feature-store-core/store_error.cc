#include "feature-store-core/store_error.h"
