// Full Unicode lower-casing, the one every module uses (the folder tree's search and sort, the CSV
// header match): the default, language-neutral mapping, with the two context rules it has (U+0130
// becomes "i" plus a combining dot, and a capital sigma ending a word becomes the final sigma). It
// only reads the given text and writes into the caller's wiped buffer; comparing never builds the
// lower-cased texts at all.
#pragma once

#include <string_view>

#include "secret.h"

namespace tarnwick::lower_case {

// Appends the lower-cased form of `text` to `out`. A malformed byte is copied unchanged.
void append_lower(std::string_view text, SecretString& out);

// Compares the lower-cased forms of a and b byte by byte as UTF-8 (a prefix sorts first):
// negative, zero or positive.
int compare_lower(std::string_view a, std::string_view b);

}  // namespace tarnwick::lower_case
