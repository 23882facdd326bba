#include "simple_tokenizer.h"
