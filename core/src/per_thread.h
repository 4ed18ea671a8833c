// One object of a type for each thread that asks for it: made on first use, destroyed when the
// thread ends. The way to keep per-thread state whose type has a destructor; a plain thread_local
// holds only what has none (a pointer, a counter).
//
// MinGW's emulated thread-local storage (GCC before 16) frees a thread's thread_local variables
// before it runs their destructors, so such a destructor reads and writes freed memory as its
// thread ends, and a worker's end could crash the Windows build. Here the object lives on the
// heap behind a thread_local pointer, which has no destructor, and the platform hands it back to
// be destroyed as the thread ends, without reading thread-local storage (platform/<os>/per_thread).
#pragma once

#include <type_traits>

namespace tarnwick::per_thread {

namespace detail {

struct Held {
    Held* next = nullptr;
    virtual ~Held() = default;
};

template <class T>
struct HeldObject final : Held {
    T value{};
};

// The calling thread's objects are destroyed as it ends, the newest first. A destructor run there
// reads no thread_local variable: the thread's storage may already be gone.
void keep_until_thread_end(Held* held);

// What the platform's end of a thread does with the list keep_until_thread_end built.
inline void destroy_kept(Held* newest) {
    while (newest != nullptr) {
        Held* next = newest->next;
        delete newest;
        newest = next;
    }
}

}  // namespace detail

// The calling thread's T. T names the use: two uses of one type each need a type of their own.
template <class T>
T& object() {
    thread_local detail::HeldObject<T>* held = nullptr;
    static_assert(std::is_trivially_destructible_v<decltype(held)>);
    if (held == nullptr) {
        held = new detail::HeldObject<T>();
        detail::keep_until_thread_end(held);
    }
    return held->value;
}

}  // namespace tarnwick::per_thread
