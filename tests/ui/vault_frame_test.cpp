// The vault screen frame and its header in headless frames: the status line, the menus, the
// session toast, dialog changes, the staged cloud decision's placeholder and the panels' fit.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/vault_steps.h"
#include "core/paths.h"
#include "support/app_fixture.h"
#include "support/gui_harness.h"
#include "support/local_env.h"
#include "support/vault_files.h"
#include "views/vault.h"
#include "views/vault/cloud_decisions.h"
#include "views/vault/dialog_window.h"

namespace tarnwick::views::vault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::App;

// A panel's child window as drawn in the last frame.
const ImGuiWindow* panel_window(std::string_view name) {
    for (const ImGuiWindow* w : GImGui->Windows) {
        if (std::string_view(w->Name).find(name) != std::string_view::npos) return w;
    }
    return nullptr;
}
const ImGuiWindow* tree_panel() { return panel_window("twk_tree_panel"); }

class VaultFrame : public test::AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        session_ = &unlock();
    }
    // Opens a menu of the menu bar and clicks one of its items.
    void menu(std::string_view title, std::string_view item) {
        gui_.click(title, body());
        gui_.click(item, body());
    }

    // A folder "Inner" holding the entry "Deep" (id inner-entry), inside the first folder: shown
    // only while that folder is open.
    void add_inner_folder() {
        ::tarnwick::vault::Folder inner;
        inner.id = "inner";
        inner.name = "Inner";
        ::tarnwick::vault::PasswordEntry deep;
        deep.id = "inner-entry";
        deep.title = "Deep";
        inner.entries.push_back(std::move(deep));
        session_->vault.root.subfolders[0].subfolders.push_back(std::move(inner));
    }

    // Presses the splitter at the tree panel's right edge and drags it to `x`.
    void drag_tree_edge_to(float x) {
        ImGuiIO& io = ImGui::GetIO();
        const ImVec2 edge(tree_panel()->Pos.x + tree_panel()->Size.x + 2,
                          tree_panel()->Pos.y + tree_panel()->Size.y * 0.5F);
        io.MousePos = edge;
        gui_.frame(body());
        io.MouseDown[0] = true;
        gui_.frame(body());
        io.MousePos = ImVec2(x, edge.y);
        io.MouseDown[0] = true;  // each frame of the harness lets the button go
        gui_.frame(body());
        gui_.frame(body());
    }

    state::VaultSession* session_ = nullptr;
};

// Every case at the default width and at the smallest the window allows.
template <typename Case, std::size_t N>
std::vector<std::pair<const Case&, float>> cases_at_widths(const Case (&cases)[N]) {
    std::vector<std::pair<const Case&, float>> out;
    for (const float width : {640.0F, 480.0F}) {
        for (const Case& c : cases) out.emplace_back(c, width);
    }
    return out;
}

TEST_F(VaultFrame, StatusLineTakesTheFirstRuleThatApplies) {
    struct Case {
        const char* line;
        const char* button;
        std::function<void(state::VaultSession&, const fs::path&)> arrange;
    };
    const Case cases[] = {
        {"\xE2\x9A\xA0 OFFLINE CACHE - READ ONLY VAULT", nullptr,
         [](state::VaultSession& s, const fs::path& d) {
             s.read_only = true;
             test::put_file(d / "tokencache.enc", "x");
         }},
        // The staged copy raises its dialog at once, so the line shows without its Review button.
        {"\xE2\x9A\xA0 Google Drive sync paused \xE2\x80\x94 Cloud vault conflict requires your review.", nullptr,
         [](state::VaultSession&, const fs::path& d) { test::put_file(d / "local_vault.enc.pending_remote", "x"); }},
        {"Right-click folders to add content.", nullptr,
         [](state::VaultSession& s, const fs::path&) {
             s.drive_client = test::stand_in_drive_client();
             state::SYNC_FLAGS.remote_newer_format.store(5);
         }},
        {"\xE2\x9A\xA0 Cloud vault uses a newer Tarnwick format (v5) \xE2\x80\x94 Please update Tarnwick before "
         "syncing.",
         "Retry", [](state::VaultSession&, const fs::path&) { state::SYNC_FLAGS.remote_newer_format.store(5); }},
        {"\xE2\x9A\xA0 Google Drive sync offline \xE2\x80\x94 Changes are saved on this device only until reconnected.",
         "Reconnect", [](state::VaultSession&, const fs::path& d) { test::put_file(d / "tokencache.enc", "x"); }},
        {"\xE2\x9A\xA0 Google Drive sign-in is no longer valid \xE2\x80\x94 Changes are saved on this device only "
         "until you sign in again.",
         "Reconnect", [](state::VaultSession& s, const fs::path&) { s.sign_in_expired = true; }},
        {"\xE2\x9A\xA0 Google Drive sync is not enabled \xE2\x80\x94 Vault is saved on this device only.",
         "Connect Google Drive", [](state::VaultSession&, const fs::path&) {}},
    };
    const fs::path data = user_data_path();
    for (const auto& [c, width] : cases_at_widths(cases)) {
        SCOPED_TRACE(::testing::Message() << width << " px: " << c.line);
        ImGui::GetIO().DisplaySize = ImVec2(width, 600);
        fs::remove_all(data);
        fs::create_directories(data);
        state::SYNC_FLAGS.remote_newer_format.store(0);
        session_->read_only = false;
        session_->drive_client.reset();
        session_->sign_in_expired = false;
        session_->modal = modal::None{};
        c.arrange(*session_, data);
        gui_.frames(2, body());
        EXPECT_TRUE(gui_.shows(c.line));
        if (c.button != nullptr) {
            // The status panel above has its own row of buttons; the header's follows its line.
            const auto line = gui_.find(c.line);
            std::optional<gui::ItemRecord> beside;
            for (const gui::ItemRecord& r : gui::frame_items()) {
                if (r.visible() == c.button && std::abs(r.min.y - line->min.y) < 4) beside = r;
            }
            ASSERT_TRUE(beside.has_value()) << c.button;
            // Whole, after its line, inside the window: the line wraps to leave it room.
            EXPECT_LE(line->max.x, beside->min.x);
            EXPECT_LE(beside->max.x, width - ImGui::GetStyle().WindowPadding.x) << c.button << " is cut off";
        }
    }
}

TEST_F(VaultFrame, TreeWidthTheUserDraggedOutlivesAWindowTooNarrowForIt) {
    gui_.frames(2, body());
    ASSERT_NE(tree_panel(), nullptr);
    EXPECT_FLOAT_EQ(tree_panel()->Size.x, 235);

    // Drag the splitter at the panel's right edge 100 points to the right.
    drag_tree_edge_to(tree_panel()->Pos.x + tree_panel()->Size.x + 2 + 100);
    EXPECT_FLOAT_EQ(tree_panel()->Size.x, 335);

    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(0, 0);
    io.DisplaySize = ImVec2(480, 600);
    gui_.frames(2, body());
    EXPECT_LT(tree_panel()->Size.x, 335);  // clamped to leave the inspector its 220 points
    io.DisplaySize = ImVec2(640, 600);
    gui_.frames(2, body());
    EXPECT_FLOAT_EQ(tree_panel()->Size.x, 335);
}

TEST_F(VaultFrame, InspectorFitsItsPanelAtEveryWidthTheWindowAllows) {
    ::tarnwick::vault::PasswordEntry& e = session_->vault.root.subfolders[0].entries[0];
    e.title = "A title longer than the narrowest panel can show";
    e.url = ::tarnwick::vault::WipedText("https://mail.example.org/login");
    e.notes = ::tarnwick::vault::WipedText(
        "The spare key is under the third flower pot on the left; the alarm code is the year the house was built.");
    session_->vault.root.subfolders[0].name = "Personal accounts and mail";
    const std::string id = e.id;
    app_->selected_entry_id = secret_string(id);
    ImGuiIO& io = ImGui::GetIO();
    const struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"details", [] {}},
        {"password revealed",
         [&] {
             app_->revealed_password = RevealedPassword{secret_string(id), state::now()};
         }},
        {"entry form", [&] { session_->modal = modal::EditEntry{id}; }},
    };
    // The dragged width outlives the case: the default tree comes first.
    for (const bool widest_tree : {false, true}) {
        for (const float width : {640.0F, 480.0F}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(::testing::Message()
                             << width << " px, tree " << (widest_tree ? "widest" : "default") << ": " << c.name);
                io.DisplaySize = ImVec2(width, 560);
                session_->modal = modal::None{};
                app_->revealed_password.reset();
                gui_.frames(2, body());
                if (widest_tree) {
                    // Dragged far right: the tree takes all it may, the inspector keeps the least.
                    drag_tree_edge_to(width);
                    io.MousePos = ImVec2(0, 0);
                }
                c.arrange();
                gui_.frames(3, body());
                const ImGuiWindow* panel = panel_window("twk_inspector_panel");
                ASSERT_NE(panel, nullptr);
                const ImRect shown = panel->InnerClipRect;
                EXPECT_FALSE(panel->ScrollbarX) << panel->ContentSize.x << " in " << panel->Size.x;
                // The value areas scroll their own text: they must end inside the panel, the text
                // inside them need not.
                std::vector<ImRect> areas;
                for (const ImGuiWindow* w : GImGui->Windows) {
                    if (w->ParentWindow != panel || !w->WasActive) continue;
                    EXPECT_LE(w->Pos.x + w->Size.x, shown.Max.x + 0.5F) << w->Name << " is cut off";
                    areas.emplace_back(w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y));
                }
                const auto in_an_area = [&](const gui::ItemRecord& r) {
                    return std::any_of(areas.begin(), areas.end(), [&](const ImRect& a) { return a.Contains(r.min); });
                };
                std::size_t checked = 0;
                for (const gui::ItemRecord& r : gui::frame_items()) {
                    if (r.min.x < panel->Pos.x || r.min.y < panel->Pos.y || in_an_area(r)) continue;
                    ++checked;
                    EXPECT_LE(r.max.x, shown.Max.x + 0.5F) << r.label << " is cut off";
                }
                EXPECT_GT(checked, 8U);
            }
        }
    }
}

TEST_F(VaultFrame, TreeScrollsSidewaysOnlyForARowWiderThanThePanel) {
    // Open folders indent their rows; the rows must still end inside the panel.
    add_inner_folder();
    session_->vault.root.subfolders[0].entries[0].username = "me";
    gui_.frames(2, body());  // past the fresh session's reset of the GUI memory
    app_->tree_expansion = true;
    gui_.frames(3, body());
    ASSERT_NE(tree_panel(), nullptr);
    ASSERT_TRUE(gui_.shows("##tree_entry:inner-entry"));
    EXPECT_FALSE(tree_panel()->ScrollbarX) << tree_panel()->ContentSize.x << " in " << tree_panel()->Size.x;

    session_->vault.root.subfolders[0].entries[0].title =
        "A title far too long for the panel at the default width, so the row has to scroll";
    gui_.frames(3, body());
    EXPECT_TRUE(tree_panel()->ScrollbarX) << tree_panel()->ContentSize.x << " in " << tree_panel()->Size.x;
}

TEST_F(VaultFrame, VaultMenuOpensTheNewFolderDialogAndIsReadOnlyWhenTheVaultIs) {
    gui_.frames(2, body());
    session_->form.title.append("left over");
    menu("Vault", "New Folder");
    gui_.frame(body());
    ASSERT_TRUE(std::holds_alternative<modal::NewFolder>(session_->modal));
    EXPECT_TRUE(session_->form.title.empty());
    EXPECT_TRUE(gui_.shows("Create"));  // the dialog window is up

    gui_.click("Cancel", body());
    EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
    session_->read_only = true;
    gui_.frames(2, body());
    gui_.click("Vault", body());
    EXPECT_TRUE(gui_.shows("Vault is Read-Only"));
    EXPECT_FALSE(gui_.shows("New Folder"));
}

TEST_F(VaultFrame, ViewMenuOpensOrClosesEveryFolderOnceTheChoiceIsApplied) {
    add_inner_folder();
    gui_.frames(2, body());
    EXPECT_FALSE(gui_.shows("##tree_entry:inner-entry"));
    // The choice is applied after the tree is drawn, so it has to outlive the frame it was made in.
    menu("View", "Expand All");
    gui_.frame(body());
    EXPECT_TRUE(gui_.shows("##tree_entry:inner-entry"));
    menu("View", "Collapse All");
    gui_.frame(body());
    EXPECT_FALSE(gui_.shows("##tree_entry:inner-entry"));
    EXPECT_FALSE(gui_.shows("##tree_entry:9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"));
}

TEST_F(VaultFrame, SearchClearButtonOnlyWhileThereIsSearchText) {
    gui_.frames(2, body());
    EXPECT_FALSE(gui_.shows("\xE2\x9D\x8C"));
    gui_.click("##search", body());
    gui_.type("mail", body());
    EXPECT_EQ(app_->search_text.view(), "mail");
    gui_.frame(body());
    gui_.click("\xE2\x9D\x8C", body());
    EXPECT_TRUE(app_->search_text.empty());
}

TEST_F(VaultFrame, SessionToastLastsOneAndAHalfSecondsBelowThirtyOneBytesElseFourAndAHalf) {
    struct Case {
        std::string text;
        state::Clock::duration shown;
        state::Clock::duration gone;
    };
    // "é" is two bytes: fifteen of them are 30 bytes, fifteen and a half... 31 is "é"x15 + "x".
    const Case cases[] = {
        {std::string(30, 'x'), 1400ms, 1600ms},
        {std::string(31, 'x'), 4400ms, 4600ms},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
         "\xC3\xA9\xC3\xA9\xC3\xA9x",
         4400ms, 4600ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        // The clock runs in real time between frames: a first showing lets the atlas rasterise the
        // toast's font and characters, so no rebuild falls inside the measured interval.
        session_->toast = state::Toast{c.text, state::now()};
        gui_.frames(2, body());
        state::testing::freeze_clock();
        session_->toast = state::Toast{c.text, state::now()};
        gui_.frame(body());
        EXPECT_TRUE(gui_.shows(c.text));
        state::testing::advance_clock(c.shown);
        gui_.frame(body());
        EXPECT_TRUE(gui_.shows(c.text));
        state::testing::advance_clock(c.gone - c.shown);
        gui_.frame(body());
        EXPECT_FALSE(session_->toast.has_value());
    }
}

TEST_F(VaultFrame, StagedDecisionOpensByItselfAndAgainWhenClosed) {
    test::put_file(core::pending_remote_path(), "not an envelope");
    gui_.frames(2, body());
    EXPECT_TRUE(std::holds_alternative<modal::RemoteRekeyed>(session_->modal));
    EXPECT_TRUE(gui_.shows(kRekeyedHeadline));
    gui_.press(ImGuiKey_Escape, body());  // a cloud decision ignores Escape
    EXPECT_TRUE(std::holds_alternative<modal::RemoteRekeyed>(session_->modal));
    // However it was closed, the staged copy on disk raises it again in the next frame.
    session_->modal = modal::None{};
    gui_.frame(body());
    EXPECT_TRUE(std::holds_alternative<modal::RemoteRekeyed>(session_->modal));
    fs::remove(core::pending_remote_path());
    session_->modal = modal::None{};
    gui_.frames(2, body());
    EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
}

TEST_F(VaultFrame, DialogChangeRestoresUnsavedSettingsAndClosesTheGenerator) {
    gui_.frames(2, body());
    core::AppConfig saved = app_->config;
    app_->settings_snapshot = SettingsSnapshot{saved};
    app_->config.inactivity_timeout_secs = 999;
    app_->generator.generated.append("proposal");
    session_->modal = modal::NewFolder{"root"};
    gui_.frame(body());
    EXPECT_EQ(app_->config, saved);
    EXPECT_FALSE(app_->settings_snapshot.has_value());
    EXPECT_TRUE(app_->generator.generated.empty());
}

TEST_F(VaultFrame, ApplyStepTakesTheHeaderBeforeThePanelsAndALockEndsIt) {
    struct Case {
        const char* name;
        std::function<void(VaultScreenAction&, const std::string&)> arrange;
        std::size_t dialog;  // the open dialog's index afterwards
        bool locked;
    };
    const Case cases[] = {
        // Both asked for a dialog in the frame: the inspector's, applied later, wins.
        {"New Password, then Move",
         [](VaultScreenAction& a, const std::string& id) {
             a.header.new_password = true;
             a.inspector.requested_modal = modal::MoveEntry{id};
         },
         VaultModal(modal::MoveEntry{}).index(), false},
        // The lock ends the session: the tree's copy and selection of the same frame are not run on it.
        {"Lock Vault, then a copy",
         [](VaultScreenAction& a, const std::string& id) {
             a.header.file.lock = true;
             a.tree.select = id;
             a.tree.commands.push_back(EntryCommand{EntryCommand::Kind::CopyUsername, id});
         },
         VaultModal(modal::None{}).index(), true},
    };
    const std::string id = session_->vault.root.subfolders[0].entries[0].id;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_->modal = modal::None{};
        session_->toast.reset();
        ImGui::SetClipboardText("");
        gui_.frames(2, body());
        std::optional<state::AppState> next;
        gui_.frame([&] {
            const VaultScreenView view = app::vault_screen_view(*app_, *session_, false);
            VaultScreenAction action;
            c.arrange(action, id);
            next = app::apply_vault_screen_action(*app_, *session_, view, std::move(action));
        });
        EXPECT_EQ(session_->modal.index(), c.dialog);
        EXPECT_EQ(next.has_value() && std::holds_alternative<state::Starting>(*next), c.locked);
        if (c.locked) {
            EXPECT_FALSE(app_->selected_entry_id.has_value());
            EXPECT_FALSE(session_->toast.has_value());
            EXPECT_STREQ(ImGui::GetClipboardText(), "");
        }
    }
}

TEST_F(VaultFrame, ModalKeyNamesTheDialogAndItsTarget) {
    EXPECT_EQ(modal_key(modal::None{}), std::make_pair(std::uint64_t{0}, std::optional<std::string>()));
    EXPECT_EQ(modal_key(modal::EditEntry{"e1"}), std::make_pair(std::uint64_t{3}, std::optional<std::string>("e1")));
    EXPECT_EQ(modal_key(modal::MoveFolder{"f1"}), std::make_pair(std::uint64_t{11}, std::optional<std::string>("f1")));
    VaultModal typing = modal::ChangePassphrase{};
    std::get<modal::ChangePassphrase>(typing).current.append("abc");
    EXPECT_EQ(modal_key(typing), std::make_pair(std::uint64_t{18}, std::optional<std::string>()));
    EXPECT_EQ(modal_key(modal::ImportCsvFolderName{"/tmp/x.csv"}).second, "/tmp/x.csv");
}

}  // namespace
}  // namespace tarnwick::views::vault
