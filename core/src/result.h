// Result<T, E>: the return type of every fallible operation in Tarnwick.
// A thin layer over tl::expected so that a later move to std::expected is a rename;
// [[nodiscard]] so an ignored error is a compile warning, not a silent loss.
#pragma once

#include <tl/expected.hpp>

namespace tarnwick {

template <class T, class E>
class [[nodiscard]] Result : public tl::expected<T, E> {
  public:
    using tl::expected<T, E>::expected;
    Result(const tl::expected<T, E>& e) : tl::expected<T, E>(e) {}
    Result(tl::expected<T, E>&& e) : tl::expected<T, E>(std::move(e)) {}
};

template <class E>
auto fail(E&& e) {
    return tl::make_unexpected(std::forward<E>(e));
}

}  // namespace tarnwick

// TRY(expr): evaluate a Result; on error return that error from the enclosing function,
// otherwise yield the value. Keeps error propagation flat in the core.
#define TRY(expr)                                                                        \
    ({                                                                                   \
        auto _try_result = (expr);                                                       \
        if (!_try_result.has_value()) return ::tl::make_unexpected(_try_result.error()); \
        std::move(_try_result).value();                                                  \
    })
