// The platform part of url (platform/<name>/url.cpp).
#pragma once

namespace tarnwick::url::detail {

// Holds the calling thread in a locale whose text is UTF-8 while curl converts an international
// host name, leaving the program's own locale untouched. On Windows curl converts from UTF-8
// whatever the locale, and the scope does nothing.
class Utf8LocaleScope {
  public:
    Utf8LocaleScope();
    ~Utf8LocaleScope();
    Utf8LocaleScope(const Utf8LocaleScope&) = delete;
    Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

  private:
    void* previous_ = nullptr;
};

}  // namespace tarnwick::url::detail
