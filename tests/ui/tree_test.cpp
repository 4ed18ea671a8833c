// The folder tree panel in headless frames: sorting, folder expansion (also through the View
// menu's one-frame flag), selection and reveal, search, double-click copy and both context menus
// with the requests and messages they produce.
#include "views/vault/tree.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "browser.h"
#include "clipboard.h"
#include "gui/registry.h"
#include "support/gui_harness.h"
#include "support/local_env.h"
#include "support/vault_files.h"

namespace tarnwick::views::vault {
namespace {

namespace fs = std::filesystem;
namespace model = tarnwick::vault;
using test::GuiHarness;

// The three label builders must match the strings the panel gives its widgets, because clicks look
// widgets up by label. rows() strips the entry and folder prefixes by fixed length, 13 and 14
// characters, so a changed prefix must change there as well.
std::string entry_row(std::string_view id) { return "##tree_entry:" + std::string(id); }
std::string folder_row(std::string_view id) { return "##tree_folder:" + std::string(id); }
std::string folder_arrow(std::string_view id) { return "##tree_arrow:" + std::string(id); }

// menu_items() recognises a menu item by exact match with this list. An item the panel offers
// under a label that is not listed here goes unnoticed, and checks that no menu is open would
// still pass.
constexpr std::string_view kMenuLabels[] = {"Launch URL",    "Copy Username", "Copy Password", "Edit Entry",
                                            "Move Password", "Delete Entry",  "New Folder",    "Add Password",
                                            "Rename Folder", "Move Folder",   "Delete Folder"};

// The fixture plays the part of the App: tests set its fields, draw frames through the helpers,
// then read the outcome from the same fields, from got_ and from the widgets recorded in the last
// frame. Drawing and applying happen in one step in draw(), so a change made by an action shows
// from the following frame on.
class Tree : public test::LocalEnvTest {
  protected:
    // The vault must exist before its entry key can be asked for, and entry() seals passwords with
    // that key, so tests build their entries after this has run.
    void SetUp() override {
        LocalEnvTest::SetUp();
        vault_ = model::Vault::create(test::kSaltText, std::nullopt);
        entry_key_ = vault_.entry_key(*key_);
        clipboard::testing::reset();
    }
    // A launcher set by a test may capture that test's locals by reference, so it is removed
    // before those references can be used again.
    void TearDown() override {
        browser::testing::set_launcher({});
        LocalEnvTest::TearDown();
    }

    // The generated id is replaced by a fixed one so that tests can name the row. A missing url
    // (nullopt) and an empty one ("") are kept apart, since the menu tests cover both.
    model::PasswordEntry entry(std::string id, std::string_view title, std::string_view user = "",
                               std::string_view password = "pw", std::optional<std::string_view> url = std::nullopt,
                               std::optional<std::string_view> notes = std::nullopt) {
        auto e = model::PasswordEntry::create(title, user, secret_string(password), url, notes, *entry_key_);
        e.id = std::move(id);
        return e;
    }
    // Children are stored in the order given, unsorted, which lets a test see whether drawing has
    // re-ordered them. No key is needed, as folder names are passed as plain text.
    static model::Folder folder(std::string_view id, std::string_view name, std::vector<model::Folder> subs = {},
                                std::vector<model::PasswordEntry> entries = {}) {
        model::Folder f;
        f.id = id;
        f.name = name;
        f.subfolders = std::move(subs);
        f.entries = std::move(entries);
        return f;
    }

    // One frame as the vault screen draws the tree and applies its action: fresh requests, the View
    // menu's flag used once.
    void draw() {
        // Position and size are fixed so that close_menu() can aim at a known corner and the
        // long-list tests can bound how many rows fit in 600 units of height.
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 600));
        ImGui::Begin("vault", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        ImGui::BeginChild("tree_scroll", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
        // ImGui applies a scroll target at the window's next Begin, so the frame that sets it is
        // still laid out at the old offset. That is why scroll_to() draws a second frame.
        if (scroll_to_.has_value()) ImGui::SetScrollY(*scroll_to_);
        scroll_to_.reset();
        const TreeView view{vault_, search_, selected_, 300, expansion_, read_only_, disabled_, cached_};
        TreeAction action = draw_tree_panel(view, cache_);
        // Read before EndChild, while the scrolling child is still the current window; afterwards
        // the call would answer for the outer window.
        scroll_max_ = ImGui::GetScrollMaxY();
        ImGui::EndChild();
        ImGui::End();
        // These live for one frame. What the action asks for is gathered here and then merged into
        // got_, so a request survives the further frames that a click helper draws.
        ModalRequests requests;
        EntryFormBuffers form;
        VaultModal modal;
        PanelTarget target{vault_, key_, modal, form, selected_, revealed_, cache_, requests, nullptr};
        apply_tree_action(std::move(action), target);
        // Cleared after the action is applied, so an expand or collapse set by a test acts in one
        // frame and later frames keep the folders as they are.
        expansion_.reset();
        // Fields are overwritten just when this frame produced a value. A quiet frame therefore
        // keeps earlier requests, a later request of the same sort replaces the earlier one, and a
        // test that loops over cases has to reset got_ itself.
        if (requests.requested_modal.has_value()) got_.requested_modal = std::move(requests.requested_modal);
        if (requests.delete_folder_id.has_value()) got_.delete_folder_id = std::move(requests.delete_folder_id);
        if (requests.delete_entry_id.has_value()) got_.delete_entry_id = std::move(requests.delete_entry_id);
        if (requests.copied.has_value()) got_.copied = std::move(requests.copied);
    }
    // This and copied_kind() give nullopt when nothing was reported, which lets one comparison
    // cover both "no message" and the exact message.
    std::optional<std::string> copied_text() const {
        return got_.copied.has_value() ? std::optional(got_.copied->text) : std::nullopt;
    }
    std::optional<state::toast::Kind> copied_kind() const {
        return got_.copied.has_value() ? std::optional(got_.copied->kind) : std::nullopt;
    }
    // The harness takes the drawing code as a callback, so its multi-frame gestures run the same
    // draw-and-apply step as frame(). The lambda holds this fixture by pointer and must not
    // outlive it.
    std::function<void()> body() {
        return [this] { draw(); };
    }
    void frame() { gui_.frame(body()); }
    void click(std::string_view label) { gui_.click(label, body()); }
    // The first half is a complete click, with the selection that goes with it. ImGui reports a
    // double click on the second press, not on a release, so pressing again is enough, provided
    // the pointer has stayed put.
    void double_click(std::string_view label) {
        gui_.click(label, body());
        ImGui::GetIO().MouseDown[0] = true;
        frame();
        frame();
    }
    // The row must have been drawn already, or there is nothing to aim at. ImGui samples the mouse
    // once a frame, so move, press and release get a frame each; a press and release between two
    // frames would go unseen. A failed ASSERT leaves this helper but not the calling test.
    void right_click(std::string_view label) {
        const auto item = gui_.find(label);
        ASSERT_TRUE(item.has_value()) << "no widget labelled \"" << label << "\"";
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = item->centre();
        frame();
        io.MouseDown[1] = true;
        frame();
        io.MouseDown[1] = false;
        frame();
        frame();  // the menu has its size
    }
    // A click on empty space closes an open menu.
    void close_menu() {
        // The point is just inside the lower right corner of the 400 by 600 window. It is empty as
        // long as the tree is short, so this helper suits small vaults and not the long lists.
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(395, 595);
        frame();
        io.MouseDown[0] = true;
        frame();
        frame();
        ASSERT_TRUE(menu_items().empty());
    }
    // Sets the query as the search box would leave it and draws once, so rows() can be read
    // straight away. An empty text brings the tree back.
    void search(std::string_view text) {
        search_ = secret_string(text);
        frame();
    }
    // Scrolls the panel to `y` (the end when past it) in the next frame, then draws one more.
    void scroll_to(float y) {
        scroll_to_ = y;
        frame();
        frame();
    }
    // ImGui picks the target of a keyboard move while the widgets are being drawn and applies it
    // in the following frame, hence the extra one.
    void press(int key) {
        gui_.press(key, body());
        frame();  // the move lands
    }
    // This and reveal() write the App's state directly and draw nothing, so the panel reacts to it
    // in the next frame.
    void select_entry(std::string_view id) { selected_ = secret_string(id); }
    void reveal(std::string_view id) {
        revealed_ = RevealedPassword{secret_string(id), std::chrono::steady_clock::now()};
    }

    // The entry and folder rows drawn in the last frame, top to bottom, as "e:<id>" and "f:<id>".
    std::vector<std::string> rows() const {
        // Rows are ordered by their top edge, so the result is what a user reads down the screen
        // and not the order of recording. Rows scrolled out of view have no record and are missing
        // here. Arrow widgets carry another prefix and are skipped, so a folder counts once.
        std::vector<std::pair<float, std::string>> found;
        for (const gui::ItemRecord& r : gui::frame_items()) {
            const std::string_view l = r.label;
            if (l.starts_with("##tree_entry:")) found.emplace_back(r.min.y, "e:" + std::string(l.substr(13)));
            if (l.starts_with("##tree_folder:")) found.emplace_back(r.min.y, "f:" + std::string(l.substr(14)));
        }
        std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> out;
        for (auto& [y, label] : found) out.push_back(std::move(label));
        return out;
    }
    // The menu items drawn in the last frame, in order.
    std::vector<std::string> menu_items() const {
        // Labels are kept in recording order, with no sort by position. An empty result is how
        // tests see that no menu is open.
        std::vector<std::string> out;
        for (const gui::ItemRecord& r : gui::frame_items()) {
            if (std::find(std::begin(kMenuLabels), std::end(kMenuLabels), r.label) != std::end(kMenuLabels))
                out.push_back(r.label);
        }
        return out;
    }
    // The index tells which dialog was asked for without naming its type. Tests compare it with
    // the index of a VaultModal built from the expected type; nullopt means no dialog was
    // requested.
    std::optional<std::size_t> requested_kind() const {
        if (!got_.requested_modal.has_value()) return std::nullopt;
        return got_.requested_modal->index();
    }
    // The store starts as "before", so a test can tell a clipboard that was left alone from one
    // that was overwritten. It returns the path of the file to read back.
    fs::path fake_clipboard() {
        const fs::path store = install_fake_clipboard();
        test::put_file(store, "before");
        return store;
    }

    GuiHarness gui_;
    // What the App holds for the vault screen.
    SecretString search_;
    // Selection and reveal outlive a frame: draw() hands both to the action's target, which may
    // change or clear them.
    std::optional<SecretString> selected_;
    std::optional<RevealedPassword> revealed_;
    // nullopt leaves the folders alone, true opens them and false closes them. draw() empties it
    // after one frame.
    std::optional<bool> expansion_;
    // The vault key, from which SetUp derives entry_key_ through the vault. Entries are sealed
    // under the derived key, not under this one.
    hardening::SharedKey key_ = test::random_key();
    hardening::SharedKey entry_key_;
    model::Vault vault_;
    // Requests gathered over the frames since the test last reset it.
    ModalRequests got_;
    bool read_only_ = false;
    bool disabled_ = false;
    bool cached_ = false;  // the session's cache, as the vault screen passes it
    TreeCache cache_;
    // A scroll offset waiting for the next draw(), which uses it once.
    std::optional<float> scroll_to_;
    // The scroll range measured in the last frame, so it is stale until a frame has been drawn
    // after a change of content.
    float scroll_max_ = 0;
};

// "<prefix>000", "<prefix>001", ...: titles that sort as they are numbered.
std::string numbered(std::string_view prefix, int i) {
    // Padding to three digits makes text order equal number order: 7 gives "007", which sorts
    // before "010", while plain "7" would sort after "10".
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03d", i);
    return std::string(prefix) + digits;
}

// True when `part` is a run of consecutive rows of `whole`.
bool consecutive_in(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    // std::search finds an empty run in anything, so an empty list is refused explicitly;
    // otherwise a panel that drew no rows would pass.
    return !part.empty() && std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

// This and names() read the vault itself, in stored order, where rows() reads the screen.
// Comparing the two shows whether a re-ordering reached the model or just the drawing.
std::vector<std::string> titles(const model::Folder& f) {
    std::vector<std::string> out;
    for (const auto& e : f.entries) out.emplace_back(e.title.view());
    return out;
}
std::vector<std::string> names(const model::Folder& f) {
    std::vector<std::string> out;
    for (const auto& s : f.subfolders) out.emplace_back(s.name.view());
    return out;
}

// --- sorting and expansion ------------------------------------------------------------------

TEST_F(Tree, SortsChildrenOfDrawnFoldersByLowerCasedKeyStablyWithoutMarkingAChange) {
    // Both levels start out of order, so the test can tell the folder whose header is drawn, and
    // whose children get sorted, from the one nested inside it, whose header is not.
    model::Folder closed =
        folder("f-closed", "closed", {folder("f-hidden", "hidden", {}, {entry("h2", "b"), entry("h1", "a")})},
               {entry("c2", "y"), entry("c1", "x")});
    vault_.root.subfolders = {folder("f-z", "zeta"), std::move(closed), folder("f-a", "Alpha"),
                              folder("f-ae", "Ärger")};
    vault_.root.entries = {entry("e1", "banana"), entry("e2", "Apple"), entry("e3", "apple"),
                           entry("e4", "Zebra"),  entry("e5", "Äpfel"), entry("e6", "a")};
    // Sorting is not an edit, so the revision and the serial number must come through the frame
    // unchanged.
    const auto updated = vault_.updated_at;
    const auto serial = vault_.serial_number;
    frame();

    // "Ärger" follows "zeta" because the UTF-8 form of its first letter starts with a byte above
    // "z". Among the entries, "Apple" and "apple" share the key "apple" and so keep their stored
    // order, e2 before e3.
    EXPECT_EQ(names(vault_.root), (std::vector<std::string>{"Alpha", "closed", "zeta", "Ärger"}));
    EXPECT_EQ(titles(vault_.root), (std::vector<std::string>{"a", "Apple", "apple", "banana", "Zebra", "Äpfel"}));
    // A closed folder's own children follow as soon as its header is drawn; a folder inside it
    // whose header is not drawn is left alone.
    const model::Folder& drawn = vault_.root.subfolders[1];
    EXPECT_EQ(titles(drawn), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(titles(drawn.subfolders[0]), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(vault_.updated_at, updated);
    EXPECT_EQ(vault_.serial_number, serial);

    // Subfolders come before entries, and a root called "root" has no row of its own.
    EXPECT_EQ(rows(), (std::vector<std::string>{"f:f-a", "f:f-closed", "f:f-z", "f:f-ae", "e:e6", "e:e2", "e:e3",
                                                "e:e1", "e:e4", "e:e5"}));
}

// Drawing leaves the vault alone: an unsorted folder is drawn in the order the sort will give, and
// only applying the action re-orders it.
TEST_F(Tree, DrawingOnlyAsksForTheSortThatApplyingTheActionMakes) {
    // Stored in reverse order, so that a sort is needed and its absence can be seen.
    vault_.root.entries = {entry("e2", "beta"), entry("e1", "alpha")};
    std::optional<TreeAction> action;
    // The fixture's draw() applies the action at once, which would hide the state between drawing
    // and applying. Here the panel is drawn on its own and the action is kept for later.
    gui_.frame([&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 600));
        ImGui::Begin("vault", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        action = draw_tree_panel(TreeView{vault_, search_, selected_, 300, expansion_, false, false, true}, cache_);
        ImGui::End();
    });
    ASSERT_TRUE(action.has_value());
    // The vault still holds beta first while the screen already shows alpha first. The action
    // names the folder to sort by its id, and the root's id is "root".
    EXPECT_EQ(titles(vault_.root), (std::vector<std::string>{"beta", "alpha"}));
    EXPECT_EQ(rows(), (std::vector<std::string>{"e:e1", "e:e2"}));
    EXPECT_EQ(action->sort_folders, (std::vector<std::string>{"root"}));

    ModalRequests requests;
    EntryFormBuffers form;
    VaultModal modal;
    PanelTarget target{vault_, key_, modal, form, selected_, revealed_, cache_, requests, nullptr};
    // Now the stored order catches up with the drawn one, so the next frame shows the same rows
    // and nothing jumps on screen.
    apply_tree_action(std::move(*action), target);
    EXPECT_EQ(titles(vault_.root), (std::vector<std::string>{"alpha", "beta"}));
    frame();
    EXPECT_EQ(rows(), (std::vector<std::string>{"e:e1", "e:e2"}));
}

TEST_F(Tree, FoldersStartClosedAndToggleByHeaderOrArrowKeepingTheirStateThroughASearch) {
    // A search draws matches without folder rows, so a1 stands alone while it lasts. Clearing the
    // query must find A still open, since the search is no reason to forget it.
    vault_.root.subfolders = {folder("f-a", "A", {}, {entry("a1", "inside")})};
    frame();
    EXPECT_EQ(rows(), (std::vector<std::string>{"f:f-a"}));

    click(folder_row("f-a"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"f:f-a", "e:a1"}));
    search("inside");
    EXPECT_EQ(rows(), (std::vector<std::string>{"e:a1"}));
    search("");
    EXPECT_EQ(rows(), (std::vector<std::string>{"f:f-a", "e:a1"}));

    click(folder_arrow("f-a"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"f:f-a"}));
}

TEST_F(Tree, ExpandAllAndCollapseAllApplyToTheFoldersDrawnInThatFrame) {
    vault_.root.subfolders = {folder("f-a", "A", {folder("f-b", "B", {}, {entry("b1", "deep")})}, {entry("a1", "top")}),
                              folder("f-c", "C")};
    // Opening A draws B's header within the same frame, and the flag is still set then, so B opens
    // too and one frame yields all five rows.
    expansion_ = true;
    frame();
    EXPECT_EQ(rows(), (std::vector<std::string>{"f:f-a", "f:f-b", "e:b1", "e:a1", "f:f-c"}));
    frame();  // the flag is gone, the folders stay open
    EXPECT_EQ(rows().size(), 5U);

    // Closing A keeps B's header from being drawn, so the flag does not reach B; just A and C
    // remain.
    expansion_ = false;
    frame();
    EXPECT_EQ(rows(), (std::vector<std::string>{"f:f-a", "f:f-c"}));
    // B was hidden inside the closed A when Collapse All came, so it kept its open state.
    click(folder_row("f-a"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"f:f-a", "f:f-b", "e:b1", "e:a1", "f:f-c"}));
}

TEST_F(Tree, ARootWithAnotherIdIsAClosedFolderRowWithItsName) {
    // The row is left out for a root whose id is "root". With another id the root behaves like an
    // ordinary folder: it starts closed, so e1 appears after a click on the header.
    vault_.root.id = "legacy-root";
    vault_.root.entries = {entry("e1", "one")};
    frame();
    EXPECT_EQ(rows(), (std::vector<std::string>{"f:legacy-root"}));
    click(folder_row("legacy-root"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"f:legacy-root", "e:e1"}));
}

// --- selection and search -------------------------------------------------------------------

TEST_F(Tree, ClickingSelectsAndEndsAnotherEntrysRevealButNotItsOwn) {
    // Clicking the revealed entry itself must not hide its password, while moving on to another
    // entry must.
    vault_.root.entries = {entry("e1", "one"), entry("e2", "two")};
    frame();
    select_entry("e1");
    reveal("e1");
    click(entry_row("e1"));
    ASSERT_TRUE(selected_.has_value());
    EXPECT_EQ(selected_->view(), "e1");
    EXPECT_TRUE(revealed_.has_value());

    click(entry_row("e2"));
    EXPECT_EQ(selected_->view(), "e2");
    EXPECT_FALSE(revealed_.has_value());
    // A single click selects and nothing more: no dialog is requested and nothing is copied.
    EXPECT_FALSE(got_.requested_modal.has_value());
    EXPECT_FALSE(got_.copied.has_value());
}

TEST_F(Tree, SearchListsMatchesFlatInTreeOrderWithoutSorting) {
    // The expected order is a folder's own entries first, then its subfolders, which is the
    // reverse of the drawn tree. So r1 leads and b1 follows a2 and a1. c1 matches through its user
    // name "mailman", not its title.
    vault_.root.subfolders = {folder("f-a", "A", {folder("f-b", "B", {}, {entry("b1", "Mail deep")})},
                                     {entry("a2", "zz mail"), entry("a1", "MAIL top")}),
                              folder("f-c", "C", {}, {entry("c1", "other", "mailman")})};
    vault_.root.entries = {entry("r1", "root mail")};
    search("mail");  // every folder is closed, and the search does not care
    EXPECT_EQ(rows(), (std::vector<std::string>{"e:r1", "e:a2", "e:a1", "e:b1", "e:c1"}));
    // The stored order is still the unsorted one, as a search draws no folder headers and so asks
    // for no sort.
    EXPECT_EQ(titles(vault_.root.subfolders[0]), (std::vector<std::string>{"zz mail", "MAIL top"}));
    EXPECT_FALSE(gui_.shows(kNoMatchesText));

    // The message is compared once through its constant and once spelled out, so a change of
    // wording is noticed.
    search("nothing like it");
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(gui_.shows("No matching entries found."));
}

// The cache must never show what the vault no longer holds: a new revision, a session vault
// replaced under the same revision, and a sort that moves entries all show in the next frame.
TEST_F(Tree, CachedSearchFollowsRevisionsReplacementsAndSorting) {
    // The cache may be reused between frames here, so the steps below must each invalidate it in
    // their own way.
    cached_ = true;
    vault_.root.subfolders = {folder("f-a", "A", {}, {entry("a2", "zz mail"), entry("a1", "MAIL top")}),
                              folder("f-c", "C", {}, {entry("c1", "other", "mailman")})};
    search("mail");
    EXPECT_EQ(rows(), (std::vector<std::string>{"e:a2", "e:a1", "e:c1"}));
    frame();
    EXPECT_EQ(rows(), (std::vector<std::string>{"e:a2", "e:a1", "e:c1"}));

    // An edit comes with a new revision.
    vault_.root.subfolders[1].entries.push_back(entry("c2", "webmail", "", "pw", "https://mail.example"));
    // c1 matched through its user name alone, so replacing that drops it from the results, while
    // the new c2 comes in through its title.
    vault_.root.subfolders[1].entries[0].notes = model::WipedText("no longer");
    vault_.root.subfolders[1].entries[0].username = model::WipedText("someone");
    // The test edits the vault's fields directly, which does not move the revision, so it is
    // raised by hand as a real edit would do.
    vault_.updated_at += 1;
    frame();
    EXPECT_EQ(rows(), (std::vector<std::string>{"e:a2", "e:a1", "e:c2"}));

    // Another vault in its place, at the same revision: copied over, then moved in.
    model::Vault other = vault_;
    // The revision stays equal to the one already cached; x1 has taken the place of a2, so a cache
    // keyed on the revision alone would still list a2.
    other.root.subfolders[0].entries[0] = entry("x1", "mail elsewhere");
    vault_ = other;
    frame();
    EXPECT_EQ(rows(), (std::vector<std::string>{"e:x1", "e:a1", "e:c2"}));
    // With folder A gone, a result kept from before would refer to entries that no longer exist.
    // Of what is left, c2 is the one match.
    other.root.subfolders.erase(other.root.subfolders.begin());
    vault_ = std::move(other);
    frame();
    EXPECT_EQ(rows(), (std::vector<std::string>{"e:c2"}));

    // Drawing the tree re-orders C's entries within the same revision; the search then lists them
    // in their new order.
    vault_.root.subfolders[0].entries.insert(vault_.root.subfolders[0].entries.begin(), entry("c0", "zmail"));
    vault_.updated_at += 1;
    search("mail");
    EXPECT_EQ(rows(), (std::vector<std::string>{"e:c0", "e:c2"}));
    // This frame draws C's header and so sorts its entries into other, webmail, zmail. The
    // revision does not move, yet the search after it must list c2 before c0.
    expansion_ = true;
    search("");
    EXPECT_EQ(titles(vault_.root.subfolders[0]), (std::vector<std::string>{"other", "webmail", "zmail"}));
    search("mail");
    EXPECT_EQ(rows(), (std::vector<std::string>{"e:c2", "e:c0"}));
}

TEST_F(Tree, EntryMatchesQueryOnTitleUserUrlOrNotesLowerCased) {
    const model::PasswordEntry full =
        entry("e", "Bank Account", "Jane.Doe", "pw", "https://Example.COM", "PIN near the ΟΔΟΣ");
    const model::PasswordEntry bare = entry("b", "İstanbul office", "");
    // The query is lower-cased like the fields and not trimmed: one space matches "Bank Account",
    // two find nothing. A capital sigma ending a word lower-cases to the final form, so the typed
    // "οδοσ" with the ordinary sigma misses. "İ" becomes an i plus a combining dot, so plain
    // "istanbul" misses while "İST" matches. A missing url matches nothing.
    const struct {
        const model::PasswordEntry* e;
        std::string_view query;
        bool match;
    } cases[] = {
        {&full, "bank", true},    {&full, "JANE.D", true}, {&full, "example.com", true}, {&full, "pin near", true},
        {&full, "ΟΔΟΣ", true},    {&full, "οδοσ", false},  {&full, " ", true},           {&full, "  ", false},
        {&full, "secret", false}, {&bare, "İST", true},    {&bare, "istanbul", false},   {&bare, "office", true},
        {&bare, "https", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query));
        EXPECT_EQ(entry_matches_query(*c.e, c.query), c.match);
    }
}

TEST_F(Tree, ASearchHidingTheSelectionEndsItsRevealAndKeepsTheSelection) {
    // "alp" still lists e1, so its reveal stays; "beta" hides e1, which ends the reveal. The
    // selection stays through both, so clearing the search returns to the same entry.
    vault_.root.entries = {entry("e1", "alpha"), entry("e2", "beta")};
    select_entry("e1");
    reveal("e1");
    search("alp");
    EXPECT_TRUE(revealed_.has_value());
    search("beta");
    EXPECT_FALSE(revealed_.has_value());
    ASSERT_TRUE(selected_.has_value());
    EXPECT_EQ(selected_->view(), "e1");
    search("");
    EXPECT_EQ(selected_->view(), "e1");
}

// --- long lists -----------------------------------------------------------------------------

class LongTree : public Tree {
  protected:
    // A folder of 400 entries and 100 entries at the top level: far more rows than the panel shows.
    void SetUp() override {
        // Ids equal titles and are zero-padded, so the sorted order is known in advance. all_ is
        // written down in that order: the folder, its 400 entries, then the 100 at the top level,
        // because subfolders come before entries.
        Tree::SetUp();
        std::vector<model::PasswordEntry> inside;
        for (int i = 0; i < 400; ++i) inside.push_back(entry(numbered("a", i), numbered("a", i)));
        vault_.root.subfolders = {folder("f-a", "A", {}, std::move(inside))};
        for (int i = 0; i < 100; ++i) vault_.root.entries.push_back(entry(numbered("r", i), numbered("r", i)));
        all_ = {"f:f-a"};
        for (int i = 0; i < 400; ++i) all_.push_back("e:" + numbered("a", i));
        for (int i = 0; i < 100; ++i) all_.push_back("e:" + numbered("r", i));
    }
    // Each test runs once without the cache and once with it, from the top of the expanded tree.
    void start_expanded(bool cached) {
        // The second pass inherits the first one's scroll offset, folder state and cache, so these
        // are put back first. The expansion flag is used up by the first of the two frames that
        // scroll_to() draws.
        cached_ = cached;
        cache_.clear();
        expansion_ = true;
        scroll_to(0);
    }

    std::vector<std::string> all_;  // every row of the expanded tree, in order
};

TEST_F(LongTree, DrawsOnlyTheRowsInViewAndScrollsThroughTheRest) {
    // The uncached pass and the cached one must give the same rows, so the body runs unchanged for
    // both.
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached" : "uncached");
        start_expanded(cached);
        std::vector<std::string> shown = rows();
        // Under 40 of the 501 rows proves that the rest were skipped, while consecutive_in()
        // proves that none was dropped within the visible part.
        EXPECT_LT(shown.size(), 40U);
        EXPECT_EQ(shown.front(), "f:f-a");
        EXPECT_TRUE(consecutive_in(shown, all_));
        // The scroll area is as tall as every row together.
        EXPECT_GT(scroll_max_, 500 * 24 - 600);

        // Half the scroll range puts the middle of the content in the middle of the view, whatever
        // the row height. Of 501 rows the middle one is number 251, counting from one; a250 comes
        // right after it and so must be in view.
        scroll_to(scroll_max_ / 2);
        shown = rows();
        EXPECT_LT(shown.size(), 40U);
        EXPECT_TRUE(consecutive_in(shown, all_));
        EXPECT_NE(std::find(shown.begin(), shown.end(), "e:a250"), shown.end());

        // Far past the end, so the offset is clamped to the last screenful.
        scroll_to(1e9F);
        shown = rows();
        EXPECT_EQ(shown.back(), "e:r099");
        EXPECT_TRUE(consecutive_in(shown, all_));

        // Rows drawn are live: a click at the end selects what it shows.
        click(entry_row("r095"));
        ASSERT_TRUE(selected_.has_value());
        EXPECT_EQ(selected_->view(), "r095");

        // Closing the folder from the top leaves the entries at the top level.
        scroll_to(0);
        // The folder's 400 rows go at once, so the first top-level entry moves up to directly
        // below the header. The second click opens it again.
        click(folder_arrow("f-a"));
        shown = rows();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown[0], "f:f-a");
        EXPECT_EQ(shown[1], "e:r000");
        click(folder_arrow("f-a"));
        EXPECT_EQ(rows()[1], "e:a000");
    }
}

TEST_F(LongTree, ASearchDrawsOnlyTheMatchesInView) {
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached" : "uncached");
        cached_ = cached;
        cache_.clear();
        // The titles at the top level are "r" and digits, so they do not match and a399 is the
        // last hit.
        search("a");  // all 400 in the folder
        scroll_to(0);
        std::vector<std::string> shown = rows();
        EXPECT_LT(shown.size(), 40U);
        EXPECT_EQ(shown.front(), "e:a000");
        // The same bound as for the tree, with the 400 matches: 9600 less 600 leaves 9000.
        EXPECT_GT(scroll_max_, 400 * 24 - 600);
        scroll_to(1e9F);
        EXPECT_EQ(rows().back(), "e:a399");
        // Leaves the search so that the next pass begins from the tree again.
        search("");
    }
}

TEST_F(LongTree, AnOpenMenuStaysWithItsRowScrolledOutOfView) {
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached" : "uncached");
        // Without this the request left by the first pass could satisfy the check in the second.
        got_ = {};
        start_expanded(cached);
        right_click(entry_row("a001"));
        // The row that opened the menu is now far above the view. Skipping it like other hidden
        // rows must not take its menu along.
        scroll_to(1e9F);
        const std::vector<std::string> shown = rows();
        EXPECT_EQ(std::find(shown.begin(), shown.end(), "e:a001"), shown.end());
        EXPECT_EQ(menu_items(), (std::vector<std::string>{"Copy Username", "Copy Password", "Edit Entry",
                                                          "Move Password", "Delete Entry"}));
        // The request has to name a001, the row the menu was opened on, and not a row that has
        // since scrolled under the pointer.
        click("Edit Entry");
        ASSERT_EQ(requested_kind(), VaultModal(modal::EditEntry{}).index());
        EXPECT_EQ(std::get<modal::EditEntry>(*got_.requested_modal).entry_id, "a001");
    }
}

TEST_F(LongTree, TheKeyboardStepsPastTheViewAndScrollsToTheRowItReaches) {
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached" : "uncached");
        start_expanded(cached);
        // The click gives the keyboard a starting row. Fewer than 40 rows fit, so 40 steps down
        // lead to one that was not drawn at the start.
        click(entry_row("a000"));
        for (int i = 0; i < 40; ++i) press(ImGuiKey_DownArrow);
        // Arrow keys move the focus, and Space then activates the focused row, which selects it.
        // Reading the selection thus shows where the focus ended up.
        press(ImGuiKey_Space);
        ASSERT_TRUE(selected_.has_value());
        EXPECT_EQ(selected_->view(), "a040");
        const std::vector<std::string> shown = rows();
        EXPECT_NE(std::find(shown.begin(), shown.end(), "e:a040"), shown.end());
        EXPECT_EQ(std::find(shown.begin(), shown.end(), "e:a000"), shown.end());
    }
}

// Typing on narrows the last matches and deleting goes back to earlier ones; whatever the way
// there, the cached matches are those of a search from scratch.
TEST_F(Tree, CachedMatchesFollowEveryKeystroke) {
    cached_ = true;
    // The words overlap on purpose: "ma", "mai", "map" and "mall" each keep a different subset, so
    // matches narrowed from the wrong list would show.
    vault_.root.subfolders = {folder("f-a", "A", {}, {entry("a1", "Mail"), entry("a2", "maple"), entry("a3", "map")}),
                              folder("f-b", "B", {}, {entry("b1", "other", "mailman"), entry("b2", "mall")})};
    vault_.root.entries = {entry("r1", "ma"), entry("r2", "email")};
    // Besides typing and deleting at the end, the queries grow at the front, as from "all" to
    // "mall" and from "ail" to "mail", and jump to unrelated text. The empty query draws the tree,
    // which sorts the folders between two searches.
    for (const std::string_view query :
         {"m", "ma", "mai", "mail", "mai", "ma", "map", "mapl", "ma", "all", "mall", "m", "", "ail", "mail", "il"}) {
        SCOPED_TRACE(std::string(query));
        search(query);
        if (query.empty()) continue;
        std::vector<const model::PasswordEntry*> expected;
        // The reference is gathered afresh from the vault after the frame, so it follows any sort
        // made meanwhile. Its pointers lead into the vault and are used before the vault changes
        // again.
        collect_search_matches(vault_.root, query, expected);
        std::vector<std::string> want;
        for (const model::PasswordEntry* e : expected) want.push_back("e:" + e->id);
        EXPECT_EQ(rows(), want);
    }
}

// --- copying --------------------------------------------------------------------------------

TEST_F(Tree, DoubleClickSelectsAndCopiesThePasswordOrSaysItCannotDecrypt) {
    // Passwords are checked through the fake helper program's file, which is of use just where the
    // clipboard goes through such a program.
    if (!test::kHelperClipboard) GTEST_SKIP() << test::kNoHelperClipboard;
    const fs::path store = fake_clipboard();
    vault_.root.entries = {entry("e1", "Inbox", "me", "hunter2"), entry("e2", "Broken", "me", "lost")};
    // Valid base64 around bytes that are not a sealed password, so the failure comes from
    // decrypting and not from decoding.
    vault_.root.entries[1].encrypted_password_b64 = test::b64(test::as_bytes("not sealed under this key at all"));
    frame();

    double_click(entry_row("e1"));
    EXPECT_EQ(selected_->view(), "e1");
    EXPECT_EQ(copied_text(), "Copied password for \"Inbox\"");
    EXPECT_EQ(copied_kind(), state::toast::Kind::PasswordCopied);
    EXPECT_EQ(test::read_file(store), "hunter2");

    // Put back to "before" so that the failed copy can be shown to leave the clipboard alone,
    // without e1's password still lying there.
    test::put_file(store, "before");
    got_ = {};
    double_click(entry_row("e2"));
    EXPECT_EQ(selected_->view(), "e2");
    EXPECT_EQ(copied_text(), "Unable to decrypt");
    EXPECT_EQ(copied_kind(), state::toast::Kind::Notice);
    EXPECT_EQ(test::read_file(store), "before");
}

TEST_F(Tree, CopyPasswordReportsAClipboardFailure) {
    if (!test::kHelperClipboard) GTEST_SKIP() << test::kNoHelperClipboard;
    // The search path points at a directory that is not there, so no helper program can be found
    // and the copy has to fail.
    env_.set("PATH", (root_ / "nothing-here").string());
    env_.unset("WAYLAND_DISPLAY");
    const model::PasswordEntry e = entry("e1", "Inbox", "me", "hunter2");
    std::optional<state::toast::Note> copied;
    // Called directly, without drawing a panel, as the message is the sole point of interest.
    copy_entry_password(e, *entry_key_, copied);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(copied->text,
              "Clipboard copy failed: No supported Linux clipboard utility found (install wl-clipboard, "
              "xclip, or xsel)");
    // Nothing reached the clipboard, so no countdown may start.
    EXPECT_EQ(copied->kind, state::toast::Kind::Notice);
}

// --- context menus --------------------------------------------------------------------------

TEST_F(Tree, EntryMenuOffersItsItemsByUrlAndWritability) {
    // An absent url and an empty one must both leave out "Launch URL". A read-only vault drops
    // edit, move and delete but keeps launching and copying, which change nothing in the vault.
    vault_.root.entries = {entry("e1", "with url", "u", "pw", "example.com"), entry("e2", "no url"),
                           entry("e3", "empty url", "u", "pw", "")};
    const struct {
        std::string_view id;
        bool read_only;
        std::vector<std::string> items;
    } cases[] = {
        {"e1", false, {"Launch URL", "Copy Username", "Copy Password", "Edit Entry", "Move Password", "Delete Entry"}},
        {"e2", false, {"Copy Username", "Copy Password", "Edit Entry", "Move Password", "Delete Entry"}},
        {"e3", false, {"Copy Username", "Copy Password", "Edit Entry", "Move Password", "Delete Entry"}},
        {"e1", true, {"Launch URL", "Copy Username", "Copy Password"}},
        {"e2", true, {"Copy Username", "Copy Password"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + (c.read_only ? " read-only" : ""));
        read_only_ = c.read_only;
        frame();
        right_click(entry_row(c.id));
        EXPECT_EQ(menu_items(), c.items);
        // An open menu would still be on screen in the next case, so it is closed first.
        close_menu();
    }
}

TEST_F(Tree, EntryMenuRequestsEditMoveAndDelete) {
    vault_.root.entries = {entry("e1", "one")};
    // Deleting asks for no dialog through requested_modal; it hands over the entry's id in
    // delete_entry_id, so that case expects no modal.
    const struct {
        std::string_view item;
        std::optional<std::size_t> requested;
        bool deleted;
    } cases[] = {
        {"Edit Entry", VaultModal(modal::EditEntry{}).index(), false},
        {"Move Password", VaultModal(modal::MoveEntry{}).index(), false},
        {"Delete Entry", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.item));
        got_ = {};
        frame();
        right_click(entry_row("e1"));
        click(c.item);
        EXPECT_EQ(requested_kind(), c.requested);
        if (c.item == "Edit Entry") {
            EXPECT_EQ(std::get<modal::EditEntry>(*got_.requested_modal).entry_id, "e1");
        }
        if (c.item == "Move Password") {
            EXPECT_EQ(std::get<modal::MoveEntry>(*got_.requested_modal).entry_id, "e1");
        }
        EXPECT_EQ(got_.delete_entry_id, c.deleted ? std::optional<std::string>("e1") : std::nullopt);
        EXPECT_FALSE(got_.copied.has_value());
        // The click's own frames may still hold the menu, so its closing is read from one more
        // frame.
        frame();
        EXPECT_TRUE(menu_items().empty()) << "the menu closes after its action";
    }
}

TEST_F(Tree, EntryMenuCopiesTheUserNameEvenWhenEmptyAndThePassword) {
    if (!test::kHelperClipboard) GTEST_SKIP() << test::kNoHelperClipboard;
    const fs::path store = fake_clipboard();
    vault_.root.entries = {entry("e1", "Inbox", "jane", "hunter2"), entry("e2", "Nameless", "", "pw")};
    // User names go to ImGui's clipboard and passwords to the helper program's, so each case names
    // what both must hold afterwards. An empty user name is copied too: for e2 the "unchanged"
    // text becomes an empty one.
    const struct {
        std::string_view id;
        std::string_view item;
        std::string_view message;
        std::string_view gui_clipboard;
        std::string_view clipboard;
        state::toast::Kind kind;
    } cases[] = {
        {"e1", "Copy Username", "Copied username for \"Inbox\"", "jane", "before", state::toast::Kind::TextCopied},
        {"e2", "Copy Username", "Copied username for \"Nameless\"", "", "before", state::toast::Kind::TextCopied},
        {"e1", "Copy Password", "Copied password for \"Inbox\"", "unchanged", "hunter2",
         state::toast::Kind::PasswordCopied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + std::string(c.item));
        // Both clipboards are set to known values before each case, so text left from the last
        // copy cannot pass for a new one.
        test::put_file(store, "before");
        ImGui::SetClipboardText("unchanged");
        got_ = {};
        frame();
        right_click(entry_row(c.id));
        click(c.item);
        EXPECT_EQ(copied_text(), std::string(c.message));
        EXPECT_EQ(copied_kind(), c.kind);
        EXPECT_EQ(std::string_view(ImGui::GetClipboardText()), c.gui_clipboard);
        EXPECT_EQ(test::read_file(store), c.clipboard);
    }
}

TEST_F(Tree, LaunchUrlOpensHttpAddressesAndRefusesTheRest) {
    std::vector<std::string> opened;
    // Nothing is really opened: the launcher records the last argument, which is the address.
    // TearDown removes it, since it refers to the local vector.
    browser::testing::set_launcher([&](const std::vector<std::string>& argv) { opened.push_back(argv.back()); });
    const struct {
        std::string_view url;
        std::optional<std::string> opened;
        std::optional<std::string> message;
    } cases[] = {
        {"example.com/login", "https://example.com/login", std::nullopt},
        {"HTTP://EXAMPLE.ORG/Path", "http://example.org/Path", std::nullopt},
        {"ftp://files.example.com", std::nullopt, std::string(kRefusedUrlText)},
        {"   ", std::nullopt, "Refused to open a non-http(s) URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url));
        opened.clear();
        got_ = {};
        vault_.root.entries = {entry("e1", "site", "u", "pw", c.url)};
        frame();
        right_click(entry_row("e1"));
        click("Launch URL");
        // An empty list is turned into nullopt, so one comparison covers both the address opened
        // and the case where nothing was.
        EXPECT_EQ(opened.empty() ? std::nullopt : std::optional<std::string>(opened.back()), c.opened);
        EXPECT_EQ(copied_text(), c.message);
    }
}

TEST_F(Tree, FolderMenuRequestsItsDialogsAndOffersDeleteOnlyForEmptyFolders) {
    // Holder has a subfolder but no entries, and Full has an entry but no subfolders. Either is
    // enough to withhold "Delete Folder".
    vault_.root.subfolders = {folder("f-empty", "Empty"), folder("f-holder", "Holder", {folder("f-inner", "Inner")}),
                              folder("f-full", "Full", {}, {entry("e1", "one")})};
    const std::vector<std::string> all = {"New Folder", "Add Password", "Rename Folder", "Move Folder",
                                          "Delete Folder"};
    // Drops the last label, so "Delete Folder" has to stay at the end of the list above.
    const std::vector<std::string> no_delete(all.begin(), all.end() - 1);
    // The cases refer to the two lists by reference, so both must outlive the array.
    const struct {
        std::string_view id;
        const std::vector<std::string>& items;
    } offered[] = {{"f-empty", all}, {"f-holder", no_delete}, {"f-full", no_delete}};
    for (const auto& c : offered) {
        SCOPED_TRACE(std::string(c.id));
        frame();
        right_click(folder_row(c.id));
        EXPECT_EQ(menu_items(), c.items);
        close_menu();
    }

    // Row and arrow alternate so that both widgets are shown to open the same menu. Delete has no
    // dialog here and is expected in delete_folder_id.
    const struct {
        std::string_view item;
        std::string_view on;  // a right click on the header row, or on its arrow
        std::optional<std::size_t> requested;
    } cases[] = {
        {"New Folder", "row", VaultModal(modal::NewFolder{}).index()},
        {"Add Password", "arrow", VaultModal(modal::NewEntry{}).index()},
        {"Rename Folder", "row", VaultModal(modal::RenameFolder{}).index()},
        {"Move Folder", "arrow", VaultModal(modal::MoveFolder{}).index()},
        {"Delete Folder", "row", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.item));
        got_ = {};
        frame();
        right_click(c.on == "row" ? folder_row("f-empty") : folder_arrow("f-empty"));
        click(c.item);
        EXPECT_EQ(requested_kind(), c.requested);
        EXPECT_EQ(got_.delete_folder_id, c.requested ? std::nullopt : std::optional<std::string>("f-empty"));
        // The delete case has no dialog to look into.
        if (!got_.requested_modal.has_value()) continue;
        std::visit(
            [](const auto& m) {
                using M = std::decay_t<decltype(m)>;
                // A new folder names its parent, while the other three dialogs name the folder
                // itself. A type not listed would pass unchecked here, but the index comparison
                // above has already settled which one it is.
                if constexpr (std::is_same_v<M, modal::NewFolder>) {
                    EXPECT_EQ(m.parent_id, "f-empty");
                }
                if constexpr (std::is_same_v<M, modal::NewEntry> || std::is_same_v<M, modal::RenameFolder> ||
                              std::is_same_v<M, modal::MoveFolder>) {
                    EXPECT_EQ(m.folder_id, "f-empty");
                }
            },
            *got_.requested_modal);
    }
}

TEST_F(Tree, AReadOnlyVaultHasNoFolderMenu) {
    // Unlike the entry menu, which keeps its copying items, the folder menu holds nothing that
    // works without writing, so a right click opens no menu at all.
    read_only_ = true;
    vault_.root.subfolders = {folder("f-empty", "Empty")};
    frame();
    right_click(folder_row("f-empty"));
    EXPECT_TRUE(menu_items().empty());
}

TEST_F(Tree, ADisabledPanelIsDrawnButIgnoresClicks) {
    disabled_ = true;
    vault_.root.subfolders = {folder("f-a", "A", {}, {entry("a1", "inside")})};
    vault_.root.entries = {entry("e1", "one")};
    frame();
    // The rows must be there, or the gestures below would have nothing to aim at and their lack of
    // effect would prove nothing.
    ASSERT_EQ(rows(), (std::vector<std::string>{"f:f-a", "e:e1"}));
    click(folder_row("f-a"));
    double_click(entry_row("e1"));
    right_click(entry_row("e1"));
    // The folder is still closed, so the click on its header had no effect, and the gestures left
    // no selection, menu or copy behind.
    EXPECT_EQ(rows(), (std::vector<std::string>{"f:f-a", "e:e1"}));
    EXPECT_FALSE(selected_.has_value());
    EXPECT_TRUE(menu_items().empty());
    EXPECT_FALSE(got_.copied.has_value());
}

}  // namespace
}  // namespace tarnwick::views::vault
