// The top strip of the vault screen: the menu bar, the search box and the one status line that
// says whether the vault can be saved and how cloud sync stands. It keeps no state of its own
// beyond the search text, and returns the menu items and banner buttons chosen, which the frame
// applies after the whole screen is drawn, before the panels' actions.
#pragma once

#include <cstdint>
#include <optional>

#include "secret.h"
#include "state/facts.h"
#include "state/runtime.h"
#include "state/state.h"
#include "views/vault/file_menu.h"
#include "views/vault/modal.h"

namespace tarnwick::views::vault {

// What the frame knows when it draws the header.
struct HeaderView {
    bool read_only = false;
    bool backing_up = false;  // a backup's job runs
    bool portable = false;
    bool pending_remote = false;   // a staged remote copy waits for a decision
    bool token_cache = false;      // a token cache is present
    bool sign_in_expired = false;  // Google refused the sign-in; its tokens were discarded
    bool has_drive_client = false;
    bool busy = false;                      // a save or a sync pass runs
    bool decision_pending = false;          // a cloud decision dialog is open
    std::uint32_t remote_newer_format = 0;  // the cloud copy's newer format version, 0 when there is none
};

// The header's view of the session and the frame (the newer-format marker read once, here).
HeaderView header_view(const state::VaultSession& session, const state::facts::FrameFacts& facts, bool busy,
                       bool decision_pending);

// What the header edits in place: the search box's text, which the tree reads.
struct HeaderState {
    SecretString& search_text;
};

enum class HelpItem { None, UserGuide, OpenSourceNotices, About };

// What the user chose in the header in one frame.
struct HeaderAction {
    FileMenuAction file;
    bool new_folder = false;
    bool new_password = false;
    std::optional<bool> tree_expansion;  // View > Expand All / Collapse All
    HelpItem help = HelpItem::None;
    bool review = false;  // the conflict banner's "Review..."
    bool sync = false;    // "Retry", "Reconnect" or "Connect Google Drive" on the banner
};

[[nodiscard]] HeaderAction draw_header(const HeaderView& view, HeaderState& header);

// What the header's choices change besides the session: the panels' requests, the File menu's
// target, the tree's one-frame expansion, and the handles a sync pass needs.
struct HeaderTarget {
    state::VaultSession& session;
    ModalRequests& requests;
    FileMenuTarget& file_menu;
    std::optional<bool>& tree_expansion;
    const state::SharedAppState& shared_state;
    const state::Runtime& runtime;
};

// After drawing, before the panels' actions: the File menu's item, then the file dialog's answer if
// it has come, then the other menus' items and the banner's button. True when the vault was locked.
[[nodiscard]] bool apply_header_action(HeaderTarget& target, const HeaderAction& action);

}  // namespace tarnwick::views::vault
