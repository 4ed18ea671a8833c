// The vault screen's dialog window and the folder and entry dialogs in headless frames: titles,
// frames and placement per dialog, the Escape and Enter rules, the tree operations each dialog
// applies with their refusals and texts, and the depth and subtree rules of the destination lists.
#include "views/vault/dialogs.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/repaint.h"
#include "state/clock.h"
#include "state/runtime.h"
#include "state/state.h"
#include "support/gui_harness.h"
#include "support/local_env.h"
#include "support/vault_files.h"
#include "views/vault/dialog_window.h"
#include "views/vault/help_dialogs.h"
#include "views/vault/import_dialogs.h"
#include "views/vault/modal.h"

namespace tarnwick::views::vault {
namespace {

using test::GuiHarness;
namespace tv = ::tarnwick::vault;

// The ids that sample_vault gives its Mail folder and one of its entries; the tests look them up
// with find_folder and find_entry, so both must match the sample.
constexpr std::string_view kMailId = "3a6e1d8e-2b1c-4c55-9f0e-8d7c6b5a4f3e";
constexpr std::string_view kInboxId = "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// Gives the label of a destination row's button. ImGui draws nothing after "##" but hashes the
// whole label, so rows that show the same text still have separate ids: arrow("root") is kMoveHere
// followed by "##root".
std::string arrow(std::string_view folder_id) { return std::string(kMoveHere) + "##" + std::string(folder_id); }

// Holds the state that body() lends to the dialog code, so what one frame leaves behind is what
// the next one finds. A test calls open() first, then sends input through type_name, press or
// gui_.click, and reads the outcome from session_ and the vault.
class Dialogs : public test::LocalEnvTest {
  protected:
    void SetUp() override {
        LocalEnvTest::SetUp();
        gui::testing::reset();
        session_ = std::make_unique<state::VaultSession>(test::sample_vault(), test::random_key());
    }
    void TearDown() override {
        // The session goes first, so that its destructor still runs inside the environment the
        // base class is about to take down.
        session_.reset();
        LocalEnvTest::TearDown();
    }

    // A new session over the sample vault, and nothing selected or revealed.
    void fresh_session() {
        // Toast, form, open dialog and vault are replaced together, and pointers into the old
        // vault dangle from here on. The focus counter is not touched; open() sets it back.
        session_ = std::make_unique<state::VaultSession>(test::sample_vault(), test::random_key());
        selected_.reset();
        revealed_.reset();
    }
    // Scrolls the destination list to its end (the pointer over its first row).
    void scroll_list_down() {
        // A failed ASSERT leaves this helper only, and the calling test goes on.
        ASSERT_TRUE(gui_.find(arrow("root")).has_value());
        // The wheel goes to the window under the pointer, so one frame runs with the pointer over
        // the root row before the wheel turns.
        gui_.move_mouse(gui_.find(arrow("root"))->centre());
        gui_.frame(body());
        // A negative value scrolls down. The step is far larger than the list needs, and ImGui
        // stops the scroll at the end of the content.
        ImGui::GetIO().MouseWheel = -100.0F;
        gui_.frame(body());
        // One more frame with the wheel at rest draws the rows where the next click has to find
        // them.
        ImGui::GetIO().MouseWheel = 0.0F;
        gui_.frame(body());
    }

    // The dialog window over the dialog's view and state, then its action applied: what the vault
    // screen does for its dialog in a frame, without the rest of the program.
    std::function<void()> body() {
        // The view and the state are built anew on each call from session_ as it stands then, so a
        // session replaced between frames is picked up. The function captures this and must not
        // outlive the fixture.
        return [this] {
            const DialogView view{
                .vault = session_->vault,
                .busy = false,
                .caps_lock_on = false,
                .read_only = false,
                .drive_connected = false,
                .offline_with_token_cache = false,
                .passphrase_change_block = std::nullopt,
                .user_guide = user_guide_document(markdown_, session_->modal),
            };
            DialogState st{session_->modal, session_->form, focus_frames_};
            // Drawing only returns what was asked for. The change is made afterwards, so no folder
            // is altered while its rows are still being drawn, and a dialog that closes is still
            // on screen for that frame.
            VaultDialogAction action = show_dialog_window(view, st);
            ModalContext ctx{*session_, facts_,   next_state_,   block_,
                             shared_,   runtime_, focus_frames_, {selected_, revealed_},
                             effects_};
            apply_vault_dialog_action(ctx, std::move(action));
        };
    }
    // What the frame does when the dialog changes: the counter and the form start over; a rename
    // starts from the folder's name.
    void open(VaultModal m) {
        session_->modal = std::move(m);
        // The wipe has to come before the rename branch below, or it would clear the name which
        // that branch puts into the field.
        session_->form.wipe();
        focus_frames_ = 0;
        if (const auto* rename = std::get_if<modal::RenameFolder>(&session_->modal)) {
            // An id that is not in the vault leaves the title empty; the empty-name test relies on
            // this with the id "gone".
            if (const tv::Folder* f = vault().root.find_folder(rename->folder_id)) {
                session_->form.title.assign(f->name.view().data(), f->name.size());
            }
        }
        // ImGui measures a new window's content in one frame and can fit and place it by that size
        // in the next, so checks and clicks start after the second.
        gui_.frames(2, body());
    }
    void type_name(std::string_view text) { gui_.type(text, body()); }
    // KeyMap turns the ImGuiKey into an index into ImGui's array of key states, which is the form
    // the harness takes.
    void press(ImGuiKey key) { gui_.press(ImGui::GetIO().KeyMap[key], body()); }

    tv::Vault& vault() { return session_->vault; }
    // The position of the open alternative in VaultModal. None is 0, so 0 means closed; the tests
    // also count on 1 for NewFolder and 4 for RenameFolder, and reordering the variant breaks
    // them.
    std::size_t dialog() const { return session_->modal.index(); }
    // Without a toast this gives nullopt, which equals no expected text, so a single comparison
    // covers both a missing and a wrong toast.
    std::optional<std::string> toast() const {
        return session_->toast.has_value() ? std::optional(session_->toast->text) : std::nullopt;
    }
    // A chain of `n` folders under `parent`, each in the one before; their ids, shallowest first.
    std::vector<std::string> chain(std::string_view parent, std::size_t n) {
        std::vector<std::string> ids;
        std::string at(parent);
        // Each new id becomes the parent of the next folder, so ids[i] lies i + 1 levels below
        // `parent`: chain("root", 16) ends at depth 16, and ids[14] is at depth 15.
        for (std::size_t i = 0; i < n; ++i) {
            auto id = vault().add_folder(at, "Level " + std::to_string(i + 1));
            // The id is read on the next line, so callers must stay within the limit of 16 levels.
            // From Mail, at depth 1, that leaves room for 15.
            EXPECT_TRUE(id.has_value());
            at = std::string(id->view());
            ids.push_back(at);
        }
        return ids;
    }

    GuiHarness gui_;
    state::SharedAppState shared_ = std::make_shared<state::SharedState>();
    state::Runtime runtime_ = state::make_runtime();
    // Counts the frames in which the name field was given the focus. It starts at 0 with each
    // dialog and stops at 5.
    std::uint8_t focus_frames_ = 0;
    // The id of the selected entry; deleting that entry clears it, deleting another leaves it.
    std::optional<SecretString> selected_;
    // The id of the entry whose password is shown, and the time it was revealed.
    std::optional<RevealedPassword> revealed_;
    gui::markdown::Cache markdown_;
    std::unique_ptr<state::VaultSession> session_;
    // This member, block_, effects_ and facts_ complete the ModalContext; no test here reads them
    // back.
    std::optional<state::AppState> next_state_;
    std::optional<std::string> block_;
    ModalEffects effects_;
    state::facts::FrameFacts facts_;
};

// The top-level windows begun in the last frame (ImGui's implicit debug window aside).
std::vector<std::string> active_windows() {
    std::vector<std::string> names;
    for (const ImGuiWindow* w : GImGui->Windows) {
        // ImGui keeps a window in this list after it stops being drawn, so Active tells last
        // frame's windows from older ones. Child windows are parts of another window and would
        // make one dialog count twice.
        if (!w->Active || (w->Flags & ImGuiWindowFlags_ChildWindow) != 0) continue;
        if (std::string_view(w->Name) == "Debug##Default") continue;
        names.emplace_back(w->Name);
    }
    return names;
}

// What one VaultModal alternative must look like and how it takes Escape. `make` is called anew
// for each use because open() moves the modal into the session.
struct WindowCase {
    VaultModal (*make)();
    std::string_view title;  // empty: no window
    bool title_bar;
    // True for the dialogs with their own padding, rounding and border (18, 12 and 1.5); the
    // others must have the values of the current style.
    bool dialog_frame;
    // False also for the rows without a window, where Escape must leave the dialog index as it
    // was.
    bool escape_closes;
};

const WindowCase kWindowCases[] = {
    {[] { return VaultModal(modal::None{}); }, "", false, false, false},
    {[] { return VaultModal(modal::NewFolder{"root"}); }, "New Folder", true, false, true},
    {[] { return VaultModal(modal::NewEntry{"root"}); }, "", false, false, false},
    {[] { return VaultModal(modal::EditEntry{std::string(kInboxId)}); }, "", false, false, false},
    {[] { return VaultModal(modal::RenameFolder{std::string(kMailId)}); }, "Rename Folder", true, false, true},
    {[] { return VaultModal(modal::Settings{}); }, "", false, false, false},
    {[] { return VaultModal(modal::About{}); }, "About Tarnwick", false, false, true},
    {[] { return VaultModal(modal::UserGuide{}); }, "User Guide", true, false, true},
    {[] { return VaultModal(modal::OpenSourceNotices{}); }, "Open-Source Notices", true, false, true},
    {[] { return VaultModal(modal::ConfirmDeleteFolder{std::string(kMailId)}); }, "Confirm Delete", true, false, true},
    {[] { return VaultModal(modal::ConfirmDeleteEntry{std::string(kInboxId)}); }, "Confirm Delete", true, false, true},
    {[] { return VaultModal(modal::MoveFolder{std::string(kMailId)}); }, "Select Destination", true, false, true},
    {[] { return VaultModal(modal::MoveEntry{std::string(kInboxId)}); }, "Select Destination", true, false, true},
    {[] { return VaultModal(modal::ImportCsvFolderName{"/tmp/export.csv"}); }, "Import Folder Name", true, false, true},
    {[] { return VaultModal(modal::ImportPasswordSafePassword{"/tmp/safe.psafe3"}); }, "Password Safe Master Password",
     true, false, true},
    {[] { return VaultModal(modal::Importing{}); }, "Importing...", true, false, true},
    {[] { return VaultModal(modal::FactoryReset{}); }, "Factory Reset", true, true, true},
    {[] {
         return VaultModal(modal::RollbackWarning{3, 9, {}});
     },
     "Cloud Version Warning", true, true, false},
    {[] { return VaultModal(modal::ChangePassphrase{}); }, "Change Master Passphrase", true, true, true},
    {[] { return VaultModal(modal::RemoteRekeyed{}); }, "Vault Changed on Another Device", true, true, false},
};
// A new alternative in VaultModal stops the build until it has a row. Only the counts are
// compared, so each row has to name a different alternative.
static_assert(std::size(kWindowCases) == std::variant_size_v<VaultModal>);

TEST_F(Dialogs, EachDialogHasItsTitleFrameAndCentredFixedWindow) {
    for (const WindowCase& c : kWindowCases) {
        const VaultModal m = c.make();
        SCOPED_TRACE(::testing::Message() << "variant " << m.index());
        EXPECT_EQ(dialog_title(m), c.title);
        EXPECT_EQ(uses_dialog_frame(m), c.dialog_frame);
        // "Importing..." stays open only while a job runs.
        if (std::holds_alternative<modal::Importing>(m))
            session_->import_job = ImportJob{
                std::make_shared<jobs::ImportRun>(jobs::ImportRun{
                    {std::make_shared<jobs::Channel<jobs::ImportMessage>>(), state::SESSION_GENERATION.load()}}),
                "/tmp/export.csv", "x", session_->key, ImportJob::Kind::Csv};
        open(c.make());
        const std::vector<std::string> windows = active_windows();
        if (c.title.empty()) {
            // An untitled alternative must open no top-level window, which leaves nothing for the
            // geometry checks below to measure.
            EXPECT_TRUE(windows.empty());
            continue;
        }
        // This has to be an ASSERT: the next line reads windows.front(), which needs a list that
        // is not empty.
        ASSERT_EQ(windows, std::vector<std::string>{std::string(c.title)});
        const ImGuiWindow* w = ImGui::FindWindowByName(windows.front().c_str());
        ASSERT_NE(w, nullptr);
        EXPECT_EQ((w->Flags & ImGuiWindowFlags_NoTitleBar) == 0, c.title_bar);
        EXPECT_NE(w->Flags & ImGuiWindowFlags_NoMove, 0);
        EXPECT_NE(w->Flags & ImGuiWindowFlags_NoResize, 0);
        EXPECT_NE(w->Flags & ImGuiWindowFlags_NoCollapse, 0);
        EXPECT_FALSE(w->HasCloseButton);
        // 320 and 300 are the middle of a 640 by 600 area. The tolerance covers positions cut to
        // whole pixels: a window 401 wide at x 119 has its middle at 319.5.
        EXPECT_NEAR(w->Pos.x + w->Size.x * 0.5F, 320.0F, 1.0F);
        EXPECT_NEAR(w->Pos.y + w->Size.y * 0.5F, 300.0F, 1.0F);
        // ImGui stores on the window the values it was begun with, so they can be read here
        // although the dialog's style is no longer in force.
        EXPECT_EQ(w->WindowPadding.x, c.dialog_frame ? 18.0F : ImGui::GetStyle().WindowPadding.x);
        EXPECT_EQ(w->WindowRounding, c.dialog_frame ? 12.0F : ImGui::GetStyle().WindowRounding);
        EXPECT_EQ(w->WindowBorderSize, c.dialog_frame ? 1.5F : ImGui::GetStyle().WindowBorderSize);
    }
}

// ImGui finds a window by its name, so equal titles lead to the same ImGuiWindow. The pointers can
// be compared across dialogs because ImGui keeps a window's record when it is no longer drawn.
TEST_F(Dialogs, DialogsSharingATitleShareOneWindow) {
    open(modal::ConfirmDeleteFolder{std::string(kMailId)});
    const ImGuiWindow* folder = ImGui::FindWindowByName("Confirm Delete");
    open(modal::ConfirmDeleteEntry{std::string(kInboxId)});
    EXPECT_EQ(ImGui::FindWindowByName("Confirm Delete"), folder);
    // The shared window must show the second dialog's question, not what the first one left.
    EXPECT_TRUE(gui_.shows(kDeleteEntryQuestion));
    open(modal::MoveFolder{std::string(kMailId)});
    const ImGuiWindow* move = ImGui::FindWindowByName("Select Destination");
    open(modal::MoveEntry{std::string(kInboxId)});
    EXPECT_EQ(ImGui::FindWindowByName("Select Destination"), move);
}

TEST_F(Dialogs, EscapeClosesEveryWindowedDialogButTheCloudDecisions) {
    for (const WindowCase& c : kWindowCases) {
        open(c.make());
        const std::size_t before = dialog();
        SCOPED_TRACE(::testing::Message() << "variant " << before);
        press(ImGuiKey_Escape);
        // Index 0 is None. A row that Escape does not close keeps its index, and for the None row
        // that is 0 as well.
        EXPECT_EQ(dialog(), c.escape_closes ? 0U : before);
        // The dialog closes after its window was drawn, so the window still counts as active until
        // another frame has run.
        gui_.frame(body());
        if (c.escape_closes) {
            EXPECT_TRUE(active_windows().empty());
        }
    }
    // sample_vault gives the same serial number on each call, so equal numbers show that closing
    // the dialogs made no revision.
    EXPECT_EQ(vault().serial_number, test::sample_vault().serial_number);
}

TEST_F(Dialogs, EscapeInTheNameFieldClosesWithoutCreating) {
    open(modal::NewFolder{"root"});
    type_name("Work");
    // ImGui's text field uses Escape itself to give up an edit; the same press must close the
    // dialog too.
    press(ImGuiKey_Escape);
    EXPECT_EQ(dialog(), 0U);
    // The sample's root holds just Mail, so a count of 1 means that "Work" was not created.
    EXPECT_EQ(vault().root.subfolders.size(), 1U);
}

// ---------------------------------------------------------------------------------------------
// New Folder and Rename Folder

TEST_F(Dialogs, NameFieldTakesTheFocusForTheFirstFiveFrames) {
    session_->modal = modal::NewFolder{"root"};
    focus_frames_ = 0;
    // Seven frames against a limit of five: a counter that did not stop would read 7.
    gui_.frames(7, body());
    EXPECT_EQ(focus_frames_, 5);
    EXPECT_TRUE(gui_.shows("Name: "));
    const auto field = gui_.find(kNameFieldLabel);
    ASSERT_TRUE(field.has_value());
    EXPECT_EQ(field->kind, gui::ItemKind::TextField);
    // Typing needs no click: the field already holds the focus.
    type_name("Work");
    EXPECT_EQ(session_->form.title.view(), "Work");
}

TEST_F(Dialogs, NewFolderCreatesTheNameAsTypedByButtonOrEnter) {
    struct Case {
        std::string_view name;
        bool by_enter;
    };
    // The name is neither trimmed nor refused for being blank: three spaces make a folder with
    // that name, and " Bank " keeps both its spaces.
    for (const Case c : {Case{"Work", false}, Case{"Work", true}, Case{"   ", false}, Case{" Bank ", true}}) {
        SCOPED_TRACE(::testing::Message() << "\"" << c.name << "\" enter " << c.by_enter);
        // Each row needs a Mail without subfolders, or the count of 1 below would fail from the
        // second row on.
        fresh_session();
        const std::uint64_t serial = vault().serial_number;
        open(modal::NewFolder{std::string(kMailId)});
        type_name(c.name);
        if (c.by_enter) {
            press(ImGuiKey_Enter);
        } else {
            gui_.click("Create", body());
        }
        EXPECT_EQ(dialog(), 0U);
        const tv::Folder* mail = vault().root.find_folder(kMailId);
        ASSERT_NE(mail, nullptr);
        ASSERT_EQ(mail->subfolders.size(), 1U);
        EXPECT_EQ(mail->subfolders[0].name.view(), c.name);
        // A rise of exactly one also rules out that the same key press or click created the folder
        // twice.
        EXPECT_EQ(vault().serial_number, serial + 1);
        EXPECT_FALSE(toast().has_value());
    }
}

TEST_F(Dialogs, EmptyNameSubmitsNothingAndTheDialogStaysOpen) {
    for (const bool rename : {false, true}) {
        SCOPED_TRACE(rename ? "rename" : "new");
        // A rename of a folder that vanished starts empty, as the frame leaves it.
        open(rename ? VaultModal(modal::RenameFolder{"gone"}) : VaultModal(modal::NewFolder{"root"}));
        ASSERT_TRUE(session_->form.title.empty());
        const std::uint64_t serial = vault().serial_number;
        press(ImGuiKey_Enter);
        gui_.click(rename ? "Save" : "Create", body());
        // 4 is RenameFolder and 1 is NewFolder: neither Enter nor the button closed the dialog.
        EXPECT_EQ(dialog(), rename ? 4U : 1U);
        EXPECT_EQ(vault().serial_number, serial);
        gui_.click("Cancel", body());
        EXPECT_EQ(dialog(), 0U);
        EXPECT_EQ(vault().serial_number, serial);
    }
}

TEST_F(Dialogs, FolderNameRefusalsBecomeTheToastAndCloseTheDialog) {
    struct Case {
        std::string_view what;
        std::function<VaultModal()> make;
        std::string_view button;
        std::string expected;
    };
    const std::vector<std::string> deep = chain("root", 16);
    // These rows use std::function because the second one captures `deep`, which a plain function
    // pointer cannot do. Its parent lies at depth 16, so a child would be at 17.
    const Case cases[] = {
        {"parent gone", [] { return VaultModal(modal::NewFolder{"gone"}); }, "Create", "Folder not found: gone"},
        {"parent at depth 16", [&] { return VaultModal(modal::NewFolder{deep.back()}); }, "Create",
         "Maximum folder nesting depth (16) exceeded"},
        {"renamed folder gone", [] { return VaultModal(modal::RenameFolder{"gone"}); }, "Save",
         "Folder not found: gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared so that a toast from the row before cannot pass for this row's refusal.
        session_->toast.reset();
        const std::uint64_t serial = vault().serial_number;
        open(c.make());
        // A name is needed here: an empty one would submit nothing, and the refusal of the tree
        // would not be reached.
        type_name("New");
        gui_.click(c.button, body());
        EXPECT_EQ(dialog(), 0U);
        EXPECT_EQ(toast(), c.expected);
        EXPECT_EQ(vault().serial_number, serial);
    }
    EXPECT_TRUE(vault().root.find_folder(deep.back())->subfolders.empty());
}

TEST_F(Dialogs, RenameStartsFromTheNameAndSavesByButtonOrEnter) {
    struct Case {
        std::string_view id;
        std::string_view typed;  // appended to the current name
        bool by_enter;
        std::string_view expected;
    };
    // open() has already put the current name into the field, so " 2" gives "Mail 2" and "s" gives
    // "Roots". The last row shows that the root can be renamed, although it can be neither deleted
    // nor moved.
    for (const Case c :
         {Case{kMailId, " 2", false, "Mail 2"}, Case{kMailId, "", true, "Mail"}, Case{"root", "s", false, "Roots"}}) {
        SCOPED_TRACE(::testing::Message() << c.id << " enter " << c.by_enter);
        fresh_session();
        const std::uint64_t serial = vault().serial_number;
        open(modal::RenameFolder{std::string(c.id)});
        EXPECT_TRUE(gui_.shows("New Name: "));
        if (!c.typed.empty()) {
            // The focused field selects nothing: End puts the cursor after the current name.
            press(ImGuiKey_End);
            type_name(c.typed);
        }
        if (c.by_enter) {
            press(ImGuiKey_Enter);
        } else {
            gui_.click("Save", body());
        }
        EXPECT_EQ(dialog(), 0U);
        EXPECT_EQ(vault().root.find_folder(c.id)->name.view(), c.expected);
        // The same name is a rename too: the revision still rises.
        EXPECT_EQ(vault().serial_number, serial + 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Confirm Delete

TEST_F(Dialogs, DeleteFolderRemovesItAndRefusalsCloseSilently) {
    struct Case {
        std::string_view what;
        std::string root_id;
        std::string target;
        bool removed;
    };
    const Case cases[] = {
        {"a folder", "root", std::string(kMailId), true},
        {"a folder that vanished", "root", "gone", false},
        {"the root", "root", "root", false},
        {"a root with its own id", "root-7f3a", "root-7f3a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_session();
        // Set before the dialog opens. With the id "root-7f3a" the refusal must come from
        // comparing with the root's actual id, as a check for the text "root" would miss it.
        vault().root.id = c.root_id;
        const std::uint64_t serial = vault().serial_number;
        open(modal::ConfirmDeleteFolder{c.target});
        EXPECT_TRUE(gui_.shows("Are you sure you want to delete this folder?"));
        gui_.click("Delete", body());
        EXPECT_EQ(dialog(), 0U);
        EXPECT_FALSE(toast().has_value());
        EXPECT_EQ(vault().root.find_folder(kMailId) == nullptr, c.removed);
        // A refused delete leaves the revision alone; a delete that removed the folder raises it
        // by one.
        EXPECT_EQ(vault().serial_number, serial + (c.removed ? 1 : 0));
        EXPECT_EQ(vault().root.id.view(), c.root_id);
    }
}

TEST_F(Dialogs, CancelAndEnterLeaveTheConfirmationAndPickerAlone) {
    VaultModal (*const makes[])() = {
        [] { return VaultModal(modal::ConfirmDeleteFolder{std::string(kMailId)}); },
        [] { return VaultModal(modal::ConfirmDeleteEntry{std::string(kInboxId)}); },
        [] { return VaultModal(modal::MoveFolder{std::string(kMailId)}); },
        [] { return VaultModal(modal::MoveEntry{std::string(kInboxId)}); },
    };
    const std::uint64_t serial = vault().serial_number;
    for (const auto make : makes) {
        open(make());
        const std::size_t kind = dialog();
        SCOPED_TRACE(kind);
        // Enter must neither confirm a delete nor pick a destination. The frame after it gives a
        // late change the chance to show.
        press(ImGuiKey_Enter);
        gui_.frame(body());
        EXPECT_EQ(dialog(), kind);
        gui_.click("Cancel", body());
        EXPECT_EQ(dialog(), 0U);
    }
    EXPECT_EQ(vault().serial_number, serial);
}

TEST_F(Dialogs, DeleteEntryEndsTheRevealAndClearsOnlyItsOwnSelection) {
    struct Case {
        std::string_view what;
        std::optional<std::string_view> selected;
        // Whether a selection is left afterwards, so it is false too when nothing was selected to
        // begin with.
        bool selection_kept;
    };
    const Case cases[] = {
        {"the selected entry", kInboxId, false},
        {"another entry than the selected one", "0c1d2e3f-aaaa-4bbb-8ccc-dddddddddddd", true},
        {"nothing selected", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_session();
        if (c.selected) selected_ = SecretString(c.selected->data(), c.selected->size());
        // In each row the revealed password belongs to the entry being deleted, whatever is
        // selected, so reveal and selection are checked apart.
        revealed_ = RevealedPassword{SecretString(kInboxId.data(), kInboxId.size()), state::now()};
        open(modal::ConfirmDeleteEntry{std::string(kInboxId)});
        EXPECT_TRUE(gui_.shows("Are you sure you want to delete this password entry?"));
        gui_.click("Delete", body());
        EXPECT_EQ(dialog(), 0U);
        EXPECT_EQ(vault().root.find_entry(kInboxId), nullptr);
        EXPECT_FALSE(revealed_.has_value());
        EXPECT_EQ(selected_.has_value(), c.selection_kept);
    }
}

TEST_F(Dialogs, DeletingAVanishedEntryStillEndsTheRevealWithoutAWord) {
    // The reveal is for the inbox entry, which stays in the vault. It must end all the same:
    // confirming a delete drops the reveal whichever id was asked for and whether or not it was
    // found.
    revealed_ = RevealedPassword{SecretString(kInboxId.data(), kInboxId.size()), state::now()};
    const std::uint64_t serial = vault().serial_number;
    open(modal::ConfirmDeleteEntry{"gone"});
    gui_.click("Delete", body());
    EXPECT_EQ(dialog(), 0U);
    EXPECT_FALSE(toast().has_value());
    EXPECT_FALSE(revealed_.has_value());
    EXPECT_EQ(vault().serial_number, serial);
}

// ---------------------------------------------------------------------------------------------
// Select Destination

TEST_F(Dialogs, FolderDestinationsLeaveOutTheMovedSubtreeAndOfferItsParent) {
    const std::vector<std::string> inner = chain(kMailId, 2);  // Mail > Level 1 > Level 2
    // The id is copied into a string of its own within this statement, because the result of
    // add_folder is a temporary that ends with it.
    const std::string work(vault().add_folder("root", "Work")->view());
    open(modal::MoveFolder{inner[0]});
    EXPECT_TRUE(gui_.shows("Select a destination folder:"));
    EXPECT_TRUE(gui_.shows(arrow("root")));
    EXPECT_TRUE(gui_.shows("Root"));
    EXPECT_TRUE(gui_.shows(arrow(kMailId)));  // the current parent
    EXPECT_TRUE(gui_.shows(arrow(work)));
    // A folder cannot go into itself or below itself, so Level 1 and Level 2 are both missing from
    // the list.
    EXPECT_FALSE(gui_.shows(arrow(inner[0])));
    EXPECT_FALSE(gui_.shows(arrow(inner[1])));
    EXPECT_FALSE(gui_.shows("Level 2"));

    const std::uint64_t serial = vault().serial_number;
    gui_.click(arrow(work), body());
    EXPECT_EQ(dialog(), 0U);
    EXPECT_FALSE(toast().has_value());
    // The search starts at Work and not at the root, so it proves where the folder went and not
    // merely that it still exists.
    const tv::Folder* moved = vault().root.find_folder(work)->find_folder(inner[0]);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->subfolders.size(), 1U);
    EXPECT_EQ(vault().serial_number, serial + 1);
}

// Under the root, Mail is at depth 1 and its deepest folder at 1 + 15 = 16, which just fits. Under
// Level 1 the same folder would reach 17, so even the shallowest of the others is left out.
TEST_F(Dialogs, AFolderWithFifteenLevelsBelowItFitsOnlyUnderTheRoot) {
    const std::vector<std::string> deep = chain("root", 16);  // Root > Level 1 > ... > Level 16
    const std::vector<std::string> below_mail = chain(kMailId, 15);
    ASSERT_EQ(vault().root.find_folder(kMailId)->max_depth(), 15U);
    open(modal::MoveFolder{std::string(kMailId)});
    EXPECT_TRUE(gui_.shows(arrow("root")));
    for (const std::string& id : deep) EXPECT_FALSE(gui_.shows(arrow(id)));
    for (const std::string& id : below_mail) EXPECT_FALSE(gui_.shows(arrow(id)));
}

TEST_F(Dialogs, ALeafFolderGoesIntoAnyFolderDownToDepthFifteen) {
    const std::vector<std::string> deep = chain("root", 16);  // Mail stays a leaf at depth 1
    open(modal::MoveFolder{std::string(kMailId)});
    for (std::size_t depth = 1; depth <= 16; ++depth) {
        SCOPED_TRACE(depth);
        // A leaf put into a folder at depth d lands at d + 1, so 15 is the last that fits. The
        // loop runs before any scrolling, so shows() has to count the rows below the fold as well.
        EXPECT_EQ(gui_.shows(arrow(deep[depth - 1])), depth <= 15);
    }
    // The list is taller than its 300 points by now: the deepest rows lie below its fold.
    scroll_list_down();
    gui_.click(arrow(deep[14]), body());
    EXPECT_EQ(dialog(), 0U);
    EXPECT_FALSE(toast().has_value());
    EXPECT_EQ(vault().root.depth_of(kMailId), std::optional<std::size_t>(16));
}

TEST_F(Dialogs, TheRootIsNeverOfferedAsAFolderToMove) {
    for (const std::string_view root_id : {"root", "root-7f3a"}) {
        SCOPED_TRACE(root_id);
        vault().root.id = root_id;
        open(modal::MoveFolder{std::string(root_id)});
        EXPECT_TRUE(gui_.shows("Select a destination folder:"));
        EXPECT_FALSE(gui_.shows(arrow(root_id)));
        // Everything lies in the root's own subtree, so no destination is left and the dialog
        // shows its prompt without rows.
        EXPECT_FALSE(gui_.shows(arrow(kMailId)));
    }
}

TEST_F(Dialogs, MovingAVanishedItemShowsEveryFolderAndToastsTheRefusal) {
    struct Case {
        VaultModal (*make)();
        std::string expected;
    };
    const Case cases[] = {
        {[] { return VaultModal(modal::MoveFolder{"gone"}); }, "Folder not found: gone"},
        {[] { return VaultModal(modal::MoveEntry{"gone"}); }, "Entry not found: gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        session_->toast.reset();
        const std::uint64_t serial = vault().serial_number;
        open(c.make());
        // An id that is not found excludes no subtree, so the list is complete; the refusal comes
        // only when the move is applied.
        EXPECT_TRUE(gui_.shows(arrow("root")));
        EXPECT_TRUE(gui_.shows(arrow(kMailId)));
        gui_.click(arrow(kMailId), body());
        EXPECT_EQ(dialog(), 0U);
        EXPECT_EQ(toast(), c.expected);
        EXPECT_EQ(vault().serial_number, serial);
    }
}

TEST_F(Dialogs, EntryDestinationsOfferEveryFolderAndItsOwnMovesItLast) {
    // This fills the tree down to depth 16. An entry adds no level, so even the deepest folder is
    // a valid destination.
    const std::vector<std::string> deep = chain(kMailId, 15);
    tv::Folder& mail = *vault().root.find_folder_mut(kMailId);
    tv::PasswordEntry later;
    later.id = "5d5d5d5d-1111-4222-8333-444444444444";
    later.title = "Archive";
    // Pushed straight into the vector, behind the inbox entry. The move to its own folder must
    // then turn inbox, later into later, inbox.
    mail.entries.push_back(later);

    open(modal::MoveEntry{std::string(kInboxId)});
    EXPECT_TRUE(gui_.shows(arrow("root")));
    EXPECT_TRUE(gui_.shows(arrow(kMailId)));
    for (const std::string& id : deep) EXPECT_TRUE(gui_.shows(arrow(id)));

    const std::uint64_t serial = vault().serial_number;
    gui_.click(arrow(kMailId), body());
    EXPECT_EQ(dialog(), 0U);
    // Looked up again after the move instead of going on with `mail`, so the check reads the tree
    // as it is now.
    const tv::Folder& after = *vault().root.find_folder(kMailId);
    ASSERT_EQ(after.entries.size(), 2U);
    EXPECT_EQ(after.entries[0].id, later.id);
    EXPECT_EQ(after.entries[1].id, kInboxId);
    EXPECT_EQ(vault().serial_number, serial + 1);

    open(modal::MoveEntry{std::string(kInboxId)});
    gui_.click(arrow("root"), body());
    // The root held no entries before, so a count of 1 is the moved entry alone. This second move
    // starts from the order the first one left.
    EXPECT_EQ(vault().root.entries.size(), 1U);
    EXPECT_EQ(vault().root.entries[0].id, kInboxId);
}

}  // namespace
}  // namespace tarnwick::views::vault
