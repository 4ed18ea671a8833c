/*
 * Draws the strip at the top of the vault screen and later carries out what was chosen there, in
 * two separate steps. header_view first flattens the session, the frame's facts and the sync flag
 * into plain values, so the drawing code never touches the session. draw_header lays out the menu
 * bar, search row and status line from those values and collects clicks in a HeaderAction that
 * starts empty each frame. apply_header_action then turns that action into a new dialog, a request
 * for the panels or a sync pass. Only the search text is edited while drawing.
 */
#include "views/vault/header.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "gui/images.h"
#include "gui/registry.h"
#include "gui/rows.h"
#include "gui/text.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "sync/sync.h"
#include "views/vault/file_menu.h"

namespace tarnwick::views::vault {
namespace {

const ImVec4 kBannerRed(255 / 255.0F, 100 / 255.0F, 100 / 255.0F, 1);
const ImVec4 kBannerAmber(255 / 255.0F, 180 / 255.0F, 50 / 255.0F, 1);
constexpr std::string_view kHint = "Right-click folders to add content.";
constexpr std::string_view kSearchLabel = "\xF0\x9F\x94\x8D Search:";  // U+1F50D
constexpr std::string_view kClearSearch = "\xE2\x9D\x8C";              // U+274C

// Fills the action from whichever menu is open; a closed menu leaves its fields at their defaults.
// The host window needs ImGui's MenuBar flag, or BeginMenuBar returns false and nothing is drawn.
// The two style pushes sit outside that test, and so does their pop, so the style stack balances
// either way.
void draw_menu_bar(const HeaderView& view, HeaderAction& action) {
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    if (ImGui::BeginMenuBar()) {
        // Without a loaded texture the icon is left out and the bar starts with File.
        if (const ImTextureID icon = gui::images::texture(gui::images::Texture::Icon))
            ImGui::Image(icon, ImVec2(20, 20));
        if (gui::begin_menu("File")) {
            action.file = draw_file_menu(FileMenuView{view.read_only, view.backing_up});
            ImGui::EndMenu();
        }
        if (gui::begin_menu("Vault")) {
            // A read-only vault gets a line of text in place of the two items, so new_folder and
            // new_password stay false and nothing later has to check the mode again.
            if (view.read_only) {
                gui::text("Vault is Read-Only");
            } else {
                action.new_folder = gui::menu_item("New Folder");
                action.new_password = gui::menu_item("New Password");
            }
            ImGui::EndMenu();
        }
        if (gui::begin_menu("View")) {
            // The optional has three states: empty for no choice, true for expand, false for
            // collapse. Two separate tests are needed because assigning an item's result directly
            // would turn "not clicked" into a collapse.
            if (gui::menu_item("Expand All")) action.tree_expansion = true;
            if (gui::menu_item("Collapse All")) action.tree_expansion = false;
            ImGui::EndMenu();
        }
        if (gui::begin_menu("Help")) {
            if (gui::menu_item("User Guide")) action.help = HelpItem::UserGuide;
            if (gui::menu_item("Open-Source Notices")) action.help = HelpItem::OpenSourceNotices;
            if (gui::menu_item("About Tarnwick")) action.help = HelpItem::About;
            ImGui::EndMenu();
        }
        ImGui::EndMenuBar();
    }
    ImGui::PopStyleVar(2);
}

void draw_search_field(HeaderState& header) {
    ImGui::AlignTextToFramePadding();
    gui::text(kSearchLabel);
    ImGui::SameLine();
    gui::FieldOptions options;
    // Holds back 40 for the clear button that may follow on the row. With 200 available the field
    // is 160 wide; from 300 upwards it stays at 260.
    options.width = std::min(260.0F, ImGui::GetContentRegionAvail().x - 40);
    gui::text_field("##search", header.search_text, options);
    // Tested after the field is drawn, so the button appears in the same frame as the first typed
    // character. Clearing works on the referenced text itself and does not pass through
    // HeaderAction.
    if (!header.search_text.empty()) {
        ImGui::SameLine();
        if (gui::button(kClearSearch)) header.search_text.clear();
    }
}

// A status line and at most one button after it on the same row; the label wraps, leaving the
// button its room, when both do not fit. True when the button was clicked.
bool banner(std::string_view text, const ImVec4& colour, std::string_view button = {}) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float avail = ImGui::GetContentRegionAvail().x;
    // The right edge is taken before anything is drawn, because the cursor moves with the text and
    // the button must later be kept inside this edge.
    const float right = ImGui::GetCursorPosX() + avail;
    float button_width = 0;
    if (!button.empty()) {
        const gui::DisplayText label(button);
        button_width = ImGui::CalcTextSize(label.c_str(), label.end()).x + style.FramePadding.x * 2;
    }
    const float button_room = button.empty() ? 0 : button_width + style.ItemSpacing.x;
    const gui::DisplayText shown(text);
    // With 600 available, a button 80 wide and spacing of 8, the button needs 88, so text up to
    // 512 wide stays on one line.
    const bool fits = ImGui::CalcTextSize(shown.c_str(), shown.end()).x + button_room <= avail;
    ImGui::AlignTextToFramePadding();
    // Text that does not fit wraps where the button's room starts, 512 in that example. In a
    // narrow window the 40% floor takes over: with 120 available, 120 - 88 = 32 is raised to 48,
    // so the text never wraps to a sliver.
    if (!fits) ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(avail - button_room, avail * 0.4F));
    gui::text_colored(colour, text);
    if (!fits) ImGui::PopTextWrapPos();
    // A banner without a button always yields false, so callers can assign the result straight to
    // an action flag.
    if (button.empty()) return false;
    ImGui::SameLine();
    // A wrapped line may end a pixel past its wrap position; the spacing before the button absorbs it.
    if (ImGui::GetCursorPosX() + button_width > right) ImGui::SetCursorPosX(std::max(0.0F, right - button_width));
    return gui::button(button);
}

// Picks one line by priority: the first true condition wins and hides the rest. Read-only comes
// first, and a waiting conflict outranks a connected client. Retry, Reconnect and Connect all set
// the same sync flag; which one is shown changes the wording, not the request.
void draw_status_line(const HeaderView& view, HeaderAction& action) {
    if (view.read_only) {
        banner(view.portable ? "\xE2\x9A\xA0 PORTABLE MODE - READ ONLY MEDIA (Changes cannot be saved)"
                             : "\xE2\x9A\xA0 OFFLINE CACHE - READ ONLY VAULT",
               kBannerRed);
    } else if (view.portable) {
        gui::text(kHint);
    } else if (view.decision_pending || view.pending_remote) {
        // While the decision dialog is open the button text is empty, so review stays false and
        // the open dialog is not loaded again over itself.
        action.review =
            banner("\xE2\x9A\xA0 Google Drive sync paused \xE2\x80\x94 Cloud vault conflict requires your review.",
                   kBannerAmber, view.decision_pending ? "" : "Review...");
    } else if (view.has_drive_client || view.busy) {
        // A live client or a running pass shows the plain hint, so the newer-format, sign-in and
        // offline banners below appear only when there is neither.
        gui::text(kHint);
    } else if (const std::uint32_t v = view.remote_newer_format; v != 0) {
        action.sync = banner("\xE2\x9A\xA0 Cloud vault uses a newer Tarnwick format (v" + std::to_string(v) +
                                 ") \xE2\x80\x94 Please update Tarnwick before syncing.",
                             kBannerRed, "Retry");
    } else if (view.sign_in_expired) {
        // Tested before the token cache, so when both are set the user is told to sign in again
        // and not merely that sync is offline.
        action.sync = banner(
            "\xE2\x9A\xA0 Google Drive sign-in is no longer valid \xE2\x80\x94 Changes are saved on this device only "
            "until you sign in again.",
            gui::theme::kLightRedVec4, "Reconnect");
    } else if (view.token_cache) {
        action.sync = banner(
            "\xE2\x9A\xA0 Google Drive sync offline \xE2\x80\x94 Changes are saved on this device only until "
            "reconnected.",
            gui::theme::kLightRedVec4, "Reconnect");
    } else {
        action.sync =
            banner("\xE2\x9A\xA0 Google Drive sync is not enabled \xE2\x80\x94 Vault is saved on this device only.",
                   kBannerAmber, "Connect Google Drive");
    }
}

}  // namespace

HeaderView header_view(const state::VaultSession& s, const state::facts::FrameFacts& facts, bool busy,
                       bool decision_pending) {
    HeaderView v;
    v.read_only = s.read_only;
    v.backing_up = s.backup_job != nullptr;
    v.portable = facts.portable;
    v.pending_remote = facts.pending_remote_present;
    v.token_cache = facts.drive.token_cache_present;
    v.sign_in_expired = s.sign_in_expired;
    v.has_drive_client = s.drive_client != nullptr;
    v.busy = busy;
    v.decision_pending = decision_pending;
    // One load per frame means the banner's test and the version number it prints come from the
    // same value, even if the flag changes in the meantime.
    v.remote_newer_format = state::SYNC_FLAGS.remote_newer_format.load();
    return v;
}

HeaderAction draw_header(const HeaderView& view, HeaderState& header) {
    HeaderAction action;
    draw_menu_bar(view, action);
    gui::space(8);
    draw_search_field(header);
    gui::space(4);
    ImGui::Separator();
    draw_status_line(view, action);
    gui::space(6);
    return action;
}

bool apply_header_action(HeaderTarget& t, const HeaderAction& action) {
    state::VaultSession& s = t.session;
    const bool locked = apply_file_menu(t.file_menu, action.file);
    // Runs on every call, whatever was clicked, because the file dialog's answer arrives in some
    // later frame without any header action.
    poll_file_pick(s, t.shared_state);
    if (action.new_folder) {
        // Both new items go under the vault's root. The folder dialog is opened here directly and
        // its form wiped, so text from an earlier dialog does not show up in it; the password
        // dialog is passed on as a request.
        s.modal = modal::NewFolder{std::string(::tarnwick::vault::kRootId)};
        s.form.wipe();
    }
    if (action.new_password) t.requests.requested_modal = modal::NewEntry{std::string(::tarnwick::vault::kRootId)};
    // Tests whether a choice is present, not its value: Collapse All holds false and must still
    // get through.
    if (action.tree_expansion) t.tree_expansion = action.tree_expansion;
    // Assigning the dialog releases the one it replaces.
    switch (action.help) {
        case HelpItem::None:
            break;
        case HelpItem::UserGuide:
            s.modal = modal::UserGuide{};
            break;
        case HelpItem::OpenSourceNotices:
            s.modal = modal::OpenSourceNotices{};
            break;
        case HelpItem::About:
            s.modal = modal::About{};
            break;
    }
    // The key is dereferenced here, so the session must hold one when a review is requested.
    if (action.review) s.modal = sync::load_pending_prompt(s.vault, *s.key);
    if (action.sync) {
        sync::request_sync(t.shared_state, s.sync_activity, t.runtime, s.key, std::string(s.vault.salt.view()));
    }
    return locked;
}

}  // namespace tarnwick::views::vault
