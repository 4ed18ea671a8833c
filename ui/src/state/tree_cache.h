// The folder tree panel's memory between frames: sorted folders, the rows of the expanded tree as
// drawn, the lower-cased search fields and the matches of the queries typed. It only records; the
// panel (views/vault/tree.cpp) decides what is still valid and never keeps a pointer into the vault
// here.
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

namespace tarnwick::state {

// A row drawn although it lies out of view: the one being pressed, or the one whose menu is open,
// which ImGui would otherwise drop. Found again by its ImGui id, through its position first.
struct TreePin {
    std::uint32_t row = 0;   // position in the list drawn (the tree's rows or the search's matches)
    std::uint32_t id = 0;    // the row's ImGui id: an entry's row id, a folder's node id; 0 for none
    std::uint32_t item = 0;  // the active item's id, or the open menu's
};

// What the panel keeps between frames, so that a frame at 100,000 entries neither walks the vault
// nor lays out what it does not show: which folders' children are sorted, the rows of the tree as
// its open folders show them (drawn only where they are in view), every entry's lower-cased search
// fields and the matches of the queries typed since the search began. It holds for one revision of
// one session vault (serial_number, updated_at, the vault object and its top-level storage, which a
// replacement changes) and is dropped whole when any of them moves. Rows and entries are kept by
// position and checked against the live vault when drawn, so a stale cache costs a rebuild, never a
// wrong row. Owned by the session, so the lower-cased texts go (wiped) when the vault is locked;
// used only by the panel.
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

    // The tree's rows: a folder the rows show, found again from the root and checked to be the same
    // folder with as many children as when the rows were made.
    struct RowFolder {
        std::uint32_t parent;           // position in `row_folders`; the first is the root and its own parent
        std::uint32_t index;            // in the parent's subfolders
        std::size_t id_begin, id_size;  // in `row_folder_ids`
        std::size_t subfolders, entries;
    };
    static constexpr std::uint32_t kNoRow = UINT32_MAX;
    struct Row {
        std::uint32_t folder;  // position in `row_folders`: a folder row's own, an entry row's folder
        std::uint32_t index;   // an entry row's position in its folder's entries
        std::uint32_t parent;  // the row of the open folder it lies in; kNoRow at the top level
        std::uint32_t end;     // a folder row: the row after its open body (itself + 1 when closed)
        std::uint16_t depth;   // indentation steps
        bool is_folder;
    };
    // What the rows were made under besides the vault revision: the ImGui context and state storage
    // holding the open flags, the flags' id seed, and the spacing the row positions assume.
    struct RowsKey {
        const void* context = nullptr;
        const void* storage = nullptr;
        std::uint32_t seed = 0;
        float spacing = 0;
        const void* font = nullptr;  // the widest row was measured with
        friend bool operator==(const RowsKey&, const RowsKey&) = default;
    };

    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    std::optional<Key> key;
    // Ids of the folders whose children are in order.
    std::unordered_set<std::string, IdHash, std::equal_to<>> sorted_folders;

    std::optional<RowsKey> rows_key;  // none: no rows yet, or they are out of date
    std::vector<RowFolder> row_folders;
    std::string row_folder_ids;
    std::vector<Row> rows;
    std::vector<float> row_tops;  // each row's top below the first's, then the bottom of the last
    float rows_widest = 0;        // the widest row drawn since the rows were made, from their left edge

    std::vector<FolderRef> folders;  // in search order; empty until a search needs it
    std::vector<EntryRef> entries;
    std::string ids;
    SecretString lowered;
    // The queries searched for, lower-cased, with their matches (positions in `entries`,
    // ascending): each query holds the one before it, as typing on gives them, and the last is the
    // one shown. A character deleted again finds its query here.
    struct Search {
        SecretString query;
        std::vector<std::uint32_t> matches;
    };
    std::vector<Search> searches;
    float matches_widest = 0;  // of the last query's rows drawn
    // Where the selected entry stands in `entries` (npos: nowhere), for the id looked up.
    std::string selection_id;
    std::size_t selection_entry = 0;
    bool selection_known = false;

    TreePin active;  // the row being pressed
    TreePin menu;    // the row whose menu is open

    // Forgets everything, wiping the lower-cased texts.
    void clear();
    // Forgets the rows only: a folder opened or closed, or children re-ordered.
    void clear_rows();
    // Forgets the search part only.
    void clear_search();
};

}  // namespace tarnwick::state
