// ScopeGuard: runs a callable when it leaves scope, unless cancelled first. Owns nothing but
// the callable; used for undo-on-failure steps (removing a half-written temporary file) so that
// every early return and every exception takes the same cleanup path.
#pragma once

#include <type_traits>
#include <utility>

namespace tarnwick {

template <class F>
class [[nodiscard]] ScopeGuard {
  public:
    explicit ScopeGuard(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
    ~ScopeGuard() {
        if (armed_) f_();
    }

    ScopeGuard(ScopeGuard&& o) noexcept(std::is_nothrow_move_constructible_v<F>)
        : f_(std::move(o.f_)), armed_(std::exchange(o.armed_, false)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ScopeGuard& operator=(ScopeGuard&&) = delete;

    // The rvalue qualifiers make the end of the guard's job visible at the call site:
    // std::move(guard).cancel().
    void cancel() && noexcept { armed_ = false; }
    void invoke() && {
        if (std::exchange(armed_, false)) f_();
    }

  private:
    F f_;
    bool armed_ = true;
};

template <class F>
ScopeGuard(F) -> ScopeGuard<F>;

}  // namespace tarnwick
