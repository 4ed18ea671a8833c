// The folder tree panel's memory between frames: sorted folders, the lower-cased search fields and
// the last query's matches. It only records; the panel (views/vault/tree.cpp) decides what is still
// valid and never keeps a pointer into the vault here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "secret.h"

namespace tarnwick::views::vault {

// What the panel keeps between frames, so that a frame at 100,000 entries walks neither the vault
// nor the search: which folders' children are sorted, every entry's lower-cased search fields, and
// the matches of the last query with their measured widths. It holds for one revision of one
// session vault (serial_number, updated_at, the vault object and its top-level storage, which a
// replacement changes) and is dropped whole when any of them moves. Entries are kept by position
// and checked against their id every frame, so a stale cache costs a rebuild, never a wrong row.
// Owned by the session, so the lower-cased texts go (wiped) when the vault is locked; used only by
// the panel.
struct TreeCache {
    struct Key {
        const void* vault = nullptr;
        const void* folders = nullptr;
        const void* entries = nullptr;
        std::uint64_t serial_number = 0;
        std::uint64_t updated_at = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct FolderRef {
        std::uint32_t parent;  // position in `folders`; the root is 0 and its own parent
        std::uint32_t index;   // in the parent's subfolders
    };
    struct EntryRef {
        std::uint32_t folder;  // position in `folders`
        std::uint32_t index;   // in the folder's entries
        std::size_t id_begin, id_size;
        std::size_t fields_begin;  // lower-cased title, user name, URL and notes, each ended by a NUL
    };
    struct Match {
        std::uint32_t entry;  // position in `entries`
        float title_width;
        float user_width;  // of the user name alone, 0 without one
    };

    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    std::optional<Key> key;
    // Ids of the folders whose children are in order.
    std::unordered_set<std::string, IdHash, std::equal_to<>> sorted_folders;
    std::vector<FolderRef> folders;  // in search order; empty until a search needs it
    std::vector<EntryRef> entries;
    std::string ids;
    SecretString lowered;
    std::optional<SecretString> query;  // lower-cased; the one `matches` is for
    const void* font = nullptr;         // the widths were measured with
    std::vector<Match> matches;

    // Forgets everything, wiping the lower-cased texts.
    void clear();
    // Forgets the search part only.
    void clear_search();
};

}  // namespace tarnwick::views::vault
