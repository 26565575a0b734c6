#include "decoder.h"
// Placeholder.
