#include "views/vault/tree.h"

#include <imgui.h>
#include <imgui_internal.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <span>
#include <utility>

#include "gui/charmap.h"
#include "gui/kit.h"
#include "gui/registry.h"
#include "gui/repaint.h"
#include "gui/text.h"
#include "lower_case.h"
#include "per_thread.h"
#include "views/vault/tree_menus.h"

namespace tarnwick::views::vault {
namespace {

namespace model = tarnwick::vault;

constexpr float kFolderRowHeight = 22;
constexpr float kEntryRowHeight = 24;
constexpr float kTitleSize = 13.5F;
constexpr float kUserSize = 12;

constexpr ImU32 kFolderNameColour = IM_COL32(0xEB, 0xEB, 0xEB, 255);
constexpr ImU32 kFolderIconColour = IM_COL32(0xFC, 0xD3, 0x4D, 255);
constexpr ImU32 kAccentColour = IM_COL32(0x38, 0xBD, 0xF8, 255);
constexpr ImU32 kKeyIconColour = IM_COL32(0x7D, 0xD3, 0xFC, 255);
constexpr ImU32 kTitleColour = IM_COL32(0xE1, 0xE1, 0xE1, 255);
constexpr ImU32 kTitleSelectedColour = IM_COL32(255, 255, 255, 255);
constexpr ImU32 kUserColour = IM_COL32(0x94, 0xA3, 0xB8, 255);
constexpr ImU32 kUserSelectedColour = IM_COL32(0xBA, 0xE6, 0xFD, 255);

// The row fills are given as premultiplied colours (each channel multiplied by alpha in linear
// light). ImGui blends straight colours, so the channels are divided back out here.
float to_linear(float c) { return c < 11 ? c / 3294.6F : std::pow((c + 14.025F) / 269.025F, 2.4F); }
float from_linear(float x) {
    return x <= 0.0031308F ? x * 3294.6F + 0.5F : 269.025F * std::pow(x, 1 / 2.4F) - 14.025F + 0.5F;
}
ImU32 from_premultiplied(int r, int g, int b, int a) {
    const auto channel = [a](int c) {
        const float straight = from_linear(to_linear(static_cast<float>(c)) * 255.0F / static_cast<float>(a));
        return static_cast<int>(std::clamp(straight, 0.0F, 255.0F));
    };
    return IM_COL32(channel(r), channel(g), channel(b), a);
}
const ImU32 kHeaderHoverFill = from_premultiplied(61, 61, 61, 12);
const ImU32 kSelectedFill = from_premultiplied(19, 82, 110, 42);
const ImU32 kEntryHoverFill = from_premultiplied(66, 66, 66, 14);

// The panel's scratch, one per drawing thread: reused across rows and frames so that a frame
// allocates nothing per entry. The texts (the shown forms of titles and names, lower-cased texts)
// are wiped, as far as used, after every use.
struct TreeScratch {
    SecretString title;
    SecretString user;
    SecretString lowered;
    std::vector<const model::PasswordEntry*> matches;
    std::string label;
    std::vector<const model::Folder*> folders;
    std::vector<const model::Folder*> row_folders;
    std::vector<std::pair<std::uint32_t, const model::PasswordEntry*>> shown;
    // For the frames that keep nothing (TreeView::use_cache false): its rows are made afresh every
    // frame; only the pinned rows carry over.
    TreeCache uncached;
};
TreeScratch& tree_scratch() { return per_thread::object<TreeScratch>(); }

// Empties a scratch buffer, wiping the bytes it held.
void wipe_used(SecretString& s) { s.resize(0); }

// The text as ImGui is to show it (gui/charmap.h). Most texts hold no character ImGui cannot hold
// as itself (those start with a byte of 0xEE or above, or are U+0000) and are shown in place; the
// others are mapped into `scratch`, which the caller wipes after use.
std::string_view shown_form(std::string_view text, SecretString& scratch) {
    bool ascii = true;
    const bool plain = std::none_of(text.begin(), text.end(), [&ascii](char c) {
        const auto b = static_cast<unsigned char>(c);
        ascii = ascii && b < 0x80;
        return b == 0 || b >= 0xEE;
    });
    if (plain) {
        // The atlas draws the characters it has met (gui/glyphs.h).
        if (!ascii) gui::note_characters(text);
        return text;
    }
    // A character left without a slot stays as it is and shows as ImGui's replacement.
    (void)gui::encode(text, scratch);
    return scratch.view();
}

float text_width(float size, std::string_view shown) {
    return ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0.0F, shown.data(), shown.data() + shown.size()).x;
}

void draw_text(ImDrawList& draw, float size, ImVec2 at, ImU32 colour, std::string_view shown) {
    draw.AddText(ImGui::GetFont(), size, at, colour, shown.data(), shown.data() + shown.size());
}

// Records the row under "##tree_<kind>:<id>": the ids, not the titles, so the per-frame record
// never holds a copy of the user's texts.
void record_row(std::string_view kind, std::string_view id) {
    std::string& label = tree_scratch().label;
    label.assign("##tree_").append(kind).append(":").append(id);
    gui::record_last_item(label, gui::ItemKind::Button);
}

bool is_ascii(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; });
}

bool contains_lowered(std::string_view field, std::string_view lowered_query) {
    // ASCII lower-cases byte by byte, so such a field is searched where it lies.
    if (is_ascii(field)) {
        const auto same = [](char f, char q) { return (f >= 'A' && f <= 'Z' ? f + ('a' - 'A') : f) == q; };
        return std::search(field.begin(), field.end(), lowered_query.begin(), lowered_query.end(), same) != field.end();
    }
    SecretString& lowered = tree_scratch().lowered;
    lower_case::append_lower(field, lowered);
    const bool found = lowered.view().find(lowered_query) != std::string_view::npos;
    wipe_used(lowered);
    return found;
}

bool matches_lowered(const model::PasswordEntry& e, std::string_view q) {
    return contains_lowered(e.title.view(), q) || contains_lowered(e.username.view(), q) ||
           (e.url.has_value() && contains_lowered(e.url->view(), q)) ||
           (e.notes.has_value() && contains_lowered(e.notes->view(), q));
}

void collect_lowered(const model::Folder& folder, std::string_view q, std::vector<const model::PasswordEntry*>& out) {
    for (const model::PasswordEntry& e : folder.entries) {
        if (matches_lowered(e, q)) out.push_back(&e);
    }
    for (const model::Folder& sub : folder.subfolders) collect_lowered(sub, q, out);
}

// Children are ordered by their lower-cased name or title, stably. The check comes first: the order
// is nearly always right already, and comparing lower-cased texts on the fly stops at their first
// difference.
std::string_view sort_key(const model::Folder& f) { return f.name.view(); }
std::string_view sort_key(const model::PasswordEntry& e) { return e.title.view(); }

template <typename T>
bool lowered_less(const T& a, const T& b) {
    return lower_case::compare_lower(sort_key(a), sort_key(b)) < 0;
}

template <typename T>
bool in_order(const std::vector<T>& items) {
    return items.size() < 2 || std::is_sorted(items.begin(), items.end(), lowered_less<T>);
}

bool children_in_order(const model::Folder& folder) { return in_order(folder.subfolders) && in_order(folder.entries); }

template <typename T>
bool sort_by_lowered(std::vector<T>& items) {
    if (in_order(items)) return false;
    std::stable_sort(items.begin(), items.end(), lowered_less<T>);
    return true;
}

// Children are re-ordered in the live vault without a revision bump: the order is not a change
// worth saving, and the next save that something else causes writes it.
// True when anything moved.
bool sort_children(model::Folder& folder) {
    const bool folders = sort_by_lowered(folder.subfolders);
    const bool entries = sort_by_lowered(folder.entries);
    return folders || entries;
}

// The positions of `items` in the order the sort will give them, for a frame that draws a folder
// before its children are sorted.
template <typename T>
std::vector<std::uint32_t> sorted_positions(const std::vector<T>& items) {
    std::vector<std::uint32_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&items](std::uint32_t a, std::uint32_t b) { return lowered_less(items[a], items[b]); });
    return order;
}

// The cache key moves with every revision (edits bump serial_number or updated_at) and with a new
// session vault: moving or copying another vault in gives the root new storage.
TreeCache::Key cache_key(const model::Vault& v) {
    return {&v, v.root.subfolders.data(), v.root.entries.data(), v.serial_number, v.updated_at};
}

void refresh_cache(TreeCache& c, const model::Vault& v) {
    const TreeCache::Key k = cache_key(v);
    if (c.key == k) return;
    c.clear();
    c.key = k;
}

// True when the text is ASCII without a NUL, which ImGui shows as it stands: eight bytes at a time,
// since the rows of a whole vault are looked at when they are made.
bool shows_as_is(std::string_view s) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, sizeof w);
        if (((w | ((w - kOnes) & ~w)) & kHigh) != 0) return false;
    }
    for (; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == 0 || b >= 0x80) return false;
    }
    return true;
}

// Rows are drawn only in view, so the characters of every row are met when the rows are made
// (the atlas draws the characters it has met, gui/glyphs.h), and a row scrolled into view shows
// them at once.
void meet_text(std::string_view text) {
    if (shows_as_is(text)) return;
    SecretString& shown = tree_scratch().title;
    (void)shown_form(text, shown);
    wipe_used(shown);
}

void append_field(std::string_view field, SecretString& out) {
    lower_case::append_lower(field, out);
    // A query holds no NUL, so no match can run from one field into the next.
    out.push_back('\0');
}

// In the order collect_lowered visits: a folder's entries, then each subfolder, depth first.
void index_folder(const model::Folder& folder, std::uint32_t self, TreeCache& c) {
    for (std::size_t i = 0; i < folder.entries.size(); ++i) {
        const model::PasswordEntry& e = folder.entries[i];
        c.entries.push_back({self, static_cast<std::uint32_t>(i), c.ids.size(), e.id.size(), c.lowered.size()});
        c.ids.append(e.id);
        append_field(e.title.view(), c.lowered);
        append_field(e.username.view(), c.lowered);
        append_field(e.url.has_value() ? e.url->view() : std::string_view(), c.lowered);
        append_field(e.notes.has_value() ? e.notes->view() : std::string_view(), c.lowered);
        meet_text(e.title.view());
        meet_text(e.username.view());
    }
    for (std::size_t i = 0; i < folder.subfolders.size(); ++i) {
        const auto child = static_cast<std::uint32_t>(c.folders.size());
        c.folders.push_back({self, static_cast<std::uint32_t>(i)});
        index_folder(folder.subfolders[i], child, c);
    }
}

// The indexed folders found again from the root, null where the vault no longer has one.
void resolve_folders(const model::Folder& root, const TreeCache& c, std::vector<const model::Folder*>& out) {
    out.assign(c.folders.size(), nullptr);
    if (out.empty()) return;
    out[0] = &root;
    for (std::size_t i = 1; i < c.folders.size(); ++i) {
        const TreeCache::FolderRef& ref = c.folders[i];
        const model::Folder* parent = ref.parent < i ? out[ref.parent] : nullptr;
        if (parent != nullptr && ref.index < parent->subfolders.size()) out[i] = &parent->subfolders[ref.index];
    }
}

// The indexed entry in the live vault, or null when it is no longer where it was.
const model::PasswordEntry* resolve_entry(const TreeCache& c, std::uint32_t at,
                                          const std::vector<const model::Folder*>& folders) {
    const TreeCache::EntryRef& ref = c.entries[at];
    const model::Folder* folder = folders[ref.folder];
    if (folder == nullptr || ref.index >= folder->entries.size()) return nullptr;
    const model::PasswordEntry& e = folder->entries[ref.index];
    if (std::string_view(c.ids).substr(ref.id_begin, ref.id_size) != e.id) return nullptr;
    return &e;
}

// Where `needle` (two bytes or more) first occurs in `hay`, or npos. Sixteen places are tried at
// a time for the needle's first and last bytes together, which few places hold, and only those
// are compared whole.
std::size_t find_in(std::string_view hay, std::string_view needle) {
    const std::size_t m = needle.size();
    if (m > hay.size()) return std::string_view::npos;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(needle.front());
    const __m128i last = _mm_set1_epi8(needle.back());
    for (; i + m - 1 + 16 <= hay.size(); i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i + m - 1));
        auto mask =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        while (mask != 0) {
            const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
            if (std::memcmp(hay.data() + i + bit + 1, needle.data() + 1, m - 2) == 0) return i + bit;
            mask &= mask - 1;
        }
    }
#endif
    const std::size_t rest = hay.substr(i).find(needle);
    return rest == std::string_view::npos ? rest : i + rest;
}

std::size_t find_lowered(std::string_view hay, std::string_view query) {
    return query.size() < 2 ? hay.find(query) : find_in(hay, query);
}

// The entries whose lower-cased fields hold the query, in index order: one search through all the
// fields at once, each hit moving on to the next entry.
void match_all(const TreeCache& c, std::string_view query, std::vector<std::uint32_t>& out) {
    out.clear();
    const std::string_view all = c.lowered.view();
    std::size_t at = 0;
    std::size_t entry = 0;
    while (at < all.size() && entry < c.entries.size()) {
        const std::size_t hit = find_lowered(all.substr(at), query);
        if (hit == std::string_view::npos) break;
        const std::size_t offset = at + hit;
        while (entry + 1 < c.entries.size() && c.entries[entry + 1].fields_begin <= offset) ++entry;
        out.push_back(static_cast<std::uint32_t>(entry));
        ++entry;
        if (entry < c.entries.size()) at = c.entries[entry].fields_begin;
    }
}

// Of the entries in `previous`, those whose fields hold the query: a query that holds the last
// one (the user typed on) can only narrow its matches.
void match_within(const TreeCache& c, std::string_view query, const std::vector<std::uint32_t>& previous,
                  std::vector<std::uint32_t>& out) {
    out.clear();
    const std::string_view all = c.lowered.view();
    for (const std::uint32_t m : previous) {
        const std::size_t begin = c.entries[m].fields_begin;
        const std::size_t end = m + 1 < c.entries.size() ? c.entries[m + 1].fields_begin : all.size();
        if (find_lowered(all.substr(begin, end - begin), query) != std::string_view::npos) out.push_back(m);
    }
}

// At most this many queries are kept with their matches.
constexpr std::size_t kSearchesKept = 64;

// Makes the last of `searches` the query's: the queries the new one does not hold are dropped (a
// character deleted finds its query again), and a new query is matched within the last one kept,
// or in the whole index when none is left.
void search_for(TreeCache& c, const SecretString& query) {
    std::vector<TreeCache::Search>& s = c.searches;
    const std::string_view q = query.view();
    while (!s.empty() && q.find(s.back().query.view()) == std::string_view::npos) s.pop_back();
    if (!s.empty() && s.back().query.view() == q) return;
    TreeCache::Search next{query.clone(), {}};
    if (s.empty()) {
        match_all(c, q, next.matches);
    } else {
        match_within(c, q, s.back().matches, next.matches);
    }
    if (s.size() == kSearchesKept) s.erase(s.begin());
    s.push_back(std::move(next));
}

// Rows [begin, end) of a list.
struct Span {
    std::uint32_t begin;
    std::uint32_t end;
};

// The rows of a list that meet the band [y0, y1) of the screen, row i lying from origin +
// top(i) down to origin + top(i + 1) - spacing; top(0) is 0 and top(count) the list's height.
template <class Top>
Span rows_between(std::uint32_t count, const Top& top, float origin, float spacing, float y0, float y1) {
    // The first row whose bottom lies below y0, and the first whose top lies at or below y1.
    std::uint32_t lo = 0;
    std::uint32_t hi = count;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (origin + top(mid + 1) - spacing > y0)
            hi = mid;
        else
            lo = mid + 1;
    }
    const std::uint32_t begin = lo;
    hi = count;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (origin + top(mid) >= y1)
            hi = mid;
        else
            lo = mid + 1;
    }
    return {begin, std::max(begin, lo)};
}

// Which rows of a list this frame submits, as ImGui's own list clipper chooses them: those in view,
// one more in the direction the keyboard navigation moves (so that it can step past the edge and
// scroll to it), those of the region a page move keeps, the row holding the navigation's focus,
// and the rows in `pinned`. Sorted and merged.
template <class Top>
std::vector<Span> rows_to_draw(std::uint32_t count, const Top& top, float origin,
                               std::span<const std::uint32_t> pinned) {
    std::vector<Span> spans;
    if (count == 0) return spans;
    const ImGuiContext& g = *GImGui;
    const ImGuiWindow& w = *g.CurrentWindow;
    const float spacing = g.Style.ItemSpacing.y;
    const auto band = [&](float y0, float y1) {
        if (y1 <= y0) return;
        const Span s = rows_between(count, top, origin, spacing, y0, y1);
        if (s.begin < s.end) spans.push_back(s);
    };
    const bool nav_request =
        g.NavMoveScoringItems && g.NavWindow != nullptr && g.NavWindow->RootWindowForNav == w.RootWindowForNav;
    if (nav_request) band(g.NavScoringNoClipRect.Min.y, g.NavScoringNoClipRect.Max.y);
    if (nav_request && (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing) != 0 && g.NavTabbingDir == -1)
        spans.push_back({count - 1, count});
    if (g.NavId != 0 && w.NavLastIds[0] == g.NavId)
        band(w.Pos.y + w.NavRectRel[0].Min.y, w.Pos.y + w.NavRectRel[0].Max.y);
    Span visible = rows_between(count, top, origin, spacing, w.ClipRect.Min.y, w.ClipRect.Max.y);
    if (nav_request && g.NavMoveClipDir == ImGuiDir_Up && visible.begin > 0) --visible.begin;
    if (nav_request && g.NavMoveClipDir == ImGuiDir_Down && visible.end < count) ++visible.end;
    if (visible.begin < visible.end) spans.push_back(visible);
    for (const std::uint32_t row : pinned)
        if (row < count) spans.push_back({row, row + 1});
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::vector<Span> merged;
    for (const Span& s : spans) {
        if (!merged.empty() && s.begin <= merged.back().end)
            merged.back().end = std::max(merged.back().end, s.end);
        else
            merged.push_back(s);
    }
    return merged;
}

// Leaves the cursor below a list of `height` that starts at `origin`, as if every row had been laid
// out, and widens the scroll area to the widest row drawn.
void end_list(ImVec2 origin, float height, float widest) {
    ImGuiWindow& w = *ImGui::GetCurrentWindow();
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    w.DC.CursorPos = ImVec2(origin.x, origin.y + height);
    if (height > 0) w.DC.CursorMaxPos.y = std::max(w.DC.CursorMaxPos.y, origin.y + height - spacing);
    w.DC.CursorMaxPos.x = std::max(w.DC.CursorMaxPos.x, origin.x + widest);
}

class Panel {
  public:
    Panel(const TreeView& in, TreeCache* cache)
        : in_(in),
          cache_(cache),
          folder_seed_(ImGui::GetID("folder")),
          entry_seed_(ImGui::GetID("entry")),
          open_width_(text_width(kUserSize, "(")),
          close_width_(text_width(kUserSize, ")")),
          right_(ImGui::GetCursorScreenPos().x + in.row_width) {}

    void draw_search_list();
    void draw_tree();
    TreeAction take_action() { return std::move(action_); }

  private:
    struct HeaderResponse {
        bool clicked = false;
        bool menu_requested = false;  // a secondary click on the arrow or the header row
    };

    TreeCache& rows_cache() { return cache_ != nullptr ? *cache_ : tree_scratch().uncached; }
    bool ordered(const model::Folder& folder);
    void build_rows(TreeCache& c, bool apply_expansion);
    void add_folder_row(TreeCache& c, const model::Folder& folder, std::uint32_t self, std::uint16_t depth,
                        std::uint32_t parent, bool apply_expansion);
    void add_children(TreeCache& c, const model::Folder& folder, std::uint32_t self, bool sorted, std::uint16_t depth,
                      std::uint32_t parent, bool apply_expansion);
    ImGuiID node_of(const model::Folder& folder) const {
        const std::string_view id = folder.id.view();
        return ImHashData(id.data(), id.size(), folder_seed_);
    }
    ImGuiID row_id_of(const model::PasswordEntry& entry) const {
        return ImHashData(entry.id.data(), entry.id.size(), entry_seed_);
    }
    bool resolve_row_folders(const TreeCache& c) const;
    ImGuiID row_key(const TreeCache& c, std::uint32_t row) const;
    template <class Key>
    std::vector<std::uint32_t> pinned_rows(TreePin& active, TreePin& menu, std::uint32_t count, const Key& key_of);
    void note_pins(TreePin& active, TreePin& menu, std::uint32_t row, ImGuiID key, ImGuiID menu_id, bool opened_menu,
                   std::initializer_list<ImGuiID> items);
    // True when the folder's open flag changed.
    bool draw_folder_row(TreeCache& c, std::uint32_t row);
    void draw_guides(const TreeCache& c, ImVec2 origin, std::span<const Span> drawn);
    bool cached_matches(const SecretString& query);
    bool selection_among_cached_matches(std::string_view selected);
    bool draw_cached_matches();
    void draw_matches(std::span<const model::PasswordEntry* const> matches, TreePin& active, TreePin& menu,
                      float& widest);
    // Draws the entry row with the cursor where it goes; answers its natural width.
    float draw_entry_row(const model::PasswordEntry& entry, std::uint32_t row, TreePin& active, TreePin& menu);
    struct EntryRowResult {
        EntryMenuFlags flags;
        float natural_width = 0;
        ImGuiID row_id = 0;
        ImGuiID menu_id = 0;
        bool opened_menu = false;
    };
    EntryRowResult entry_row_widget(const model::PasswordEntry& entry);
    HeaderResponse paint_folder_header(bool open, const model::Folder& folder, float header_width,
                                       float& natural_width);
    void select(const model::PasswordEntry& entry);

    const TreeView& in_;
    TreeCache* cache_;  // null: nothing is kept between frames
    TreeAction action_;
    ImGuiID folder_seed_;
    ImGuiID entry_seed_;
    float open_width_;  // of the parentheses around a user name
    float close_width_;
    // Rows end at the same right edge at every depth: an indented row as wide as a top-level one
    // would stick out by its indentation and make the panel scroll sideways for nothing.
    float right_;
    float row_room() const { return right_ - ImGui::GetCursorScreenPos().x; }
};

void Panel::select(const model::PasswordEntry& entry) {
    if (in_.selected_entry_id.has_value() && in_.selected_entry_id->view() == entry.id) return;
    action_.select = entry.id;
}

// Whether the folder's children are in order; a folder whose are not is named in the action, to
// be sorted once drawn.
bool Panel::ordered(const model::Folder& folder) {
    if (cache_ != nullptr && cache_->sorted_folders.find(folder.id.view()) != cache_->sorted_folders.end()) return true;
    if (children_in_order(folder)) {
        if (cache_ != nullptr) cache_->sorted_folders.emplace(folder.id.view());
        return true;
    }
    // Rows made twice in one frame (a folder opened) ask once.
    if (std::find(action_.sort_folders.begin(), action_.sort_folders.end(), folder.id.view()) ==
        action_.sort_folders.end())
        action_.sort_folders.emplace_back(folder.id.view());
    return false;
}

// ---- The tree's rows -------------------------------------------------------------------------

// The rows as the walk of the old panel laid them out: a folder's subfolders (each with its body
// when open) before its entries, children in the order the sort gives. The View menu's Expand All
// and Collapse All set the open flag of every folder the walk meets in their frame.
void Panel::build_rows(TreeCache& c, bool apply_expansion) {
    c.row_folders.clear();
    c.row_folder_ids.clear();
    c.rows.clear();
    c.row_tops.clear();
    c.rows_widest = 0;
    const model::Folder& root = in_.vault.root;
    c.row_folders.push_back({0, 0, 0, root.id.size(), root.subfolders.size(), root.entries.size()});
    c.row_folder_ids.append(root.id.view());
    if (root.id == model::kRootId) {
        // The root has no row of its own; its children stand at the top level.
        add_children(c, root, 0, ordered(root), 0, TreeCache::kNoRow, apply_expansion);
    } else {
        add_folder_row(c, root, 0, 0, TreeCache::kNoRow, apply_expansion);
    }
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    c.row_tops.reserve(c.rows.size() + 1);
    float y = 0;
    for (const TreeCache::Row& row : c.rows) {
        c.row_tops.push_back(y);
        y += (row.is_folder ? kFolderRowHeight : kEntryRowHeight) + spacing;
    }
    c.row_tops.push_back(y);
}

void Panel::add_folder_row(TreeCache& c, const model::Folder& folder, std::uint32_t self, std::uint16_t depth,
                           std::uint32_t parent, bool apply_expansion) {
    const bool sorted = ordered(folder);
    meet_text(folder.name.view());
    // The open flag lives under the folder's id alone, so it follows the folder wherever it moves.
    const ImGuiID node = node_of(folder);
    ImGuiStorage& storage = *ImGui::GetStateStorage();
    bool open = storage.GetBool(node, false);
    if (apply_expansion && in_.tree_expansion.has_value()) {
        open = *in_.tree_expansion;
        storage.SetBool(node, open);
    }
    const auto row = static_cast<std::uint32_t>(c.rows.size());
    c.rows.push_back({self, 0, parent, row + 1, depth, true});
    if (open) add_children(c, folder, self, sorted, static_cast<std::uint16_t>(depth + 1), row, apply_expansion);
    c.rows[row].end = static_cast<std::uint32_t>(c.rows.size());
}

void Panel::add_children(TreeCache& c, const model::Folder& folder, std::uint32_t self, bool sorted,
                         std::uint16_t depth, std::uint32_t parent, bool apply_expansion) {
    const auto subfolder = [&](std::uint32_t i) {
        const model::Folder& sub = folder.subfolders[i];
        const auto child = static_cast<std::uint32_t>(c.row_folders.size());
        c.row_folders.push_back(
            {self, i, c.row_folder_ids.size(), sub.id.size(), sub.subfolders.size(), sub.entries.size()});
        c.row_folder_ids.append(sub.id.view());
        add_folder_row(c, sub, child, depth, parent, apply_expansion);
    };
    const auto entry = [&](std::uint32_t i) {
        const model::PasswordEntry& e = folder.entries[i];
        meet_text(e.title.view());
        meet_text(e.username.view());
        c.rows.push_back({self, i, parent, 0, depth, false});
    };
    const auto count = [](const auto& items) { return static_cast<std::uint32_t>(items.size()); };
    if (sorted) {
        for (std::uint32_t i = 0; i < count(folder.subfolders); ++i) subfolder(i);
        c.rows.reserve(c.rows.size() + folder.entries.size());
        for (std::uint32_t i = 0; i < count(folder.entries); ++i) entry(i);
    } else {
        // As they will stand once the action is applied, so the order never flickers.
        for (const std::uint32_t i : sorted_positions(folder.subfolders)) subfolder(i);
        for (const std::uint32_t i : sorted_positions(folder.entries)) entry(i);
    }
}

// The rows' folders found again from the root into the scratch's row_folders; false when one of
// them is gone or is not the folder it was (another id, another number of children), so the rows
// are stale.
bool Panel::resolve_row_folders(const TreeCache& c) const {
    std::vector<const model::Folder*>& row_folders = tree_scratch().row_folders;
    row_folders.assign(c.row_folders.size(), nullptr);
    const std::string_view ids = c.row_folder_ids;
    for (std::size_t i = 0; i < c.row_folders.size(); ++i) {
        const TreeCache::RowFolder& ref = c.row_folders[i];
        const model::Folder* folder = nullptr;
        if (i == 0) {
            folder = &in_.vault.root;
        } else {
            const model::Folder* parent = ref.parent < i ? row_folders[ref.parent] : nullptr;
            if (parent == nullptr || ref.index >= parent->subfolders.size()) return false;
            folder = &parent->subfolders[ref.index];
        }
        if (folder->id.view() != ids.substr(ref.id_begin, ref.id_size) || folder->subfolders.size() != ref.subfolders ||
            folder->entries.size() != ref.entries)
            return false;
        row_folders[i] = folder;
    }
    return true;
}

ImGuiID Panel::row_key(const TreeCache& c, std::uint32_t row) const {
    const TreeCache::Row& r = c.rows[row];
    const model::Folder& folder = *tree_scratch().row_folders[r.folder];
    return r.is_folder ? node_of(folder) : row_id_of(folder.entries[r.index]);
}

// The rows this frame must draw although they may be out of view: the one being pressed (ImGui
// drops an active item that is not drawn) and the one whose menu is open (its menu is drawn with
// it). Each is checked by its id at its last position and looked for in the list only when the
// list has changed under it; a pin whose item is no longer active or whose menu closed is dropped.
template <class Key>
std::vector<std::uint32_t> Panel::pinned_rows(TreePin& active, TreePin& menu, std::uint32_t count, const Key& key_of) {
    const ImGuiContext& g = *GImGui;
    const ImGuiWindow* w = g.CurrentWindow;
    if (active.id != 0 && !(g.ActiveId != 0 && g.ActiveIdWindow == w && g.ActiveId == active.item)) active = {};
    const int level = g.BeginPopupStack.Size;
    const bool menu_open = g.OpenPopupStack.Size > level && g.OpenPopupStack[level].PopupId == menu.item &&
                           g.OpenPopupStack[level].OpenParentId == menu.id;
    if (menu.id != 0 && !menu_open) menu = {};
    std::vector<std::uint32_t> rows;
    for (TreePin* pin : {&active, &menu}) {
        if (pin->id == 0) continue;
        if (pin->row >= count || key_of(pin->row) != pin->id) {
            std::uint32_t found = count;
            for (std::uint32_t i = 0; i < count && found == count; ++i)
                if (key_of(i) == pin->id) found = i;
            if (found == count) {
                *pin = {};
                continue;
            }
            pin->row = found;
        }
        rows.push_back(pin->row);
    }
    return rows;
}

// Remembers a drawn row as pinned when it holds the active item, or has just opened its menu.
void Panel::note_pins(TreePin& active, TreePin& menu, std::uint32_t row, ImGuiID key, ImGuiID menu_id, bool opened_menu,
                      std::initializer_list<ImGuiID> items) {
    const ImGuiContext& g = *GImGui;
    for (const ImGuiID item : items) {
        if (item != 0 && g.ActiveId == item) active = {row, key, item};
    }
    if (opened_menu) menu = {row, key, menu_id};
}

void Panel::draw_tree() {
    TreeCache& c = rows_cache();
    const TreeCache::RowsKey key{GImGui, ImGui::GetStateStorage(), folder_seed_, ImGui::GetStyle().ItemSpacing.y,
                                 ImGui::GetFont()};
    if (cache_ == nullptr || in_.tree_expansion.has_value() || c.rows_key != key || !resolve_row_folders(c)) {
        build_rows(c, true);
        c.rows_key = key;
        (void)resolve_row_folders(c);  // the rows were just made from these folders
    }
    ImGuiWindow& w = *ImGui::GetCurrentWindow();
    const ImVec2 origin = w.DC.CursorPos;
    const float indent = ImGui::GetStyle().IndentSpacing;
    const auto top = [&c](std::uint32_t i) { return c.row_tops[i]; };
    const auto key_of = [this, &c](std::uint32_t i) { return row_key(c, i); };
    std::vector<Span> drawn;
    std::uint32_t next = 0;  // rows before it are drawn or passed over
    for (bool rebuilt = true; rebuilt;) {
        rebuilt = false;
        const auto count = static_cast<std::uint32_t>(c.rows.size());
        const std::vector<std::uint32_t> pinned = pinned_rows(c.active, c.menu, count, key_of);
        for (const Span& span : rows_to_draw(count, top, origin.y, pinned)) {
            const std::uint32_t begin = std::max(span.begin, next);
            for (std::uint32_t i = begin; i < span.end && !rebuilt; ++i) {
                const TreeCache::Row& row = c.rows[i];
                w.DC.CursorPos = ImVec2(origin.x + static_cast<float>(row.depth) * indent, origin.y + c.row_tops[i]);
                next = i + 1;
                if (!row.is_folder) {
                    const float depth_x = static_cast<float>(row.depth) * indent;
                    const model::Folder& folder = *tree_scratch().row_folders[row.folder];
                    const float width = draw_entry_row(folder.entries[row.index], i, c.active, c.menu);
                    c.rows_widest = std::max(c.rows_widest, depth_x + width);
                } else if (draw_folder_row(c, i)) {
                    // A folder opened or closed: the rows are made again at once, so this frame
                    // already shows its body as it now stands. The rows before it, and the folder
                    // itself, keep their places.
                    build_rows(c, false);
                    (void)resolve_row_folders(c);
                    rebuilt = true;
                }
            }
            if (begin < next) drawn.push_back({begin, next});
            if (rebuilt) break;
        }
    }
    draw_guides(c, origin, drawn);
    end_list(origin, c.row_tops.back(), c.rows_widest);
}

// True when the folder's open flag changed.
bool Panel::draw_folder_row(TreeCache& c, std::uint32_t row) {
    const TreeCache::Row& r = c.rows[row];
    const model::Folder& folder = *tree_scratch().row_folders[r.folder];
    const ImGuiID node = node_of(folder);
    ImGuiStorage& storage = *ImGui::GetStateStorage();
    bool open = storage.GetBool(node, false);
    const bool was_open = open;

    ImGui::PushOverrideID(node);
    const float header_width = std::max(row_room() - ImGui::GetStyle().IndentSpacing, 80.0F);
    float natural = 0;
    const HeaderResponse header = paint_folder_header(open, folder, header_width, natural);
    c.rows_widest = std::max(c.rows_widest, static_cast<float>(r.depth) * ImGui::GetStyle().IndentSpacing + natural);
    if (header.clicked) open = !open;
    storage.SetBool(node, open);

    const ImGuiID menu = ImGui::GetID("##folder_menu");
    note_pins(c.active, c.menu, row, node, menu, false, {ImGui::GetID("##arrow"), ImGui::GetID("##header")});
    if (!in_.read_only) {
        if (header.menu_requested) {
            ImGui::OpenPopupEx(menu);
            note_pins(c.active, c.menu, row, node, menu, true, {});
        }
        const FolderMenuFlags flags = folder_context_menu(menu, folder);
        const std::string folder_id(folder.id.view());
        if (flags.move) action_.requested_modal = VaultModal(modal::MoveFolder{folder_id});
        if (flags.new_folder) action_.requested_modal = VaultModal(modal::NewFolder{folder_id});
        if (flags.add_password) action_.requested_modal = VaultModal(modal::NewEntry{folder_id});
        if (flags.rename) action_.requested_modal = VaultModal(modal::RenameFolder{folder_id});
        if (flags.remove) action_.delete_folder_id = folder_id;
    }
    ImGui::PopID();
    return open != was_open;
}

// The indent guide of every open folder whose body shows in the rows drawn: a line halfway into
// the indentation from its first child's top to its last descendant's bottom.
void Panel::draw_guides(const TreeCache& c, ImVec2 origin, std::span<const Span> drawn) {
    if (drawn.empty()) return;
    ImGuiWindow& w = *ImGui::GetCurrentWindow();
    const ImGuiStyle& style = ImGui::GetStyle();
    ImDrawList& draw = *w.DrawList;
    const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Separator);
    std::vector<std::uint32_t> folders;
    // The folders holding the first row of each run drawn, then every open folder among the rows.
    for (const Span& s : drawn) {
        for (std::uint32_t p = c.rows[s.begin].parent; p != TreeCache::kNoRow; p = c.rows[p].parent)
            folders.push_back(p);
        for (std::uint32_t i = s.begin; i < s.end; ++i)
            if (c.rows[i].is_folder && c.rows[i].end > i + 1) folders.push_back(i);
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::uint32_t f : folders) {
        const TreeCache::Row& row = c.rows[f];
        const float x = origin.x + static_cast<float>(row.depth) * style.IndentSpacing + style.IndentSpacing * 0.5F;
        // Clipped to the view by hand as well: a body of 100,000 rows runs millions of points long.
        const float top = std::max(origin.y + c.row_tops[f + 1], w.ClipRect.Min.y - 1);
        const float bottom = std::min(origin.y + c.row_tops[row.end] - style.ItemSpacing.y, w.ClipRect.Max.y + 1);
        if (bottom > top && ImGui::IsRectVisible(ImVec2(x, top), ImVec2(x + 1, bottom)))
            draw.AddLine(ImVec2(x, top), ImVec2(x, bottom), colour);
    }
}

// ---- The search list -------------------------------------------------------------------------

// Fills the cache's matches for the query, rebuilding what the query outdated; false when the
// cache cannot serve this frame.
bool Panel::cached_matches(const SecretString& query) {
    TreeCache& c = *cache_;
    if (query.view().find('\0') != std::string_view::npos) return false;
    if (c.folders.empty()) {
        c.folders.push_back({0, 0});
        index_folder(in_.vault.root, 0, c);
    }
    resolve_folders(in_.vault.root, c, tree_scratch().folders);
    if (c.searches.empty() || c.searches.back().query.view() != query.view()) {
        search_for(c, query);
        c.matches_widest = 0;
        c.active = {};
        c.menu = {};
    }
    return true;
}

// Whether the selected entry is among the cached matches: looked up in the index once per
// selection, then found among the matches by its position.
bool Panel::selection_among_cached_matches(std::string_view selected) {
    TreeCache& c = *cache_;
    if (!c.selection_known || c.selection_id != selected) {
        c.selection_entry = std::string_view::npos;
        const std::string_view ids = c.ids;
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            if (ids.substr(c.entries[i].id_begin, c.entries[i].id_size) == selected) {
                c.selection_entry = i;
                break;
            }
        }
        c.selection_id.assign(selected);
        c.selection_known = true;
    }
    return c.selection_entry != std::string_view::npos &&
           std::binary_search(c.searches.back().matches.begin(), c.searches.back().matches.end(),
                              static_cast<std::uint32_t>(c.selection_entry));
}

// False, having drawn nothing, when a match to be drawn no longer resolves: the vault moved under
// the cache without a new revision.
bool Panel::draw_cached_matches() {
    TreeCache& c = *cache_;
    const std::vector<std::uint32_t>& matches = c.searches.back().matches;
    const auto count = static_cast<std::uint32_t>(matches.size());
    const float step = kEntryRowHeight + ImGui::GetStyle().ItemSpacing.y;
    const auto top = [step](std::uint32_t i) { return static_cast<float>(i) * step; };
    bool stale = false;
    const auto key_of = [&](std::uint32_t i) {
        const model::PasswordEntry* e = resolve_entry(c, matches[i], tree_scratch().folders);
        if (e == nullptr) stale = true;
        return e != nullptr ? row_id_of(*e) : 0;
    };
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const std::vector<std::uint32_t> pinned = pinned_rows(c.active, c.menu, count, key_of);
    const std::vector<Span> spans = rows_to_draw(count, top, origin.y, pinned);
    auto& shown = tree_scratch().shown;
    shown.clear();
    for (const Span& s : spans) {
        for (std::uint32_t i = s.begin; i < s.end; ++i) {
            const model::PasswordEntry* e = resolve_entry(c, matches[i], tree_scratch().folders);
            if (e == nullptr) return false;
            shown.emplace_back(i, e);
        }
    }
    if (stale) return false;
    ImGuiWindow& w = *ImGui::GetCurrentWindow();
    for (const auto& [i, e] : shown) {
        w.DC.CursorPos = ImVec2(origin.x, origin.y + top(i));
        c.matches_widest = std::max(c.matches_widest, draw_entry_row(*e, i, c.active, c.menu));
    }
    end_list(origin, top(count), c.matches_widest);
    return true;
}

void Panel::draw_matches(std::span<const model::PasswordEntry* const> matches, TreePin& active, TreePin& menu,
                         float& widest) {
    const auto count = static_cast<std::uint32_t>(matches.size());
    const float step = kEntryRowHeight + ImGui::GetStyle().ItemSpacing.y;
    const auto top = [step](std::uint32_t i) { return static_cast<float>(i) * step; };
    const auto key_of = [&](std::uint32_t i) { return row_id_of(*matches[i]); };
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const std::vector<std::uint32_t> pinned = pinned_rows(active, menu, count, key_of);
    ImGuiWindow& w = *ImGui::GetCurrentWindow();
    for (const Span& s : rows_to_draw(count, top, origin.y, pinned)) {
        for (std::uint32_t i = s.begin; i < s.end; ++i) {
            w.DC.CursorPos = ImVec2(origin.x, origin.y + top(i));
            widest = std::max(widest, draw_entry_row(*matches[i], i, active, menu));
        }
    }
    end_list(origin, top(count), widest);
}

void Panel::draw_search_list() {
    SecretString query;
    lower_case::append_lower(in_.search_text.view(), query);
    if (cache_ != nullptr && cached_matches(query)) {
        TreeCache& c = *cache_;
        // A search that hides the selection ends its reveal; the selection itself stays.
        if (in_.selected_entry_id.has_value() && !selection_among_cached_matches(in_.selected_entry_id->view()))
            action_.end_reveal = true;
        if (c.searches.back().matches.empty()) {
            gui::text(kNoMatchesText);
            return;
        }
        if (draw_cached_matches()) return;
        c.clear_search();
    }
    std::vector<const model::PasswordEntry*>& matches = tree_scratch().matches;
    matches.clear();
    collect_lowered(in_.vault.root, query.view(), matches);
    if (in_.selected_entry_id.has_value()) {
        const std::string_view selected = in_.selected_entry_id->view();
        const bool shown = std::any_of(matches.begin(), matches.end(),
                                       [selected](const model::PasswordEntry* e) { return e->id == selected; });
        if (!shown) action_.end_reveal = true;
    }
    if (matches.empty()) {
        gui::text(kNoMatchesText);
        return;
    }
    float widest = 0;
    TreeCache& pins = rows_cache();
    draw_matches(matches, pins.active, pins.menu, widest);
    matches.clear();
}

// ---- Rows ------------------------------------------------------------------------------------

Panel::HeaderResponse Panel::paint_folder_header(bool open, const model::Folder& folder, float header_width,
                                                 float& natural_width) {
    HeaderResponse response;
    ImGuiWindow& window = *ImGui::GetCurrentWindow();
    ImDrawList& draw = *window.DrawList;
    const std::string_view id = folder.id.view();

    // ImGui's open/close arrow, then the row right against it.
    const float arrow_width = ImGui::GetFrameHeight();
    const ImVec2 arrow_at = window.DC.CursorPos;
    const ImRect arrow(arrow_at, ImVec2(arrow_at.x + arrow_width, arrow_at.y + kFolderRowHeight));
    ImGui::ItemSize(arrow.GetSize());
    const ImGuiID arrow_id = ImGui::GetID("##arrow");
    if (ImGui::ItemAdd(arrow, arrow_id)) {
        bool hovered = false;
        bool held = false;
        if (ImGui::ButtonBehavior(arrow, arrow_id, &hovered, &held)) response.clicked = true;
        response.menu_requested |= ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup) &&
                                   ImGui::IsMouseReleased(ImGuiMouseButton_Right);
        record_row("arrow", id);
        const float font = ImGui::GetFontSize();
        const ImVec2 at(arrow.Min.x + (arrow_width - font) * 0.5F, arrow.Min.y + (kFolderRowHeight - font) * 0.5F);
        ImGui::RenderArrow(&draw, at, ImGui::GetColorU32(hovered ? ImGuiCol_Text : ImGuiCol_TextDisabled),
                           open ? ImGuiDir_Down : ImGuiDir_Right);
    }
    ImGui::SameLine(0, 0);

    const std::string_view name = shown_form(folder.name.view(), tree_scratch().title);
    const float name_width = text_width(kTitleSize, name);
    const ImVec2 at = window.DC.CursorPos;
    natural_width = at.x - arrow_at.x + name_width + 28;
    const ImRect row(at, ImVec2(at.x + std::max(name_width + 28, header_width), at.y + kFolderRowHeight));
    ImGui::ItemSize(row.GetSize());
    const ImGuiID row_id = ImGui::GetID("##header");
    if (ImGui::ItemAdd(row, row_id)) {
        bool hovered = false;
        bool held = false;
        if (ImGui::ButtonBehavior(row, row_id, &hovered, &held)) response.clicked = true;
        response.menu_requested |= ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup) &&
                                   ImGui::IsMouseReleased(ImGuiMouseButton_Right);
        record_row("folder", id);
        const float centre = (row.Min.y + row.Max.y) * 0.5F;
        if (hovered) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            draw.AddRectFilled(row.Min, row.Max, kHeaderHoverFill, 4);
        }
        gui::paint_icon(draw, ImRect(row.Min.x + 4, centre - 7, row.Min.x + 18, centre + 7), gui::IconKind::Folder,
                        kFolderIconColour);
        draw_text(draw, kTitleSize, ImVec2(row.Min.x + 24, centre - kTitleSize * 0.5F), kFolderNameColour, name);
    }
    wipe_used(tree_scratch().title);
    return response;
}

float Panel::draw_entry_row(const model::PasswordEntry& entry, std::uint32_t row, TreePin& active, TreePin& menu) {
    const EntryRowResult result = entry_row_widget(entry);
    note_pins(active, menu, row, result.row_id, result.menu_id, result.opened_menu, {result.row_id});
    const EntryMenuFlags& flags = result.flags;
    if (flags.command.has_value()) action_.commands.push_back({*flags.command, entry.id});
    if (flags.move) action_.requested_modal = VaultModal(modal::MoveEntry{entry.id});
    if (flags.edit) action_.requested_modal = VaultModal(modal::EditEntry{entry.id});
    if (flags.remove) action_.delete_entry_id = entry.id;
    return result.natural_width;
}

Panel::EntryRowResult Panel::entry_row_widget(const model::PasswordEntry& entry) {
    ImGuiWindow& window = *ImGui::GetCurrentWindow();
    EntryRowResult result;

    // Measured only here, for a row drawn: the panel sizes its scroll area from the rows it drew.
    const std::string_view title = shown_form(entry.title.view(), tree_scratch().title);
    const std::string_view user = shown_form(entry.username.view(), tree_scratch().user);
    const bool has_user = !user.empty();
    const float title_width = text_width(kTitleSize, title);
    const float user_only = has_user ? text_width(kUserSize, user) : 0;
    const float user_width = has_user ? open_width_ + user_only + close_width_ : 0;
    result.natural_width = 28 + title_width + (has_user ? user_width + 6 : 0) + 8;
    const float width = std::max(result.natural_width, row_room());
    const ImVec2 at = window.DC.CursorPos;
    const ImRect row(at, ImVec2(at.x + width, at.y + kEntryRowHeight));
    ImGui::ItemSize(row.GetSize());

    const ImGuiID row_id = row_id_of(entry);
    ImGui::PushOverrideID(row_id);
    const ImGuiID menu_id = ImGui::GetID("##entry_menu");
    result.row_id = row_id;
    result.menu_id = menu_id;

    if (ImGui::ItemAdd(row, row_id)) {
        bool hovered = false;
        bool held = false;
        const bool clicked = ImGui::ButtonBehavior(row, row_id, &hovered, &held);
        const bool double_clicked = hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
        record_row("entry", entry.id);
        if (clicked || double_clicked) select(entry);
        if (double_clicked) action_.commands.push_back({EntryCommand::Kind::CopyPassword, entry.id});
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup) &&
            ImGui::IsMouseReleased(ImGuiMouseButton_Right)) {
            ImGui::OpenPopupEx(menu_id);
            result.opened_menu = true;
        }

        ImDrawList& draw = *window.DrawList;
        const bool selected = in_.selected_entry_id.has_value() && in_.selected_entry_id->view() == entry.id;
        const float centre = (row.Min.y + row.Max.y) * 0.5F;
        if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        if (selected) {
            draw.AddRectFilled(row.Min, row.Max, kSelectedFill, 4);
            draw.AddRectFilled(row.Min, ImVec2(row.Min.x + 2.5F, row.Max.y), kAccentColour, 1);
        } else if (hovered) {
            draw.AddRectFilled(row.Min, row.Max, kEntryHoverFill, 4);
        }
        gui::paint_icon(draw, ImRect(row.Min.x + 8, centre - 6.5F, row.Min.x + 21, centre + 6.5F), gui::IconKind::Key,
                        selected ? kAccentColour : kKeyIconColour);
        draw_text(draw, kTitleSize, ImVec2(row.Min.x + 28, centre - kTitleSize * 0.5F),
                  selected ? kTitleSelectedColour : kTitleColour, title);
        if (has_user) {
            // "({})" in three pieces: ImGui lays text out without kerning, so the widths add up.
            const ImU32 colour = selected ? kUserSelectedColour : kUserColour;
            const float x = row.Min.x + 28 + title_width + 6;
            const float y = centre - kUserSize * 0.5F;
            draw_text(draw, kUserSize, ImVec2(x, y), colour, "(");
            draw_text(draw, kUserSize, ImVec2(x + open_width_, y), colour, user);
            draw_text(draw, kUserSize, ImVec2(x + open_width_ + user_only, y), colour, ")");
        }
    }
    wipe_used(tree_scratch().title);
    wipe_used(tree_scratch().user);

    // Also for a row out of view (drawn because its menu is open), so that its menu stays.
    result.flags = draw_entry_context_menu(menu_id, entry, in_.read_only);
    ImGui::PopID();
    return result;
}

}  // namespace

TreeAction draw_tree_panel(const TreeView& view, TreeCache& cache) {
    ImGui::PushID("tree");
    if (view.disabled) ImGui::BeginDisabled();
    if (view.use_cache) refresh_cache(cache, view.vault);
    Panel panel(view, view.use_cache ? &cache : nullptr);
    if (!view.search_text.empty()) {
        panel.draw_search_list();
    } else {
        panel.draw_tree();
    }
    if (view.disabled) ImGui::EndDisabled();
    ImGui::PopID();
    return panel.take_action();
}

void apply_tree_action(TreeAction action, PanelTarget& target) {
    for (const std::string& id : action.sort_folders) {
        model::Folder* folder = target.vault.root.find_folder_mut(id);
        if (folder == nullptr) continue;
        // Entries the rows and the search index point at may have moved.
        if (sort_children(*folder)) {
            target.tree_cache.clear_rows();
            target.tree_cache.clear_search();
        }
        target.tree_cache.sorted_folders.emplace(id);
    }
    if (action.select.has_value()) {
        target.selected_entry_id = secret_string(*action.select);
        target.revealed_password.reset();  // its buffer wipes itself
        // The inspector, drawn before this, shows the new selection in the next frame.
        gui::request_repaint();
    }
    if (action.end_reveal) target.revealed_password.reset();
    for (const EntryCommand& command : action.commands)
        run_entry_command(command, target.vault, *target.key, target.requests.copied);
    if (action.requested_modal.has_value()) target.requests.requested_modal = std::move(action.requested_modal);
    if (action.delete_folder_id.has_value()) target.requests.delete_folder_id = std::move(action.delete_folder_id);
    if (action.delete_entry_id.has_value()) target.requests.delete_entry_id = std::move(action.delete_entry_id);
}

bool entry_matches_query(const model::PasswordEntry& entry, std::string_view query) {
    SecretString lowered;
    lower_case::append_lower(query, lowered);
    return matches_lowered(entry, lowered.view());
}

void collect_search_matches(const model::Folder& folder, std::string_view query,
                            std::vector<const model::PasswordEntry*>& out) {
    // Lower-cased once for the whole walk: the same as lower-casing it again in every folder.
    SecretString lowered;
    lower_case::append_lower(query, lowered);
    collect_lowered(folder, lowered.view(), out);
}

}  // namespace tarnwick::views::vault
