// The decoder is header-only so its hot path inlines into the item codecs.
#include "laz/arithmetic_decoder.hpp"
