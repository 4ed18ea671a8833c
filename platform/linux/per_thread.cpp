// Linux body of the per-thread objects: glibc runs a thread_local's destructor while the thread's
// storage is still there, so one list per thread, destroyed with the thread, holds them.

#include "per_thread.h"

namespace tarnwick::per_thread::detail {

namespace {

struct Kept {
    Held* newest = nullptr;
    ~Kept() { destroy_kept(newest); }
};

thread_local Kept t_kept;

}  // namespace

void keep_until_thread_end(Held* held) {
    held->next = t_kept.newest;
    t_kept.newest = held;
}

}  // namespace tarnwick::per_thread::detail
