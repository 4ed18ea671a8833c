// The Drive client's name for its token store, which lives with the token cache file it persists
// to (drive/token_cache.h) together with the scope list type.
#pragma once

#include "drive/token_cache.h"
