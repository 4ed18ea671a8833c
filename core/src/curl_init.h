// libcurl's one-time setup, shared by every module that calls it (the HTTP transport, the address
// parser).
#pragma once

#include <cstddef>

namespace tarnwick {

// libcurl must be set up once, before any other call. It gets allocation functions that zero each
// block over its whole usable size before the block goes back to the heap (and never use the
// heap's own realloc, which may move a block and free the old one unwiped): libcurl composes every
// request, the bearer header included, and reads every answer, token answers with fresh tokens
// among them, into buffers of its own, and parses addresses that may carry an authorization code.
void curl_init();

namespace testing {
// Replaces the final free of each block libcurl releases, called after the wipe with the block and
// its usable size (null restores std::free), so that a test can look at a block before the memory
// goes back. Not for production code.
void set_curl_release(void (*release)(void* block, std::size_t size));
}  // namespace testing

}  // namespace tarnwick
