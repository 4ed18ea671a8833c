// The Help menu's three read-only dialogs: About, the User Guide and the Open-Source Notices,
// drawn inside the dialog window (which gives them their titles, placement and Escape). Each
// draw function returns the button pressed, and the only change it leads to is the open dialog's;
// the texts and images they show are embedded in the program, so nothing here reads a file or can fail.
#pragma once

#include <string_view>

#include "gui/markdown.h"
#include "views/vault/modal.h"
#include "views/vault/state_names.h"

namespace tarnwick::views::vault {

inline constexpr std::string_view kProductName = "Tarnwick";
inline constexpr std::string_view kVersionText = "Version 1.0.40";
inline constexpr std::string_view kTagline = "Secure, local, and Google Drive-synced password manager.";
inline constexpr std::string_view kNoticesButton = "Open-Source Notices";
inline constexpr std::string_view kCloseButton = "Close";
// The Markdown viewer's id of the guide, also the id of its scroll area.
inline constexpr std::string_view kUserGuideViewer = "user_guide";
inline constexpr std::string_view kNoticesArea = "open_source_notices";
inline constexpr std::string_view kNoticesText = "open_source_notices_text";  // recorded instead of 50 KB of text
inline constexpr std::string_view kAboutArea = "about_area";
inline constexpr float kAboutWidth = 400.0F;
inline constexpr float kAboutHeight = 305.0F;

// The embedded documents, UTF-8.
std::string_view user_guide_text();
std::string_view notices_text();

// The sizes the two long texts take, from the screen's size.
float user_guide_max_height(float screen_height);  // max(H - 100, 200)
float notices_max_height(float screen_height);     // max(H - 140, 200)
float notices_width(float screen_width);           // min(680, max(360, W - 80))

struct HelpAction {
    bool close = false;       // "Close"
    bool to_notices = false;  // About's "Open-Source Notices"
};

// The User Guide's parsed document, which the frame takes from the App's cache before drawing.
struct UserGuideView {
    const gui::markdown::Document& guide;
};

// The About box: watermark, icon, name, version, tagline, the maker's credits row and two buttons.
[[nodiscard]] HelpAction draw_about();
// The credits row: the maker's small logo, centred in the About box.
void about_credits(float left, float width);
[[nodiscard]] HelpAction draw_user_guide(const UserGuideView& view);
[[nodiscard]] HelpAction draw_open_source_notices();
// Close ends the dialog; the notices replace About, keeping the window's placement rules, so they
// open centred.
void apply_help_action(VaultModal& modal, const HelpAction& action);

// The three arms of the dialog window.
// The parsed User Guide while `modal` is the User Guide (parsed on first use), otherwise none.
const gui::markdown::Document* user_guide_document(gui::markdown::Cache& cache, const VaultModal& modal);

}  // namespace tarnwick::views::vault
