#include "views/vault/inspector.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "browser.h"
#include "clipboard.h"
#include "gui/charmap.h"
#include "gui/kit.h"
#include "gui/registry.h"
#include "gui/repaint.h"
#include "gui/text.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "state/clock.h"
#include "views/vault/entry_form.h"
#include "views/vault/tree.h"

namespace tarnwick::views::vault {
namespace {

namespace tv = tarnwick::vault;
using gui::ButtonStyle;
using gui::IconKind;
using gui::rgb;
using gui::TextStyle;

// Twelve U+2022 bullets, whatever the password's length.
constexpr std::string_view kBullets =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
constexpr std::string_view kUnableToDecrypt = kUnableToDecryptText;
constexpr std::string_view kRoot = "Root";

// The entry key, derived the first time a frame needs it (a revealed password) and released with
// the frame: most frames show bullets and never need it.
class LazyEntryKey {
  public:
    LazyEntryKey(const tv::Vault& vault, const hardening::SharedKey& master) : vault_(vault), master_(master) {}
    const hardening::LockedKey& get() {
        if (!key_) key_ = vault_.entry_key(*master_);
        return *key_;
    }

  private:
    const tv::Vault& vault_;
    const hardening::SharedKey& master_;
    hardening::SharedKey key_;
};

void wipe_revealed(std::optional<RevealedPassword>& revealed) {
    if (!revealed.has_value()) return;
    revealed->entry_id.clear();
    revealed.reset();
}

// What a frame's drawing reads and reports.
struct Drawing {
    const InspectorView& view;
    InspectorAction& action;
};

// --- The entry actions ------------------------------------------------------------------------
// The copy and open actions are the tree's (views/vault/tree.h): one rule for both panels.

void ask(const Drawing& in, EntryCommand::Kind kind, const tv::PasswordEntry& entry) {
    in.action.commands.push_back({kind, entry.id});
}

// Ends a reveal the view still shows.
void end_reveal(const Drawing& in) {
    if (in.view.revealed_password.has_value()) in.action.end_reveal = true;
}

// --- Layout ----------------------------------------------------------------------------------

struct Layout {
    float left;  // the screen x of the details' left edge
    float d;     // their width
    float c;     // the cards' body width
    float right() const { return left + d; }
    float card_left() const { return left + 10; }
    float card_right() const { return left + 10 + c; }
};

// The details are exactly as wide as the panel gives them, down to the narrowest panel the window
// allows: rows that no longer fit side by side wrap instead of running past the panel's edge.
Layout layout_for(float w) {
    const float d = std::max(w, 40.0F);
    const float avail = ImGui::GetContentRegionAvail().x;
    return {ImGui::GetCursorScreenPos().x + std::max(0.0F, (avail - d) * 0.5F), d, d - 20};
}

float gap() { return ImGui::GetStyle().ItemSpacing.x; }

// A card's value and its right-aligned buttons, `reserved` points of the card kept for them. On a
// card too narrow to leave the value 80 of its own, the value takes the whole card and the buttons
// go below it.
struct ValueRow {
    float value_width;
    std::optional<float> top;  // the row's top, where the buttons go, while they sit beside the value
};

// Beside the buttons the value is centred on their 24 points.
ValueRow begin_value_row(const Layout& l, float reserved, float points) {
    if (l.c - reserved < 80) return {l.c, std::nullopt};
    const float top = ImGui::GetCursorScreenPos().y;
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x, top + std::max(0.0F, (24 - std::ceil(points)) * 0.5F)));
    return {l.c - reserved, top};
}

// Where the buttons of a value row start: `width` before the card's right edge, on the value's row
// or the next.
void value_row_buttons(const Layout& l, const ValueRow& row, float width) {
    const float x = l.card_right() - width;
    if (row.top.has_value()) {
        gui::same_line_at(x, row.top);
    } else {
        ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetCursorScreenPos().y));
    }
}

// The next button of a row of buttons: beside the last one while it fits the details' width.
void next_button(const Layout& l, std::string_view label) {
    gui::same_line_or_wrap(gui::styled_button_size(label).x, l.left, l.right());
}

std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) (void)gui::next_code_point(text, i);
    return n;
}

// Program text centred in `width`, wrapped line by line at that width.
void centred_text(std::string_view text, const TextStyle& style, float left, float width) {
    const gui::FontScope scope(style.points);
    ImGui::PushStyleColor(ImGuiCol_Text, style.colour);
    gui::centred_wrapped_text(text, left, width);
    ImGui::PopStyleColor();
}

// Puts the next item at the left edge of the details.
void at_left(const Layout& l) { ImGui::SetCursorScreenPos(ImVec2(l.left, ImGui::GetCursorScreenPos().y)); }

// --- The details -----------------------------------------------------------------------------

struct Shown {
    const tv::PasswordEntry* entry = nullptr;
    std::string_view path;
    bool search_active = false;
    bool vault_empty = false;
};

void draw_details_placeholder(const Drawing& in, const Shown& shown, const Layout& l) {
    end_reveal(in);
    gui::space(48);
    ImGui::SetCursorScreenPos(ImVec2(l.left + (l.d - 30) * 0.5F, ImGui::GetCursorScreenPos().y));
    gui::icon(IconKind::Key, 30, gui::premultiplied(91, 156, 187, 130));
    gui::space(10);
    const std::string_view title = shown.search_active ? "No matching entry selected"
                                   : shown.vault_empty ? "Your vault has no entries yet"
                                                       : "Select an entry to view details";
    centred_text(title, {15.0F, rgb(0xE6E6E6)}, l.left, l.d);
    gui::space(6);
    const std::string_view hint =
        shown.vault_empty && !in.view.read_only
            ? "Use Vault -> New Password (or right-click a folder) to create your first entry."
            : "Click an entry in the left tree to inspect it, or double-click to copy its password.";
    centred_text(hint, {12.5F, gui::theme::kCaptionColour}, l.left, l.d);
}

void header_row(const tv::PasswordEntry& e, std::string_view path, const Layout& l) {
    gui::icon(IconKind::Key, 16, rgb(0x38BDF8));
    ImGui::SameLine();
    // On a narrow panel the chip gives up room first, down to half of the row beside the icon.
    const float chip_max =
        std::min({static_cast<float>(characters(path)) * 7.5F + 32, 140.0F, std::max((l.d - 28) * 0.5F, 0.0F)});
    gui::scrolled_text("insp_title", std::max(l.d - 28 - chip_max, 1.0F), e.title.view(), {16.5F, rgb(0xFFFFFF)},
                       "insp_title");
    gui::same_line_at(l.left + l.d - folder_path_chip_width(path, chip_max));
    folder_path_chip(path, chip_max);
}

void quick_actions(const Drawing& in, const tv::PasswordEntry& e, const Layout& l) {
    if (gui::styled_button("Copy Password", IconKind::Copy, "Copy Password", ButtonStyle::Accent, true).clicked)
        ask(in, EntryCommand::Kind::CopyPassword, e);
    if (!e.username.empty()) {
        next_button(l, "Copy User");
        if (gui::styled_button("Copy User", IconKind::Copy, "Copy User", ButtonStyle::Neutral, true).clicked)
            ask(in, EntryCommand::Kind::CopyUsername, e);
    }
    if (e.url.has_value() && !e.url->empty()) {
        next_button(l, "Launch");
        if (gui::styled_button("Launch", IconKind::Launch, "Launch", ButtonStyle::Neutral, true).clicked)
            ask(in, EntryCommand::Kind::OpenUrl, e);
    }
}

void username_card(const Drawing& in, const tv::PasswordEntry& e, const Layout& l) {
    gui::caption("USERNAME");
    gui::space(2);
    if (e.username.empty()) {
        gui::scrolled_text("insp_user", l.c, "None", {13.5F, rgb(0x64748B)}, "None");
        return;
    }
    const ValueRow row = begin_value_row(l, 70, 13.5F);
    gui::scrolled_text("insp_user", row.value_width, e.username.view(), {13.5F, rgb(0xF2F2F2)}, "insp_user");
    value_row_buttons(l, row, gui::styled_button_size("Copy").x);
    if (gui::styled_button("Copy##insp_user_copy", IconKind::Copy, "Copy", ButtonStyle::Neutral, true).clicked)
        ask(in, EntryCommand::Kind::CopyUsername, e);
}

void password_card(const Drawing& in, const tv::PasswordEntry& e, const Layout& l, LazyEntryKey& key,
                   std::optional<double> remaining) {
    const bool revealed = remaining.has_value();
    gui::caption("PASSWORD");
    if (revealed) {
        const auto seconds = static_cast<long long>(std::ceil(*remaining));
        const std::string countdown = "Auto-hiding in " + std::to_string(seconds) + "s";
        gui::same_line_or_wrap(gui::text_width(countdown, 11.0F), l.card_left(), l.card_right(), 6);
        gui::styled_text(countdown, {11.0F, rgb(0xFBBF24)});
    }
    gui::space(2);
    const ValueRow row = begin_value_row(l, 138, 14.0F);
    const float value_width = row.value_width;
    if (!revealed) {
        gui::scrolled_text("insp_pass", value_width, kBullets, {14.0F, rgb(0xE1E1E1), 0.0F, gui::FontStyle::Monospace},
                           kBullets);
    } else if (const std::optional<SecretString> plain = e.decrypt_password(key.get()); plain.has_value()) {
        // Decrypted again in every frame it shows, and wiped when this scope ends.
        gui::scrolled_text("insp_pass", value_width, plain->view(),
                           {13.5F, rgb(0x7DF9FF), 0.0F, gui::FontStyle::Monospace}, "insp_pass_revealed");
    } else {
        gui::scrolled_text("insp_pass", value_width, kUnableToDecrypt, {12.5F, rgb(0xF87171)}, kUnableToDecrypt);
    }
    const float toggle = gui::styled_button_size(revealed ? "Hide" : "Peek").x;
    value_row_buttons(l, row, toggle + gap() + gui::styled_button_size("Copy").x);
    if (gui::styled_button("Copy##insp_pass_copy", IconKind::Copy, "Copy", ButtonStyle::Neutral, true).clicked)
        ask(in, EntryCommand::Kind::CopyPassword, e);
    ImGui::SameLine();
    if (revealed) {
        if (gui::styled_button("Hide###insp_peek", IconKind::Eye, "Hide", ButtonStyle::Warning, false).clicked) {
            in.action.end_reveal = true;
            gui::request_repaint();
        }
    } else if (gui::styled_button("Peek###insp_peek", IconKind::EyeCrossed, "Peek", ButtonStyle::Neutral, false)
                   .clicked) {
        end_reveal(in);
        in.action.peek = e.id;
        gui::request_repaint();
    }
}

void website_card(const Drawing& in, const tv::PasswordEntry& e, const Layout& l) {
    gui::caption("WEBSITE");
    gui::space(2);
    const std::string_view url = e.url->view();
    const ValueRow row = begin_value_row(l, 104, 13.0F);
    gui::scrolled_text("insp_url", row.value_width, url, {13.0F, rgb(0x7DD3FC)}, "insp_url");
    value_row_buttons(l, row, gui::styled_button_size("Copy").x + gap() + gui::styled_button_size(std::nullopt).x);
    const auto launch =
        gui::styled_button("insp_url_launch", IconKind::Launch, std::nullopt, ButtonStyle::Neutral, true);
    if (launch.hovered) {
        ImGui::BeginTooltip();
        gui::text("Launch URL in browser");
        ImGui::EndTooltip();
    }
    if (launch.clicked) ask(in, EntryCommand::Kind::OpenUrl, e);
    ImGui::SameLine();
    if (gui::styled_button("Copy##insp_url_copy", IconKind::Copy, "Copy", ButtonStyle::Neutral, true).clicked)
        ask(in, EntryCommand::Kind::CopyUrl, e);
}

void notes_card(const tv::PasswordEntry& e, const Layout& l) {
    gui::caption("NOTES");
    gui::space(2);
    if (e.notes.has_value() && !e.notes->empty()) {
        gui::styled_text(e.notes->view(), {13.0F, rgb(0xE1E1E1), l.c}, "insp_notes");
    } else {
        gui::styled_text("No notes", {12.5F, rgb(0x64748B)});
    }
}

void footer_row(const Drawing& in, const tv::PasswordEntry& e, const Layout& l) {
    if (gui::styled_button("Edit", IconKind::Edit, "Edit", ButtonStyle::Neutral, true).clicked)
        in.action.requested_modal = VaultModal(modal::EditEntry{e.id});
    next_button(l, "Move");
    if (gui::styled_button("Move", IconKind::Move, "Move", ButtonStyle::Neutral, true).clicked)
        in.action.requested_modal = VaultModal(modal::MoveEntry{e.id});
    gui::same_line_at_or_below(l.right() - gui::styled_button_size("Delete").x);
    if (gui::styled_button("Delete", IconKind::Trash, "Delete", ButtonStyle::Danger, true).clicked)
        in.action.delete_entry_id = e.id;
}

// The remaining reveal time of this entry's password, or none; a reveal of another entry or one
// whose time is up ends.
std::optional<double> reveal_remaining(const Drawing& in, const tv::PasswordEntry& e) {
    const auto& revealed = in.view.revealed_password;
    if (!revealed.has_value()) return std::nullopt;
    const double elapsed = std::chrono::duration<double>(state::now() - revealed->revealed_at).count();
    const double total = std::chrono::duration<double>(state::kRevealDuration).count();
    if (revealed->entry_id.view() == e.id && elapsed < total) return total - std::max(0.0, elapsed);
    in.action.end_reveal = true;
    gui::request_repaint();
    return std::nullopt;
}

void draw_entry_details(const Drawing& in, const Shown& shown, const Layout& l, LazyEntryKey& key) {
    const tv::PasswordEntry& e = *shown.entry;
    const std::optional<double> remaining = reveal_remaining(in, e);
    ImGui::PushID(e.id.data(), e.id.data() + e.id.size());
    header_row(e, shown.path, l);
    gui::space(8);
    at_left(l);
    quick_actions(in, e, l);
    gui::space(10);
    const auto card = [&](auto&& body) {
        at_left(l);
        gui::show_card(l.c, body);
    };
    card([&] { username_card(in, e, l); });
    gui::space(8);
    card([&] { password_card(in, e, l, key, remaining); });
    if (e.url.has_value() && !e.url->empty()) {
        gui::space(8);
        card([&] { website_card(in, e, l); });
    }
    gui::space(8);
    card([&] { notes_card(e, l); });
    if (e.last_modified != 0) {
        gui::space(8);
        at_left(l);
        draw_last_modified(e.last_modified, l.d);
    }
    if (!in.view.read_only) {
        gui::space(6);
        at_left(l);
        gui::separator_line(l.d, 6);
        gui::space(6);
        at_left(l);
        footer_row(in, e, l);
    }
    ImGui::PopID();
}

void show_entry_details(const Drawing& in, const Shown& shown, LazyEntryKey& key) {
    const Layout l = layout_for(in.view.width);
    at_left(l);
    ImGui::BeginGroup();
    if (shown.entry == nullptr) {
        draw_details_placeholder(in, shown, l);
    } else {
        draw_entry_details(in, shown, l, key);
    }
    ImGui::EndGroup();
}

// --- Paths and search ------------------------------------------------------------------------

// Appends " / name" (or "name" first) for each folder on the way down to the one with the id.
bool folder_path_down(const tv::Folder& folder, std::string_view id, SecretString& path) {
    for (const tv::Folder& sub : folder.subfolders) {
        const std::size_t mark = path.size();
        if (mark != 0) path.append(" / ");
        path.append(sub.name.view());
        if (sub.id == id || folder_path_down(sub, id, path)) return true;
        path.resize(mark);
    }
    return false;
}

// An entry and the folders from the root's child down to the one holding it, found in the order
// of Folder::find_entry: a folder's own entries, then each subfolder the same way. One walk gives
// both, since the details need both in every frame.
struct EntryLocation {
    const tv::PasswordEntry* entry = nullptr;
    std::vector<const tv::Folder*> chain;
};

bool locate_in(const tv::Folder& folder, std::string_view id, EntryLocation& out) {
    for (const tv::PasswordEntry& e : folder.entries) {
        if (e.id == id) {
            out.entry = &e;
            return true;
        }
    }
    for (const tv::Folder& sub : folder.subfolders) {
        out.chain.push_back(&sub);
        if (locate_in(sub, id, out)) return true;
        out.chain.pop_back();
    }
    return false;
}

EntryLocation locate(const tv::Folder& root, std::string_view id) {
    EntryLocation found;
    found.chain.reserve(tv::kMaxFolderDepth + 1);
    if (!locate_in(root, id, found)) found.chain.clear();
    return found;
}

std::string path_of(const EntryLocation& found) {
    if (found.chain.empty()) return std::string(kRoot);
    std::string path;
    for (const tv::Folder* f : found.chain) {
        if (!path.empty()) path += " / ";
        path += f->name.view();
    }
    return path;
}

// --- The entry form --------------------------------------------------------------------------

FormResult entry_form(const InspectorView& in, EntryFormState state) {
    EntryFormView form{FormMode::Create, {}, 0, in.width};
    std::optional<std::string> path;
    if (const auto* create = std::get_if<modal::NewEntry>(&in.modal)) {
        path = folder_path_by_id(in.vault.root, create->folder_id);
    } else {
        form.mode = FormMode::Edit;
        const EntryLocation found = locate(in.vault.root, std::get<modal::EditEntry>(in.modal).entry_id);
        if (found.entry != nullptr) path = path_of(found);
        form.last_modified = found.entry != nullptr ? found.entry->last_modified : 0;
    }
    form.folder_path = path.has_value() ? std::string_view(*path) : kRoot;
    return draw_entry_form(form, state);
}

// --- Applying ----------------------------------------------------------------------------------

std::optional<std::string_view> present(const SecretString& text) {
    if (text.empty()) return std::nullopt;
    return text.view();
}

tv::FieldEdit edit_of(const SecretString& text) {
    return text.empty() ? tv::FieldEdit::clear() : tv::FieldEdit::set(text.view());
}

void select_entry(PanelTarget& t, std::string_view id) {
    if (t.selected_entry_id.has_value()) t.selected_entry_id->clear();
    t.selected_entry_id = secret_string(id);
    wipe_revealed(t.revealed_password);
    t.modal = modal::None{};
    // The panel scrolled down to reach the form's buttons; the details start at its top.
    if (t.inspector_window != nullptr) {
        ImGui::SetScrollX(t.inspector_window, 0);
        ImGui::SetScrollY(t.inspector_window, 0);
    }
}

void submit_new_entry(PanelTarget& t, const std::string& folder_id) {
    const EntryFormBuffers& f = t.form;
    const auto added = t.vault.add_entry(folder_id, f.title.view(), f.username.view(), f.password.bytes(),
                                         present(f.url), present(f.notes), *t.key);
    if (!added.has_value()) {
        t.requests.copied = state::toast::Note{"Could not add entry: " + tv::user_text(added.error())};
        return;
    }
    select_entry(t, *added);
}

void submit_edited_entry(PanelTarget& t, const std::string& entry_id) {
    const EntryFormBuffers& f = t.form;
    // The password always goes along, so it is sealed again even when unchanged.
    const auto updated = t.vault.update_entry(entry_id, f.title.view(), f.username.view(),
                                              std::optional<std::span<const unsigned char>>(f.password.bytes()),
                                              edit_of(f.url), edit_of(f.notes), *t.key);
    if (!updated.has_value()) {
        t.requests.copied = state::toast::Note{"Could not save entry: " + tv::user_text(updated.error())};
        return;
    }
    select_entry(t, entry_id);
}

void apply_form_result(FormResult result, PanelTarget& t) {
    if (result == FormResult::Cancel && is_entry_form(t.modal)) {
        t.modal = modal::None{};
    } else if (result == FormResult::Submit) {
        // A copy: a successful submit closes the dialog that holds the id.
        if (const auto* create = std::get_if<modal::NewEntry>(&t.modal)) {
            submit_new_entry(t, std::string(create->folder_id));
        } else if (const auto* edit = std::get_if<modal::EditEntry>(&t.modal)) {
            submit_edited_entry(t, std::string(edit->entry_id));
        }
    }
}

}  // namespace

std::optional<std::string> folder_path_by_id(const tv::Folder& root, std::string_view folder_id) {
    if (folder_id == tv::kRootId || root.id == folder_id) return std::string(kRoot);
    SecretString path;
    if (!folder_path_down(root, folder_id, path)) return std::nullopt;
    return std::string(path.view());
}

std::optional<std::string> entry_folder_path(const tv::Folder& root, std::string_view entry_id) {
    const EntryLocation found = locate(root, entry_id);
    if (found.entry == nullptr) return std::nullopt;
    return path_of(found);
}

InspectorAction draw_inspector_panel(const InspectorView& in, EntryFormState form) {
    InspectorAction action;
    if (is_entry_form(in.modal)) {
        action.form = entry_form(in, form);
        return action;
    }
    Shown shown;
    shown.search_active = !in.search_text.empty();
    std::string path(kRoot);
    if (in.selected_entry_id.has_value()) {
        const EntryLocation found = locate(in.vault.root, in.selected_entry_id->view());
        if (found.entry != nullptr &&
            (!shown.search_active || entry_matches_query(*found.entry, in.search_text.view()))) {
            shown.entry = found.entry;
            path = path_of(found);
        }
    }
    shown.path = path;
    shown.vault_empty = in.vault.root.entries.empty() && in.vault.root.subfolders.empty();
    LazyEntryKey key(in.vault, in.key);
    show_entry_details(Drawing{in, action}, shown, key);
    return action;
}

void apply_inspector_action(InspectorAction action, PanelTarget& target) {
    if (action.end_reveal) wipe_revealed(target.revealed_password);
    if (action.peek.has_value()) {
        wipe_revealed(target.revealed_password);
        target.revealed_password = RevealedPassword{secret_string(*action.peek), state::now()};
    }
    for (const EntryCommand& command : action.commands)
        run_entry_command(command, target.vault, *target.key, target.requests.copied);
    if (action.requested_modal.has_value()) target.requests.requested_modal = std::move(action.requested_modal);
    if (action.delete_entry_id.has_value()) target.requests.delete_entry_id = std::move(action.delete_entry_id);
    apply_form_result(action.form, target);
}

}  // namespace tarnwick::views::vault
