// What the shared fsutil code (fault injection, error texts) gives the platform bodies of
// platform/<name>/fsutil.cpp.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "fsutil.h"

namespace tarnwick::fsutil::detail {

struct Fault {
    int errnum = 0;
    std::size_t after_bytes = 0;
    testing::FaultHook on_fire;
};

// An error made by this module: errnum 0 and one of its fixed texts.
IoError made_error(IoErrorKind kind, std::string_view text);

// The kind of a C runtime error number. Both platforms number their errors this way (the Windows
// bodies turn Win32 errors into these numbers first), so one table serves both.
IoErrorKind kind_of_errno(int errnum);

// The armed fault of a step, used up by taking it.
std::optional<Fault> take_fault(testing::Step step);

// Fires the fault: runs its hook and returns the error number the step should fail with.
int fire(Fault& fault, const std::filesystem::path& subject);

// Splits dest the way a reader of the path means it: trailing separators and "." components
// are not the file name ("a/b/" names b in a). A final ".." has a parent but no file name; a
// root or empty path has neither.
struct DestParts {
    std::optional<std::filesystem::path> parent;
    std::optional<std::filesystem::path> name;
};
DestParts split_dest(const std::filesystem::path& dest);

}  // namespace tarnwick::fsutil::detail
