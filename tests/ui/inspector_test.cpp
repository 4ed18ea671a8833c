// The entry inspector and the entry form in headless frames: what the details show, peek and its
// countdown, the copy and launch actions, the requests of the footer, the placeholder, and the
// form's fields, limits, validity, submit and cancel.
#include "views/vault/inspector.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "browser.h"
#include "clipboard.h"
#include "gui/charmap.h"
#include "gui/kit.h"
#include "gui/repaint.h"
#include "state/clock.h"
#include "support/gui_harness.h"
#include "support/local_env.h"
#include "support/vault_files.h"
#include "views/vault/entry_form.h"
#include "views/vault/tree.h"

namespace tarnwick::views::vault {
namespace {

using namespace std::chrono_literals;
namespace tv = tarnwick::vault;
namespace fs = std::filesystem;

// add() seals this password into every entry it makes, so the tests can expect it back whichever
// entry they decrypt.
constexpr std::string_view kPassword = "hunter2-Pa55";
// Twelve U+2022 bullets of three UTF-8 bytes each, the label drawn in place of a hidden password.
constexpr std::string_view kBullets =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// Runs the inspector panel alone, without the application around it. The members below play the
// part of the vault screen's state: view() hands them to the drawing, the drawing returns an
// action, and apply_inspector_action() writes the outcome back into them, where the tests look.
class InspectorTest : public test::LocalEnvTest {
  protected:
    void SetUp() override {
        LocalEnvTest::SetUp();
        // The clock, the gui state and the clipboard are shared by all tests in the process, so
        // each test starts by resetting them.
        state::testing::reset_clock();
        gui::testing::reset();
        clipboard::testing::reset();
        // High enough for the details and the form to fit, so that clicks need no scrolling.
        ImGui::GetIO().DisplaySize = ImVec2(800, 1100);
        // Launch now records its command line in launched_ and starts no browser.
        browser::testing::set_launcher([this](const std::vector<std::string>& argv) { launched_.push_back(argv); });
        vault_ = tv::Vault::create(test::kSaltText, std::nullopt);
        // The ids are copied into strings, since view() only borrows the text. The tree is then A
        // under the root, B inside A, and Mail inside B.
        folder_a_ = std::string(vault_.add_folder("root", "A")->view());
        folder_b_ = std::string(vault_.add_folder(folder_a_, "B")->view());
        mail_ = add(folder_b_, "Mail", "me@example.org", "example.com/login", "first line");
    }
    void TearDown() override {
        // The launcher set in SetUp captures this fixture, so it must be gone before the fixture
        // is.
        browser::testing::set_launcher({});
        state::testing::reset_clock();
        LocalEnvTest::TearDown();
    }

    std::string add(std::string_view folder, std::string_view title, std::string_view user,
                    std::optional<std::string_view> url = std::nullopt,
                    std::optional<std::string_view> notes = std::nullopt) {
        // The result is dereferenced unchecked, so the folder must exist; the root goes by the id
        // "root".
        return *vault_.add_entry(folder, title, user, test::as_bytes(kPassword), url, notes, *key_);
    }
    // The reference points into the vault's tree. Take it afresh after folders or entries were
    // added or the tree was replaced, as their storage may have moved. The id must exist.
    tv::PasswordEntry& entry(const std::string& id) { return *vault_.root.find_entry_mut(id); }
    void select(const std::string& id) { selected_ = secret_string(id); }

    InspectorView view() const {
        return InspectorView{modal_, vault_, key_, search_, selected_, revealed_, read_only_, kWidth};
    }
    // As the vault screen calls it: once a frame in a scroll area, its action applied after
    // drawing to fresh request slots.
    std::function<void()> body() {
        return [this] {
            // Every frame starts with empty requests, so a test has to read copied() or requests_
            // right after the click; one more frame and they are gone.
            requests_ = ModalRequests{};
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
            ImGui::BeginDisabled(disabled_);
            InspectorAction action = draw_inspector_panel(view(), EntryFormState{form_, focus_frames_, generator_});
            // Has to be fetched between Begin and End, while the panel is the current window. The
            // action needs it to scroll the panel, as AfterSubmitThePanelShowsTheDetailsFromTheTop
            // checks.
            ImGuiWindow* panel = ImGui::GetCurrentWindow();
            ImGui::EndDisabled();
            ImGui::End();
            PanelTarget target{vault_, key_, modal_, form_, selected_, revealed_, cache_, requests_, panel};
            // Runs after End because an action can change or replace the very entry the panel was
            // drawing.
            apply_inspector_action(std::move(action), target);
        };
    }
    void frame() { gui_.frame(body()); }
    void click(std::string_view label) { gui_.click(label, body()); }
    void type(std::string_view text) { gui_.type(text, body()); }
    bool shows(std::string_view label) const { return gui_.shows(label); }
    // For labels whose end depends on the time, such as the modification date; it looks through
    // all items recorded in the last frame.
    static bool shows_prefix(std::string_view prefix) {
        for (const gui::ItemRecord& r : gui::frame_items())
            if (r.label.starts_with(prefix)) return true;
        return false;
    }
    // An empty string means that the last frame asked for no message.
    std::string copied() const { return requests_.copied.has_value() ? requests_.copied->text : ""; }

    ImGuiID field_id(std::string_view label) const {
        const ImGuiWindow* panel = ImGui::FindWindowByName("panel");
        // ImGui forms an item's id by hashing its label with the window's id as the seed. This
        // repeats that for fields placed directly in the panel; a field under a pushed id or in a
        // child window would get another one. The panel must have been drawn once, or there is no
        // window to find.
        return ImHashStr(label.data(), label.size(), panel->ID);
    }
    ImGuiID active_id() const { return GImGui->ActiveId; }

    static constexpr float kWidth = 400;
    test::GuiHarness gui_;
    hardening::SharedKey key_ = test::random_key();
    tv::Vault vault_;
    std::string folder_a_, folder_b_, mail_;
    VaultModal modal_;
    SecretString search_;
    std::optional<SecretString> selected_;
    std::optional<RevealedPassword> revealed_;
    bool read_only_ = false;
    bool disabled_ = false;
    ModalRequests requests_;
    TreeCache cache_;
    EntryFormBuffers form_;
    // Counts the first frames of an open form, in which the title field claims the focus, and
    // stops at 5. A test that reopens the form sets it back to 0 to get that behaviour again.
    std::uint8_t focus_frames_ = 0;
    PasswordGeneratorState generator_;
    std::vector<std::vector<std::string>> launched_;
};

// --- Details -----------------------------------------------------------------------------------

TEST_F(InspectorTest, DetailsShowTheCardsAndActionsTheEntryHas) {
    struct Case {
        const char* name;
        std::string id;
        bool user;
        bool url;
        bool notes;
    };
    const std::string bare = add(folder_a_, "Bare", "");
    // Notes that exist but are empty must look like no notes at all, hence the explicit empty
    // string.
    const std::string empty_notes = add("root", "Empty notes", "u", std::nullopt, "");
    // Zero means that no time is known, and then the whole Last Modified line is left out.
    entry(bare).last_modified = 0;
    const Case cases[] = {
        {"all fields", mail_, true, true, true},
        {"user name, empty notes, no URL", empty_notes, true, false, false},
        {"nothing but a title", bare, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        select(c.id);
        frame();
        EXPECT_TRUE(shows("insp_title"));
        EXPECT_TRUE(shows("folder_path_chip"));
        EXPECT_TRUE(shows("Copy Password"));
        EXPECT_EQ(shows("Copy User"), c.user);
        EXPECT_EQ(shows("Launch"), c.url);
        // Without a URL the entire WEBSITE card is missing, while the cards for the user name and
        // the notes stay and say "None" or "No notes".
        EXPECT_EQ(shows("WEBSITE"), c.url);
        EXPECT_EQ(shows("insp_url_launch"), c.url);
        EXPECT_EQ(shows("None"), !c.user);
        EXPECT_EQ(shows("insp_user"), c.user);
        EXPECT_EQ(shows("No notes"), !c.notes);
        EXPECT_EQ(shows("insp_notes"), c.notes);
        EXPECT_TRUE(shows("USERNAME"));
        EXPECT_TRUE(shows("PASSWORD"));
        EXPECT_TRUE(shows("NOTES"));
        EXPECT_TRUE(shows(kBullets));
        EXPECT_EQ(shows_prefix("Last Modified: "), entry(c.id).last_modified != 0);
        if (entry(c.id).last_modified != 0) {
            EXPECT_TRUE(shows(last_modified_text(entry(c.id).last_modified)));
        }
        for (const char* footer : {"Edit", "Move", "Delete"}) EXPECT_TRUE(shows(footer)) << footer;
    }
}

TEST_F(InspectorTest, ReadOnlyVaultHasNoFooterButStillCopiesAndPeeks) {
    read_only_ = true;
    select(mail_);
    frame();
    for (const char* footer : {"Edit", "Move", "Delete"}) EXPECT_FALSE(shows(footer)) << footer;
    // Copying and peeking do not alter the vault, so they stay available when it cannot be
    // written.
    click("Copy User");
    EXPECT_EQ(copied(), "Copied username for \"Mail\"");
    click("Peek");
    EXPECT_TRUE(revealed_.has_value());
}

TEST_F(InspectorTest, PlaceholderSaysWhyNothingIsShown) {
    const std::string create_hint = "Use Vault -> New Password (or right-click a folder) to create your first entry.";
    const std::string click_hint =
        "Click an entry in the left tree to inspect it, or double-click to copy its password.";
    struct Case {
        const char* name;
        bool empty_vault;
        bool read_only;
        const char* search;
        std::optional<std::string> selected;
        std::string title;
        std::string hint;
    };
    // The title depends on whether the vault is empty, then on whether a search is hiding things.
    // The hint to create an entry appears only for an empty vault that can be written; on
    // read-only media it would ask for the impossible, so the general hint takes its place.
    const Case cases[] = {
        {"new vault", true, false, "", std::nullopt, "Your vault has no entries yet", create_hint},
        {"new vault on read-only media", true, true, "", std::nullopt, "Your vault has no entries yet", click_hint},
        {"nothing selected", false, false, "", std::nullopt, "Select an entry to view details", click_hint},
        {"selection gone", false, false, "", std::string("no-such-id"), "Select an entry to view details", click_hint},
        {"search hides the selection", false, false, "bank", mail_, "No matching entry selected", click_hint},
    };
    // Both trees are copied up front, because each case puts one of them into the vault.
    const tv::Folder full = vault_.root;
    const tv::Folder empty = tv::Vault::create(test::kSaltText, std::nullopt).root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vault_.root = c.empty_vault ? empty : full;
        read_only_ = c.read_only;
        search_ = secret_string(c.search);
        selected_.reset();
        if (c.selected) select(*c.selected);
        // Set anew for every case, as each frame with a placeholder is expected to clear it.
        revealed_ = RevealedPassword{secret_string(mail_), state::now()};
        frame();
        EXPECT_TRUE(shows(c.title));
        EXPECT_TRUE(shows(c.hint));
        EXPECT_FALSE(shows("Copy Password"));
        EXPECT_FALSE(revealed_.has_value());  // the placeholder ends any reveal
    }
}

TEST_F(InspectorTest, SearchMatchingTheEntryKeepsItShown) {
    select(mail_);
    // One query for each searched field: the title, the user name (the only one with
    // "example.org"), the URL and the notes. Three of them also differ in case from the stored
    // text.
    for (const char* query : {"MAIL", "Example.ORG", "login", "FIRST"}) {
        SCOPED_TRACE(query);
        search_ = secret_string(query);
        frame();
        EXPECT_TRUE(shows("Copy Password"));
    }
    const tv::PasswordEntry& e = entry(add("root", "\xC3\x84pfel", "x"));  // Äpfel
    // Case is ignored beyond ASCII too: the capital and the small letter differ in their second
    // UTF-8 byte, so a bytewise comparison of ASCII letters alone would miss the match.
    EXPECT_TRUE(entry_matches_query(e, "\xC3\xA4PF"));                     // äPF
    EXPECT_FALSE(entry_matches_query(e, "birne"));
}

TEST_F(InspectorTest, PeekCountsDownAndHidesAtTenSeconds) {
    // With the clock frozen only advance_clock() moves the countdown, so slow frames cannot change
    // the seconds shown.
    state::testing::freeze_clock();
    select(mail_);
    frame();
    click("Peek");
    ASSERT_TRUE(revealed_.has_value());
    EXPECT_EQ(revealed_->entry_id.view(), mail_);
    frame();
    EXPECT_TRUE(shows("Auto-hiding in 10s"));
    EXPECT_TRUE(shows("insp_pass_revealed"));
    EXPECT_FALSE(shows(kBullets));
    EXPECT_TRUE(shows("Hide"));
    EXPECT_FALSE(shows("Peek"));

    state::testing::advance_clock(std::chrono::milliseconds(9500));
    frame();
    // After 9.5 of 10 seconds half a second is left, and it is rounded up, so the label never
    // reads 0s while the password is still visible.
    EXPECT_TRUE(shows("Auto-hiding in 1s"));
    // Now exactly 10 seconds have passed, and the limit itself already counts as over.
    state::testing::advance_clock(std::chrono::milliseconds(500));
    frame();
    EXPECT_TRUE(shows(kBullets));
    EXPECT_FALSE(shows("insp_pass_revealed"));
    EXPECT_FALSE(revealed_.has_value());
}

TEST_F(InspectorTest, RevealEndsWithHideAnotherEntryOrAHidingSearch) {
    const std::string other = add("root", "Other", "o");
    struct Case {
        const char* name;
        std::function<void()> end_it;
    };
    // Only the first case presses a button. In the others the reveal ends because a frame no
    // longer shows the entry it was made for.
    const Case cases[] = {
        {"hide", [&] { click("Hide"); }},
        {"another entry shown",
         [&] {
             select(other);
             frame();
         }},
        {"search hides it",
         [&] {
             search_ = secret_string("zzz");
             frame();
             EXPECT_TRUE(shows("No matching entry selected"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases before may have left a search or another selection, so both are put back
        // before Mail is revealed again.
        search_ = SecretString();
        select(mail_);
        frame();
        click("Peek");
        ASSERT_TRUE(revealed_.has_value());
        frame();
        c.end_it();
        EXPECT_FALSE(revealed_.has_value());
        search_ = SecretString();
        select(mail_);
        frame();
        EXPECT_TRUE(shows(kBullets));  // coming back shows it hidden
        EXPECT_FALSE(shows("insp_pass_revealed"));
    }
}

TEST_F(InspectorTest, CopyPasswordUsesTheClearingClipboard) {
    if (!test::kHelperClipboard) GTEST_SKIP() << test::kNoHelperClipboard;
    const fs::path store = install_fake_clipboard();
    select(mail_);
    frame();
    for (const char* button : {"Copy Password", "Copy##insp_pass_copy"}) {
        SCOPED_TRACE(button);
        // Emptied for each button, so the second cannot pass on the text the first one left.
        test::put_file(store, "");
        click(button);
        EXPECT_EQ(copied(), "Copied password for \"Mail\"");
        EXPECT_EQ(test::read_file(store), kPassword);
    }

    // A PATH that leads to a directory this test never creates, so no clipboard utility can be
    // found.
    env_.set("PATH", (root_ / "nothing").string());
    click("Copy Password");
    // The message must report the failure and not claim a copy that did not happen.
    EXPECT_EQ(copied(), "Clipboard copy failed: " + std::string(clipboard::kNoLinuxUtilityText));
}

TEST_F(InspectorTest, UndecryptablePasswordIsNeverCopiedAndPeeksAsUnableToDecrypt) {
    const fs::path store = install_fake_clipboard();
    // A known text in the clipboard shows that a failed copy neither replaces nor clears what the
    // user had there.
    test::put_file(store, "before");
    entry(mail_).encrypted_password_b64 = "bm33PGQui0VdhIHvTPFny1L=";  // base64, but no sealed blob
    select(mail_);
    frame();
    for (const char* button : {"Copy Password", "Copy##insp_pass_copy"}) {
        SCOPED_TRACE(button);
        click(button);
        // The failure text goes into the message only. Were it treated as the password, it would
        // end up in the clipboard and the check below would find it.
        EXPECT_EQ(copied(), "Unable to decrypt");
        EXPECT_EQ(test::read_file(store), "before");
    }
    click("Peek");
    frame();
    EXPECT_TRUE(shows("Unable to decrypt"));
    EXPECT_TRUE(shows("Auto-hiding in 10s"));  // the countdown still runs
}

TEST_F(InspectorTest, UserNameAndUrlGoToTheToolkitClipboard) {
    select(mail_);
    frame();
    struct Case {
        const char* button;
        const char* message;
        const char* text;
    };
    for (const Case& c : {Case{"Copy User", "Copied username for \"Mail\"", "me@example.org"},
                          Case{"Copy##insp_user_copy", "Copied username for \"Mail\"", "me@example.org"},
                          Case{"Copy##insp_url_copy", "Copied URL for \"Mail\"", "example.com/login"}}) {
        SCOPED_TRACE(c.button);
        // Emptied first, because two of the buttons copy the same user name. These values go
        // through ImGui's clipboard and not through the helper program used for passwords.
        ImGui::SetClipboardText("");
        click(c.button);
        EXPECT_EQ(copied(), c.message);
        EXPECT_STREQ(ImGui::GetClipboardText(), c.text);
    }
}

TEST_F(InspectorTest, LaunchOpensOnlyNormalisedWebAddresses) {
    struct Case {
        const char* url;
        std::optional<std::string> opened;
    };
    // An address without a scheme gets https, and an explicit http is kept. Another scheme, or
    // nothing but spaces, is refused with a message and starts no process.
    const Case cases[] = {
        {"example.com/login", "https://example.com/login"},
        {"http://example.com/x", "http://example.com/x"},
        {"ftp://example.com/file", std::nullopt},
        {"   ", std::nullopt},  // a URL of spaces still offers Launch
    };
    for (const Case& c : cases) {
        for (const char* button : {"Launch", "insp_url_launch"}) {
            SCOPED_TRACE(::testing::Message() << c.url << " via " << button);
            entry(mail_).url = tv::WipedText(c.url);
            launched_.clear();
            select(mail_);
            frame();
            click(button);
            if (c.opened) {
                ASSERT_EQ(launched_.size(), 1u);
                // The address is the last argument, whatever command stands before it.
                EXPECT_EQ(launched_[0].back(), *c.opened);
                EXPECT_EQ(copied(), "");
            } else {
                EXPECT_TRUE(launched_.empty());
                EXPECT_EQ(copied(), "Refused to open a non-http(s) URL");
            }
        }
    }
    // The tooltip needs the pointer to rest on the link. The entry still has the URL of spaces
    // from the last case, and the link is drawn for it all the same.
    gui_.move_mouse(gui_.find("insp_url_launch")->centre());
    gui_.frames(2, body());
    EXPECT_TRUE(shows("Launch URL in browser"));
}

TEST_F(InspectorTest, FooterAsksForEditMoveAndDeleteUnlessThePanelIsDisabled) {
    select(mail_);
    frame();
    click("Edit");
    // The panel only asks: the wish lands in requests_ and modal_ is left alone. Delete uses a
    // slot of its own instead of a modal. Since each frame clears the requests, the check after
    // Move cannot see what Edit left.
    ASSERT_TRUE(requests_.requested_modal.has_value());
    EXPECT_EQ(std::get<modal::EditEntry>(*requests_.requested_modal).entry_id, mail_);
    click("Move");
    ASSERT_TRUE(requests_.requested_modal.has_value());
    EXPECT_EQ(std::get<modal::MoveEntry>(*requests_.requested_modal).entry_id, mail_);
    click("Delete");
    EXPECT_EQ(requests_.delete_entry_id, mail_);

    disabled_ = true;
    // A disabled panel still draws its buttons, so the clicks do land on them and must have no
    // effect of any kind.
    for (const char* button : {"Edit", "Delete", "Peek", "Copy Password"}) {
        SCOPED_TRACE(button);
        click(button);
        EXPECT_FALSE(requests_.requested_modal.has_value());
        EXPECT_FALSE(requests_.delete_entry_id.has_value());
        EXPECT_FALSE(requests_.copied.has_value());
        EXPECT_FALSE(revealed_.has_value());
    }
}

TEST_F(InspectorTest, FolderPathsNameTheFoldersBelowTheRoot) {
    const std::string in_root = add("root", "Top", "");
    // The root is named only when it is the folder itself; the paths of folders below it leave it
    // out. An unknown id gives no path, which differs from the root's.
    EXPECT_EQ(folder_path_by_id(vault_.root, "root"), "Root");
    EXPECT_EQ(folder_path_by_id(vault_.root, folder_a_), "A");
    EXPECT_EQ(folder_path_by_id(vault_.root, folder_b_), "A / B");
    EXPECT_EQ(folder_path_by_id(vault_.root, "missing"), std::nullopt);
    EXPECT_EQ(entry_folder_path(vault_.root, in_root), "Root");
    EXPECT_EQ(entry_folder_path(vault_.root, mail_), "A / B");
    EXPECT_EQ(entry_folder_path(vault_.root, "missing"), std::nullopt);
    // A root with another id still counts as the root.
    vault_.root.id = "legacy-root";
    EXPECT_EQ(folder_path_by_id(vault_.root, "legacy-root"), "Root");
}

// --- The entry form ------------------------------------------------------------------------------

class EntryFormTest : public InspectorTest {
  protected:
    // The modal is what turns the panel from the details to the form, so the form appears with the
    // next frame.
    void open_new(std::string folder) { modal_ = modal::NewEntry{std::move(folder)}; }
    // As the vault screen prefills an edit.
    void open_edit(const std::string& id) {
        modal_ = modal::EditEntry{id};
        const tv::PasswordEntry& e = entry(id);
        form_.title.assign(e.title.view().data(), e.title.size());
        form_.username.assign(e.username.view().data(), e.username.size());
        const auto entry_key = vault_.entry_key(*key_);
        SecretString password = e.decrypt_password_or_empty(*entry_key);
        form_.password.assign(password.data(), password.size());
        // The confirmation is filled along with the password, so an edit that does not touch the
        // password can be saved at once.
        form_.confirm.assign(password.data(), password.size());
        // An entry without a URL or notes leaves those buffers as they are, so the form has to be
        // empty before this is called.
        if (e.url) form_.url.assign(e.url->view().data(), e.url->size());
        if (e.notes) form_.notes.assign(e.notes->view().data(), e.notes->size());
    }
    // The click gives the field the focus for the typing, which works only after the form's first
    // five frames; before that the title takes the focus back and would receive the text.
    void fill(std::string_view field, std::string_view text) {
        click(field);
        type(text);
    }
    bool submit_enabled(const char* label = "Add Password") {
        const auto item = gui_.find(label);
        // A button that was not drawn counts as not enabled.
        return item.has_value() && item->enabled;
    }
};

TEST_F(EntryFormTest, TitleHoldsTheFocusForFiveFramesAndEscapeCancelsAtOnce) {
    open_new("root");
    frame();
    click("##ef_user");  // within the first five frames: the title takes the focus back
    gui_.frames(3, body());
    // The counter stays at 5 once it gets there, and from then on a click on another field keeps
    // the focus, as the next click shows.
    EXPECT_EQ(focus_frames_, 5);
    EXPECT_EQ(active_id(), field_id("##dialog_focus_input"));
    click("##ef_user");
    EXPECT_EQ(active_id(), field_id("##ef_user"));

    form_.wipe();
    focus_frames_ = 0;
    modal_ = modal::NewEntry{"root"};
    // The key press comes with the form's very first frame, while the title is still claiming the
    // focus, and must cancel even then.
    gui_.press(ImGuiKey_Escape, body());
    EXPECT_TRUE(std::holds_alternative<modal::None>(modal_));
}

TEST_F(EntryFormTest, EnterMovesTheFocusDownTheFields) {
    open_new("root");
    // One frame more than the five in which the title holds the focus, so that Enter can move it
    // on.
    gui_.frames(6, body());
    const char* chain[] = {"##dialog_focus_input", "##ef_user", "##ef_pass",
                           "##ef_pass_confirm",    "##ef_url",  "##ef_notes"};
    EXPECT_EQ(active_id(), field_id(chain[0]));
    for (std::size_t i = 1; i < std::size(chain); ++i) {
        SCOPED_TRACE(chain[i]);
        gui_.press(ImGuiKey_Enter, body());
        // ImGui carries out a focus request in a following frame, so the new field is active only
        // after a moment.
        gui_.frames(2, body());
        EXPECT_EQ(active_id(), field_id(chain[i]));
    }
    gui_.press(ImGuiKey_Enter, body());  // a line break in the notes, never a submit
    EXPECT_EQ(form_.notes.view(), "\n");
    EXPECT_TRUE(std::holds_alternative<modal::NewEntry>(modal_));
}

TEST_F(EntryFormTest, SubmitWaitsForATitleAndTheSamePasswordTwice) {
    struct Case {
        const char* name;
        const char* title;
        const char* password;
        const char* confirm;
        bool valid;
        bool mismatch;
    };
    // An empty confirmation blocks the submit but is not yet called a mismatch; the warning waits
    // until something was entered there. Nothing is trimmed: a trailing space makes two passwords
    // differ, and a single space is enough for a title.
    const Case cases[] = {
        {"empty", "", "", "", false, false},
        {"no title", "", "pw", "pw", false, false},
        {"no confirmation yet", "T", "pw", "", false, false},
        {"trailing space", "T", "pw", "pw ", false, true},
        {"title of one space", " ", "pw", "pw", true, false},
    };
    open_new("root");
    focus_frames_ = 5;  // no field active: ImGui would write an active field's own text back
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        form_.title = secret_string(c.title);
        form_.password = secret_string(c.password);
        form_.confirm = secret_string(c.confirm);
        frame();
        EXPECT_EQ(submit_enabled(), c.valid);
        EXPECT_EQ(shows("Does not match"), c.mismatch);
        EXPECT_EQ(gui_.find("Very Weak").has_value(), *c.password != '\0');  // "pw" is very weak
    }
    EXPECT_TRUE(gui_.find("Generate")->enabled);  // whatever the form holds
}

TEST_F(EntryFormTest, StrengthBarShowsTheLevelOfThePassword) {
    open_new("root");
    struct Case {
        const char* password;
        const char* level;
    };
    for (const Case c : {Case{"password", "Very Weak"}, Case{"correcthorsebatterystaple", "Excellent"}}) {
        SCOPED_TRACE(c.password);
        form_.password = secret_string(c.password);
        frame();
        EXPECT_TRUE(shows(c.level));
    }
    // A score above the scale gets the top level, so an unexpected value cannot reach past the
    // last one.
    EXPECT_EQ(strength_level(9).label, "Excellent");
    EXPECT_EQ(strength_level(2).label, "Fair");
    EXPECT_FLOAT_EQ(strength_level(3).fraction, 0.78F);
}

TEST_F(EntryFormTest, WebsiteAndNotesAreCutAtACharacterBoundary) {
    const std::string euro = "\xE2\x82\xAC";
    struct Case {
        const char* name;
        const char* field;
        std::string typed;
        std::size_t kept;
    };
    // The website holds 256 bytes and the notes 4096. After 255 letters the three-byte euro sign
    // would end at byte 258, so a cut at 256 falls inside it and moves back to 255. After 254
    // letters it ends at byte 257, one too far, and the whole sign goes, leaving 254.
    const Case cases[] = {
        {"300 bytes into the website", "##ef_url", std::string(300, 'u'), 256},
        {"a character straddling byte 256", "##ef_url", std::string(255, 'u') + euro, 255},
        {"a character ending on byte 257", "##ef_url", std::string(254, 'u') + euro, 254},
        {"exactly 4096 bytes of notes", "##ef_notes", std::string(4096, 'n'), 4096},
        {"4097 bytes of notes", "##ef_notes", std::string(4097, 'n'), 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        form_.wipe();
        focus_frames_ = 0;
        open_new("root");
        gui_.frames(6, body());
        SecretString& value = std::string_view(c.field) == "##ef_url" ? form_.url : form_.notes;
        fill(c.field, c.typed);
        EXPECT_EQ(value.size(), c.kept);
        EXPECT_EQ(value.view(), std::string_view(c.typed).substr(0, c.kept));
        type("more");  // the field's own copy was cut too: typing on does not bring the rest back
        // Four more letters may fill what the cut left free but not pass the limit: 254 + 4 would
        // be 258 and stays at 256.
        EXPECT_EQ(value.size(),
                  std::min<std::size_t>(c.kept + 4, std::string_view(c.field) == "##ef_url" ? 256 : 4096));
        // Leaving the field makes ImGui give up its own editing copy, and this must not write an
        // overlong text back.
        click("##dialog_focus_input");
        frame();
        EXPECT_LE(value.size(), std::string_view(c.field) == "##ef_url" ? 256u : 4096u);
    }
    // A limit beyond the end gives the text's own length. In the next check the limit of 2 falls
    // inside the euro sign, so only the letter before it is kept.
    EXPECT_EQ(utf8_cut_point("ab", 5), 2u);
    EXPECT_EQ(utf8_cut_point("a" + euro, 2), 1u);
}

TEST_F(EntryFormTest, LongerStoredWebsiteAndNotesAreKeptWhole) {
    // 20 + 380 = 400 bytes, over the 256 that typing allows, and the notes are over their 4096.
    // For an edit the limit must grow to the stored length, or opening and saving an entry would
    // silently shorten it.
    const std::string long_url = "https://example.com/" + std::string(380, 'p');
    const std::string long_notes(5000, 'n');
    entry(mail_).url = tv::WipedText(long_url);
    entry(mail_).notes = tv::WipedText(long_notes);
    open_edit(mail_);
    gui_.frames(6, body());
    EXPECT_EQ(form_.url.view(), long_url);
    EXPECT_EQ(form_.notes.view(), long_notes);
    click("##ef_url");
    type("xyz");  // it may not grow past what it held
    EXPECT_EQ(form_.url.size(), long_url.size());
    click("Save Changes");
    EXPECT_EQ(entry(mail_).url->size(), long_url.size());
    EXPECT_EQ(entry(mail_).notes->view(), long_notes);
}

TEST_F(EntryFormTest, AddingCreatesTheEntryInItsFolderAndSelectsIt) {
    open_new(folder_b_);
    // Mail's password is shown beforehand, so the test can see that adding another entry ends the
    // reveal.
    revealed_ = RevealedPassword{secret_string(mail_), state::now()};
    disabled_ = false;
    gui_.frames(6, body());
    EXPECT_TRUE(shows("New Password"));
    fill("##dialog_focus_input", "Bank");
    fill("##ef_user", "alice");
    fill("##ef_pass", "s3cret!");
    fill("##ef_pass_confirm", "s3cret!");
    fill("##ef_url", "bank.example");
    click("Add Password");

    ASSERT_TRUE(std::holds_alternative<modal::None>(modal_));
    ASSERT_TRUE(selected_.has_value());
    const tv::PasswordEntry* added =
        vault_.root.find_folder(folder_b_)->entries.size() == 2 ? vault_.root.find_entry(selected_->view()) : nullptr;
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->title, "Bank");
    EXPECT_EQ(added->username, "alice");
    EXPECT_EQ(added->url, std::optional<tv::WipedText>("bank.example"));
    EXPECT_FALSE(added->notes.has_value());  // empty notes are left out
    EXPECT_EQ(added->decrypt_password_or_empty(*vault_.entry_key(*key_)).view(), "s3cret!");
    EXPECT_FALSE(revealed_.has_value());
}

TEST_F(EntryFormTest, AfterSubmitThePanelShowsTheDetailsFromTheTop) {
    open_new(folder_b_);
    disabled_ = false;
    gui_.frames(6, body());
    fill("##dialog_focus_input", "Bank");
    fill("##ef_pass", "s3cret!");
    fill("##ef_pass_confirm", "s3cret!");
    ImGui::GetIO().DisplaySize = ImVec2(640, 300);  // too low for the whole form
    ImGuiWindow* panel = ImGui::FindWindowByName("panel");
    ASSERT_NE(panel, nullptr);
    // The value is far beyond the content, and ImGui limits it to the lowest possible position.
    ImGui::SetScrollY(panel, 10000);  // down to the buttons, as the user scrolls
    gui_.frames(2, body());
    // Unless the panel really is scrolled at this point, finding it at the top afterwards would
    // prove nothing.
    ASSERT_GT(panel->Scroll.y, 0);
    click("Add Password");
    ASSERT_TRUE(std::holds_alternative<modal::None>(modal_));
    // A scroll position set for a window takes effect when that window is next drawn, hence the
    // extra frames.
    gui_.frames(2, body());
    EXPECT_EQ(panel->Scroll.y, 0);
    const auto chip = gui_.find("folder_path_chip");  // in the details' header row
    ASSERT_TRUE(chip.has_value());
    EXPECT_GE(chip->min.y, 0);
}

TEST_F(EntryFormTest, FailedSubmitKeepsTheFormAndSaysWhy) {
    struct Case {
        const char* name;
        bool create;
        const char* id;
        const char* message;
    };
    // Ids that were never in the vault behave like ones removed while the form was open.
    const Case cases[] = {
        {"folder removed meanwhile", true, "gone-folder", "Could not add entry: Folder not found: gone-folder"},
        {"entry removed meanwhile", false, "gone-entry", "Could not save entry: Entry not found: gone-entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.create) {
            modal_ = modal::NewEntry{c.id};
        } else {
            modal_ = modal::EditEntry{c.id};
        }
        form_.title = secret_string("T");
        form_.password = secret_string("pw");
        form_.confirm = secret_string("pw");
        gui_.frames(6, body());  // past the frames in which the title takes the focus back
        click(c.create ? "Add Password" : "Save Changes");
        EXPECT_EQ(copied(), c.message);
        // The numbers are the positions of NewEntry and EditEntry in the VaultModal variant and
        // must follow if its alternatives are reordered.
        EXPECT_EQ(modal_.index(), c.create ? 2u : 3u);
        // What was typed is still there after the failure, so the user can try again.
        EXPECT_EQ(form_.title.view(), "T");
        EXPECT_FALSE(selected_.has_value());
    }
}

TEST_F(EntryFormTest, SavingResealsThePasswordAndClearingTheWebsiteRemovesIt) {
    // The vault takes its timestamps from a clock of its own, apart from the one behind the
    // countdown. The fixed value is expected back as last_modified below.
    tv::testing::set_clock([] { return std::int64_t{1800000000}; });
    const std::string sealed_before = entry(mail_).encrypted_password_b64;
    open_edit(mail_);
    gui_.frames(6, body());
    EXPECT_TRUE(shows("Edit Password"));
    EXPECT_TRUE(shows(last_modified_text(entry(mail_).last_modified)));
    // The title has the focus by now, so ImGui holds no copy of the website that it could write
    // back over the cleared buffer.
    form_.url.clear();
    click("Save Changes");
    // Put back before the first check, so the fixed time cannot outlast the save it was meant for.
    tv::testing::reset_clock();

    EXPECT_TRUE(std::holds_alternative<modal::None>(modal_));
    EXPECT_EQ(selected_->view(), mail_);
    const tv::PasswordEntry& saved = entry(mail_);
    EXPECT_FALSE(saved.url.has_value());
    EXPECT_EQ(saved.notes, std::optional<tv::WipedText>("first line"));
    // The password is unchanged, yet saving seals it again, and the sealed text differs each time.
    EXPECT_NE(saved.encrypted_password_b64, sealed_before);
    EXPECT_EQ(saved.decrypt_password_or_empty(*vault_.entry_key(*key_)).view(), kPassword);
    EXPECT_EQ(saved.last_modified, 1800000000u);
}

TEST_F(EntryFormTest, CancelClosesTheFormAndLeavesTheVault) {
    open_edit(mail_);
    const std::uint64_t serial = vault_.serial_number;
    gui_.frames(6, body());
    click("Cancel");
    EXPECT_TRUE(std::holds_alternative<modal::None>(modal_));
    // The serial number stands for any change made through the vault, so an equal one shows that
    // opening and cancelling an edit wrote nothing.
    EXPECT_EQ(vault_.serial_number, serial);
}

TEST(EntryFormText, FolderChipCutsOnlyAPathThatDoesNotFit) {
    test::GuiHarness gui;
    gui.frame([] {
        ImGui::Begin("chip");
        // The widths both headers give the chip: the inspector's cap by the path's length, a roomy form.
        for (const std::string_view path : {"Root", "Work", "A / B", "\xC5\xBB\xC3\xB3\xC5\x82w"}) {
            SCOPED_TRACE(path);
            // The cap counts bytes, not characters: "Root" gets 4 * 7.5 + 32 = 62, and the last
            // path has four letters in 7 bytes and gets 84.5. From 15 bytes on the cap is 140.
            const float cap = std::min(static_cast<float>(path.size()) * 7.5F + 32, 140.0F);
            EXPECT_EQ(folder_path_chip_text(path, folder_path_chip_width(path, cap)), path);
            EXPECT_EQ(folder_path_chip_text(path, folder_path_chip_width(path, 400)), path);
        }
        const std::string_view long_path = "Personal / Banking / \xC5\xBB\xC3\xB3\xC5\x82te karty / Old";
        const float chip = folder_path_chip_width(long_path, 140);
        const std::string shown = folder_path_chip_text(long_path, chip);
        EXPECT_LT(shown.size(), long_path.size());
        // Either form of ellipsis will do, three dots or the single character.
        EXPECT_TRUE(shown.ends_with("...") || shown.ends_with("\xE2\x80\xA6")) << shown;
        // The text is measured at size 11, and 12 of the chip's width must stay free around it.
        EXPECT_LE(gui::text_width(shown, 11.0F), chip - 12);
        // The kept start ends on a character boundary.
        std::size_t i = 0;
        while (i < shown.size()) ASSERT_TRUE(gui::next_code_point(shown, i).has_value()) << shown;
        ImGui::End();
    });
}

TEST(EntryFormText, LastModifiedIsLocalTimeAndSurvivesHugeValues) {
    test::EnvScope env;
    // The time is shown in the local zone, so the zone is fixed first; the C library takes up a
    // changed TZ when tzset() is called.
    env.set("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(last_modified_text(1700000050), "Last Modified: 2023-11-14 22:14:10");
    // The largest 64-bit value is no date the calendar functions can express, so the bare number
    // is shown instead.
    EXPECT_EQ(last_modified_text(18446744073709551615u), "Last Modified: 18446744073709551615");
    env.unset("TZ");
    ::tzset();
}

}  // namespace
}  // namespace tarnwick::views::vault
