// Windows body of the per-thread objects. A fiber-local slot's callback runs as each thread ends
// and is handed the slot's value, so it finds the thread's objects without reading the emulated
// thread-local storage that MinGW may already have freed. The process makes no fibers, so a
// thread's one fiber holds the value for the whole thread.

#include "per_thread.h"

#include <windows.h>

#include <cstdlib>

namespace tarnwick::per_thread::detail {

namespace {

void WINAPI on_thread_end(void* newest) { destroy_kept(static_cast<Held*>(newest)); }

DWORD slot() {
    static const DWORD index = [] {
        const DWORD made = FlsAlloc(&on_thread_end);
        // Fails only in a process that has used up its fiber-local slots, and this is its one:
        // without it no per-thread object could be destroyed safely.
        if (made == FLS_OUT_OF_INDEXES) std::abort();
        return made;
    }();
    return index;
}

}  // namespace

void keep_until_thread_end(Held* held) {
    const DWORD index = slot();
    held->next = static_cast<Held*>(FlsGetValue(index));
    if (FlsSetValue(index, held) == 0) std::abort();
}

}  // namespace tarnwick::per_thread::detail
