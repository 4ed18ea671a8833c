// test::copies_in_memory(needle): how many copies of a byte string the process's readable,
// writable memory holds, except the buffer the search reads through (SIZE_MAX when the memory
// cannot be read); for the tests that check what a secret leaves behind. Platform-dependent:
// support/<platform>/memory_scan_system.h.
#pragma once

#include "memory_scan_system.h"
