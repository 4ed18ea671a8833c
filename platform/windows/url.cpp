// curl built with UNICODE hands host names to libidn2 as UTF-8 (idn2_lookup_u8): no locale to set.
#include "url_internal.h"

namespace tarnwick::url::detail {

Utf8LocaleScope::Utf8LocaleScope() = default;

Utf8LocaleScope::~Utf8LocaleScope() = default;

}  // namespace tarnwick::url::detail
