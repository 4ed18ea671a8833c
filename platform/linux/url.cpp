// curl converts international host names through libidn2's locale-dependent entry, which reads
// the bytes as UTF-8 only when the thread's locale says so.
#include <locale.h>

#include "url_internal.h"

namespace tarnwick::url::detail {

Utf8LocaleScope::Utf8LocaleScope() {
    static const locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 != static_cast<locale_t>(nullptr)) previous_ = static_cast<void*>(uselocale(utf8));
}

Utf8LocaleScope::~Utf8LocaleScope() {
    if (previous_ != nullptr) uselocale(static_cast<locale_t>(previous_));
}

}  // namespace tarnwick::url::detail
