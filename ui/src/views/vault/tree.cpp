#include "views/vault/tree.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "gui/charmap.h"
#include "gui/kit.h"
#include "gui/registry.h"
#include "gui/repaint.h"
#include "gui/text.h"
#include "lower_case.h"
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

// Scratch buffers for the shown forms of titles and names and for lower-cased texts: reused across
// rows so that a frame allocates nothing per entry, and wiped (as far as used) after every use.
thread_local SecretString t_title;
thread_local SecretString t_user;
thread_local SecretString t_lowered;
thread_local std::vector<const model::PasswordEntry*> t_matches;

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
    thread_local std::string label;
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
    lower_case::append_lower(field, t_lowered);
    const bool found = t_lowered.view().find(lowered_query) != std::string_view::npos;
    wipe_used(t_lowered);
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

thread_local std::vector<const model::Folder*> t_folders;

class Panel {
  public:
    Panel(const TreeView& in, TreeCache* cache)
        : in_(in),
          cache_(cache),
          folder_seed_(ImGui::GetID("folder")),
          entry_seed_(ImGui::GetID("entry")),
          menu_open_(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)),
          open_width_(text_width(kUserSize, "(")),
          close_width_(text_width(kUserSize, ")")),
          right_(ImGui::GetCursorScreenPos().x + in.row_width) {}

    void draw_search_list();
    void draw_folder_node(const model::Folder& folder);
    TreeAction take_action() { return std::move(action_); }

  private:
    struct HeaderResponse {
        bool clicked = false;
        bool menu_requested = false;  // a secondary click on the arrow or the header row
    };

    void draw_folder_children(const model::Folder& folder, bool children_sorted);
    bool ordered(const model::Folder& folder);
    bool cached_matches(const SecretString& query);
    void draw_entry_row(const model::PasswordEntry& entry, std::optional<VaultModal>& row_requests,
                        const TreeCache::Match* measured = nullptr);
    EntryMenuFlags entry_row_widget(const model::PasswordEntry& entry, const TreeCache::Match* measured);
    HeaderResponse paint_folder_header(bool open, const model::Folder& folder, float header_width);
    void select(const model::PasswordEntry& entry);

    const TreeView& in_;
    TreeCache* cache_;  // null: nothing is kept between frames
    TreeAction action_;
    ImGuiID folder_seed_;
    ImGuiID entry_seed_;
    bool menu_open_;    // some menu is open at the panel's level: a row out of view may own it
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

// Fills t_matches from the cache, rebuilding what the query or the font outdated; false when the
// cache cannot serve this frame (t_matches then empty).
bool Panel::cached_matches(const SecretString& query) {
    TreeCache& c = *cache_;
    if (query.view().find('\0') != std::string_view::npos) return false;
    if (c.folders.empty()) {
        c.folders.push_back({0, 0});
        index_folder(in_.vault.root, 0, c);
    }
    resolve_folders(in_.vault.root, c, t_folders);
    const void* font = ImGui::GetFont();
    if (!c.query.has_value() || c.query->view() != query.view() || c.font != font) {
        c.matches.clear();
        const std::string_view all = c.lowered.view();
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const std::size_t begin = c.entries[i].fields_begin;
            const std::size_t end = i + 1 < c.entries.size() ? c.entries[i + 1].fields_begin : all.size();
            if (all.substr(begin, end - begin).find(query.view()) == std::string_view::npos) continue;
            const model::PasswordEntry* e = resolve_entry(c, static_cast<std::uint32_t>(i), t_folders);
            if (e == nullptr) break;
            const std::string_view title = shown_form(e->title.view(), t_title);
            const float title_width = text_width(kTitleSize, title);
            wipe_used(t_title);
            const std::string_view user = shown_form(e->username.view(), t_user);
            const float user_width = user.empty() ? 0 : text_width(kUserSize, user);
            wipe_used(t_user);
            c.matches.push_back({static_cast<std::uint32_t>(i), title_width, user_width});
        }
        c.query = query.clone();
        c.font = font;
    }
    for (const TreeCache::Match& m : c.matches) {
        const model::PasswordEntry* e = resolve_entry(c, m.entry, t_folders);
        if (e == nullptr) {
            // The vault moved under the cache without a new revision: rebuilt next frame.
            c.clear_search();
            t_matches.clear();
            return false;
        }
        t_matches.push_back(e);
    }
    return true;
}

void Panel::draw_search_list() {
    SecretString query;
    lower_case::append_lower(in_.search_text.view(), query);
    t_matches.clear();
    const bool cached = cache_ != nullptr && cached_matches(query);
    if (!cached) collect_lowered(in_.vault.root, query.view(), t_matches);
    // A search that hides the selection ends its reveal; the selection itself stays.
    if (in_.selected_entry_id.has_value()) {
        const std::string_view selected = in_.selected_entry_id->view();
        const bool shown = std::any_of(t_matches.begin(), t_matches.end(),
                                       [selected](const model::PasswordEntry* e) { return e->id == selected; });
        if (!shown) action_.end_reveal = true;
    }
    if (t_matches.empty()) {
        gui::text(kNoMatchesText);
        return;
    }
    std::optional<VaultModal> row_requests;
    for (std::size_t i = 0; i < t_matches.size(); ++i)
        draw_entry_row(*t_matches[i], row_requests, cached ? &cache_->matches[i] : nullptr);
    if (row_requests.has_value()) action_.requested_modal = std::move(row_requests);
    t_matches.clear();
}

// Whether the folder's children are in order; a folder whose are not is named in the action, to
// be sorted once drawn.
bool Panel::ordered(const model::Folder& folder) {
    if (cache_ != nullptr && cache_->sorted_folders.find(folder.id.view()) != cache_->sorted_folders.end()) return true;
    if (children_in_order(folder)) {
        if (cache_ != nullptr) cache_->sorted_folders.emplace(folder.id.view());
        return true;
    }
    action_.sort_folders.emplace_back(folder.id.view());
    return false;
}

void Panel::draw_folder_node(const model::Folder& folder) {
    const bool sorted = ordered(folder);
    if (folder.id == model::kRootId) {
        draw_folder_children(folder, sorted);
        return;
    }
    // The open flag lives under the folder's id alone, so it follows the folder wherever it moves.
    const std::string_view id = folder.id.view();
    const ImGuiID node = ImHashData(id.data(), id.size(), folder_seed_);
    ImGuiStorage& storage = *ImGui::GetStateStorage();
    bool open = storage.GetBool(node, false);
    if (in_.tree_expansion.has_value()) open = *in_.tree_expansion;

    ImGui::PushOverrideID(node);
    const float header_width = std::max(row_room() - ImGui::GetStyle().IndentSpacing, 80.0F);
    const HeaderResponse header = paint_folder_header(open, folder, header_width);
    if (header.clicked) open = !open;
    storage.SetBool(node, open);

    if (open) {
        ImGui::Indent();
        const float top = ImGui::GetCursorScreenPos().y;
        draw_folder_children(folder, sorted);
        ImGui::Unindent();
        // The indent's guide line, halfway into the indentation.
        const float x = ImGui::GetCursorScreenPos().x + ImGui::GetStyle().IndentSpacing * 0.5F;
        const float bottom = ImGui::GetCursorScreenPos().y - ImGui::GetStyle().ItemSpacing.y;
        if (bottom > top && ImGui::IsRectVisible(ImVec2(x, top), ImVec2(x + 1, bottom))) {
            ImGui::GetWindowDrawList()->AddLine(ImVec2(x, top), ImVec2(x, bottom),
                                                ImGui::GetColorU32(ImGuiCol_Separator));
        }
    }

    if (!in_.read_only) {
        const ImGuiID menu = ImGui::GetID("##folder_menu");
        if (header.menu_requested) ImGui::OpenPopupEx(menu);
        const FolderMenuFlags flags = folder_context_menu(menu, folder);
        const std::string folder_id(id);
        if (flags.move) action_.requested_modal = VaultModal(modal::MoveFolder{folder_id});
        if (flags.new_folder) action_.requested_modal = VaultModal(modal::NewFolder{folder_id});
        if (flags.add_password) action_.requested_modal = VaultModal(modal::NewEntry{folder_id});
        if (flags.rename) action_.requested_modal = VaultModal(modal::RenameFolder{folder_id});
        if (flags.remove) action_.delete_folder_id = folder_id;
    }
    ImGui::PopID();
}

void Panel::draw_folder_children(const model::Folder& folder, bool children_sorted) {
    std::optional<VaultModal> row_requests;
    if (children_sorted) {
        for (const model::Folder& sub : folder.subfolders) draw_folder_node(sub);
        for (const model::PasswordEntry& e : folder.entries) draw_entry_row(e, row_requests);
    } else {
        // As they will stand once the action is applied, so the order never flickers.
        for (const std::uint32_t i : sorted_positions(folder.subfolders)) draw_folder_node(folder.subfolders[i]);
        for (const std::uint32_t i : sorted_positions(folder.entries)) draw_entry_row(folder.entries[i], row_requests);
    }
    if (row_requests.has_value()) action_.requested_modal = std::move(row_requests);
}

Panel::HeaderResponse Panel::paint_folder_header(bool open, const model::Folder& folder, float header_width) {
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

    const std::string_view name = shown_form(folder.name.view(), t_title);
    const float name_width = text_width(kTitleSize, name);
    const ImVec2 at = window.DC.CursorPos;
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
    wipe_used(t_title);
    return response;
}

void Panel::draw_entry_row(const model::PasswordEntry& entry, std::optional<VaultModal>& row_requests,
                           const TreeCache::Match* measured) {
    const EntryMenuFlags flags = entry_row_widget(entry, measured);
    if (flags.command.has_value()) action_.commands.push_back({*flags.command, entry.id});
    if (flags.move) row_requests = VaultModal(modal::MoveEntry{entry.id});
    if (flags.edit) row_requests = VaultModal(modal::EditEntry{entry.id});
    if (flags.remove) action_.delete_entry_id = entry.id;
}

EntryMenuFlags Panel::entry_row_widget(const model::PasswordEntry& entry, const TreeCache::Match* measured) {
    ImGuiWindow& window = *ImGui::GetCurrentWindow();

    // Measured for every row, drawn or not, so the scroll area keeps its true width (or taken from
    // the cache, which measured the same texts).
    std::string_view title = measured != nullptr ? std::string_view() : shown_form(entry.title.view(), t_title);
    std::string_view user = measured != nullptr ? std::string_view() : shown_form(entry.username.view(), t_user);
    const bool has_user = measured != nullptr ? !entry.username.view().empty() : !user.empty();
    const float title_width = measured != nullptr ? measured->title_width : text_width(kTitleSize, title);
    const float user_only = !has_user ? 0 : measured != nullptr ? measured->user_width : text_width(kUserSize, user);
    const float user_width = has_user ? open_width_ + user_only + close_width_ : 0;
    const float width = std::max(28 + title_width + (has_user ? user_width + 6 : 0) + 8, row_room());
    const ImVec2 at = window.DC.CursorPos;
    const ImRect row(at, ImVec2(at.x + width, at.y + kEntryRowHeight));
    ImGui::ItemSize(row.GetSize());

    // A row out of view needs no id, unless it may be the active item or own the open menu.
    const ImGuiContext& g = *GImGui;
    const bool may_be_active = g.ActiveId != 0 && g.ActiveIdWindow == &window;
    EntryMenuFlags flags;
    if (!ImGui::IsRectVisible(row.Min, row.Max) && !menu_open_ && !may_be_active) {
        wipe_used(t_title);
        wipe_used(t_user);
        return flags;
    }
    if (measured != nullptr) {
        title = shown_form(entry.title.view(), t_title);
        user = shown_form(entry.username.view(), t_user);
    }
    const ImGuiID row_id = ImHashData(entry.id.data(), entry.id.size(), entry_seed_);
    ImGui::PushOverrideID(row_id);
    const ImGuiID menu_id = ImGui::GetID("##entry_menu");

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
    wipe_used(t_title);
    wipe_used(t_user);

    // Also for a row scrolled out of view, so that its open menu stays.
    flags = draw_entry_context_menu(menu_id, entry, in_.read_only);
    ImGui::PopID();
    return flags;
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
        panel.draw_folder_node(view.vault.root);
    }
    if (view.disabled) ImGui::EndDisabled();
    ImGui::PopID();
    return panel.take_action();
}

void apply_tree_action(TreeAction action, PanelTarget& target) {
    for (const std::string& id : action.sort_folders) {
        model::Folder* folder = target.vault.root.find_folder_mut(id);
        if (folder == nullptr) continue;
        // Entries the search index points at may have moved.
        if (sort_children(*folder)) target.tree_cache.clear_search();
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

void TreeCache::clear_search() {
    folders.clear();
    entries.clear();
    ids.clear();
    lowered = SecretString();  // wiped as it goes
    query.reset();
    font = nullptr;
    matches.clear();
}

void TreeCache::clear() {
    key.reset();
    sorted_folders.clear();
    clear_search();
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
