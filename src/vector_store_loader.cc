#include "vector_store_loader.h"
