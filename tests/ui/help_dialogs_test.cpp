// The Help menu's dialogs in whole application frames (About, User Guide, Open-Source Notices:
// their texts, sizes, the way between them and out), the embedded documents, and the Markdown
// viewer's parse and cache.
#include "views/vault/help_dialogs.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <string>
#include <vector>

#include "gui/markdown.h"
#include "support/app_fixture.h"
#include "views/vault/state_names.h"

namespace tarnwick::views::vault {
namespace {

namespace md = gui::markdown;

// Every test of this fixture starts with an unlocked session and lets gui_ draw the whole
// application through body(). Which dialog is open is read from session_->modal, while gui_
// answers for what was last drawn, so a change of the modal can need another frame before gui_
// shows it.
class HelpDialogs : public test::AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        session_ = &unlock();
        gui_.frames(2, body());
    }
    void TearDown() override {
        // LongTextsAreBoundedByTheScreen ends on a 400x250 display. The size is put back here and
        // not in that test, because TearDown also runs when an assertion has cut a test short.
        ImGui::GetIO().DisplaySize = ImVec2(640, 600);
        AppTest::TearDown();
    }
    // The two extra frames let the chosen dialog be drawn, so callers may ask gui_ for its
    // contents as soon as this returns.
    void from_help_menu(std::string_view item) {
        gui_.click("Help", body());
        gui_.click(item, body());
        gui_.frames(2, body());
    }
    // Gives a size of 0x0 for an item that was not drawn, so a missing item fails the size
    // comparison and no empty optional is dereferenced.
    ImVec2 size_of(std::string_view label) {
        const auto item = gui_.find(label);
        if (!item.has_value()) return {};
        return {item->max.x - item->min.x, item->max.y - item->min.y};
    }

    state::VaultSession* session_ = nullptr;
};

TEST_F(HelpDialogs, HelpMenuOpensEachDialogAndCloseOrEscapeLeavesIt) {
    struct Case {
        const char* item;
        // The position in the VaultModal variant, computed from a value of the type, so the table
        // survives a reordering of the variant's alternatives.
        std::size_t kind;
        const char* shown;  // something only that dialog draws
    };
    // The About row spells the version out, so this table has to change together with the version
    // the dialog draws.
    const Case cases[] = {
        {"User Guide", VaultModal(modal::UserGuide{}).index(), "user_guide"},
        {"Open-Source Notices", VaultModal(modal::OpenSourceNotices{}).index(), "open_source_notices_text"},
        {"About Tarnwick", VaultModal(modal::About{}).index(), "Version 1.0.40"},
    };
    for (const Case& c : cases) {
        // Three dialogs times two ways out make six rounds. Each round must end with no dialog
        // open, or the next one could not reach the Help menu in the same state.
        for (const bool escape : {false, true}) {
            SCOPED_TRACE(std::string(c.item) + (escape ? " / Escape" : " / Close"));
            from_help_menu(c.item);
            ASSERT_EQ(session_->modal.index(), c.kind);
            EXPECT_TRUE(gui_.shows(c.shown));
            if (escape) {
                gui_.press(ImGuiKey_Escape, body());
            } else {
                gui_.click("Close", body());
            }
            // The dialog may still have been drawn in the frame that handled the key or the click,
            // so its absence is checked one frame later.
            gui_.frame(body());
            EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
            EXPECT_FALSE(gui_.shows(c.shown));
        }
    }
}

TEST_F(HelpDialogs, AboutShowsItsTextsInAFixedArea) {
    from_help_menu("About Tarnwick");
    for (const std::string_view text : {kProductName, kVersionText, kTagline, kNoticesButton, kCloseButton}) {
        EXPECT_TRUE(gui_.shows(text)) << text;
    }
    const ImVec2 area = size_of(kAboutArea);
    EXPECT_FLOAT_EQ(area.x, 400.0F);
    EXPECT_FLOAT_EQ(area.y, 305.0F);
    // Every item lies inside the area, centred on it.
    const auto box = gui_.find(kAboutArea);
    // Vertically an item only has to stay between the area's edges; horizontally its centre may be
    // at most one pixel off the area's centre.
    for (const std::string_view text : {kProductName, kVersionText, kCloseButton}) {
        const auto item = gui_.find(text);
        ASSERT_TRUE(item.has_value());
        EXPECT_GE(item->min.y, box->min.y);
        EXPECT_LE(item->max.y, box->max.y);
        EXPECT_NEAR(item->centre().x, box->centre().x, 1.0F) << text;
    }
}

TEST_F(HelpDialogs, AboutNoticesButtonReplacesTheAboutBox) {
    from_help_menu("About Tarnwick");
    // The button swaps one modal for the other, so nothing is stacked: the Escape further down
    // leads to no dialog at all and not back to the About box.
    gui_.click(kNoticesButton, body());
    gui_.frame(body());
    EXPECT_TRUE(std::holds_alternative<modal::OpenSourceNotices>(session_->modal));
    EXPECT_FALSE(gui_.shows(kVersionText));
    EXPECT_TRUE(gui_.shows(kNoticesText));
    gui_.press(ImGuiKey_Escape, body());
    EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
}

TEST_F(HelpDialogs, LongTextsAreBoundedByTheScreen) {
    struct Case {
        ImVec2 screen;
        float notices_width;
        float guide_height;
        float notices_height;
    };
    // At 640x600 the notices leave 80 of the width and 140 of the height free, the guide 100 of
    // the height. The same margins at 400x250 would give 320, 110 and 150, but the expected sizes
    // stop at 360, 200 and 200. On the 2000 wide screen the width stops at 680 instead of 1920.
    const Case cases[] = {
        {ImVec2(2000, 1000), 680, 900, 860},
        {ImVec2(640, 600), 560, 500, 460},
        {ImVec2(400, 250), 360, 200, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.screen.x) + "x" + std::to_string(c.screen.y));
        ImGui::GetIO().DisplaySize = c.screen;
        // The size functions are checked on their own before the drawn items, so a failure tells a
        // wrong bound from a layout that ignores it.
        EXPECT_FLOAT_EQ(notices_width(c.screen.x), c.notices_width);
        EXPECT_FLOAT_EQ(user_guide_max_height(c.screen.y), c.guide_height);
        EXPECT_FLOAT_EQ(notices_max_height(c.screen.y), c.notices_height);

        // Setting the modal directly goes round the menu. The three frames give the layout time to
        // settle before the size is read.
        session_->modal = modal::UserGuide{};
        gui_.frames(3, body());
        EXPECT_FLOAT_EQ(size_of(kUserGuideViewer).y, c.guide_height);
        session_->modal = modal::OpenSourceNotices{};
        gui_.frames(3, body());
        EXPECT_FLOAT_EQ(size_of(kNoticesArea).x, c.notices_width);
        EXPECT_FLOAT_EQ(size_of(kNoticesArea).y, c.notices_height);
        session_->modal = modal::None{};
        gui_.frame(body());
    }
}

TEST_F(HelpDialogs, UserGuideIsParsedOnceAndShowsItsSections) {
    from_help_menu("User Guide");
    // A parse per frame would show in the count after these frames, and a parse per opening after
    // the second visit below. The cache belongs to app_, so it outlives the dialog.
    gui_.frames(5, body());
    session_->modal = modal::None{};
    gui_.frame(body());
    from_help_menu("User Guide");
    EXPECT_EQ(app_->markdown_cache.parse_count(), 1U);
    EXPECT_TRUE(gui_.shows("Tarnwick User Guide"));
    EXPECT_TRUE(gui_.shows("Getting started"));
}

TEST(HelpTexts, GuideFollowsTheTopicOrder) {
    const md::Document doc = md::parse(user_guide_text());
    std::vector<std::string> sections;
    for (const md::Block& b : doc.blocks) {
        if (b.kind == md::BlockKind::Heading && b.level == 2) sections.push_back(b.plain_text());
    }
    const std::vector<std::string> expected = {
        "Getting started", "Google Drive sync", "Using Tarnwick", "Importing data", "Changing the Master Passphrase",
        "Danger zone"};
    // Comparing the whole list catches a section that is missing, added or out of order; headings
    // of other levels are not looked at.
    EXPECT_EQ(sections, expected);
    // Sync is in this build: the guide tells how to turn it on and promises nothing for later.
    EXPECT_NE(user_guide_text().find("**Sync with Google Drive**"), std::string_view::npos);
    EXPECT_EQ(user_guide_text().find("no Google Drive client"), std::string_view::npos);
    EXPECT_EQ(user_guide_text().find("When sync arrives"), std::string_view::npos);
}

TEST(HelpTexts, NoticesOpenWithTheirTitleBlockAndNameWhatTheProgramCarries) {
    const std::string_view text = notices_text();
    const std::string rule(72, '=');
    // Taking 73 characters includes the line break, so a first line longer than 72 equals signs
    // fails as well as a shorter one.
    EXPECT_EQ(text.substr(0, rule.size() + 1), rule + "\n");
    EXPECT_NE(text.find("\nTarnwick - Open-Source Notices\n" + rule + "\n"), std::string_view::npos);
    for (const char* name : {"libsodium",
                             "libargon2",
                             "utf8proc",
                             "nlohmann-json",
                             "zxcvbn-c",
                             "libcurl",
                             "Asio",
                             "libpsl",
                             "Public Suffix List",
                             "md4c",
                             "Dear ImGui",
                             "SDL2",
                             "FreeType",
                             "stb",
                             "Libgcrypt",
                             "ProggyClean",
                             "DejaVu Sans",
                             "DejaVu Sans Mono",
                             "Symbola",
                             "GNU LESSER GENERAL PUBLIC LICENSE, Version 2.1"}) {
        EXPECT_NE(text.find(name), std::string_view::npos) << name;
    }
}

TEST(Markdown, BlocksAndSpansCarryTheirKindsAndStyles) {
    const md::Document doc = md::parse(
        "# Title\n\n"
        "Plain *soft* **strong** `code` [link](https://example.com)\nnext line\n\n"
        "- one\n- two\n  - nested\n\n"
        "3. third\n4. fourth\n\n"
        "- loose\n\n  second paragraph\n\n"
        "```\nline 1\nline 2\n```\n\n"
        "---\n");
    struct Expect {
        md::BlockKind kind;
        int level;
        const char* marker;
        const char* text;
    };
    // The less obvious rows: the line break inside the paragraph turns into a space, a numbered
    // list keeps its start (3, then 4), and the second paragraph of a loose item is a Paragraph
    // block of level 1 without a marker, which ties it to its item. The code block loses its last
    // line break.
    const Expect expected[] = {
        {md::BlockKind::Heading, 1, "", "Title"},
        {md::BlockKind::Paragraph, 0, "", "Plain soft strong code link next line"},
        {md::BlockKind::ListItem, 1, "\xE2\x80\xA2", "one"},
        {md::BlockKind::ListItem, 1, "\xE2\x80\xA2", "two"},
        {md::BlockKind::ListItem, 2, "\xE2\x80\xA2", "nested"},
        {md::BlockKind::ListItem, 1, "3.", "third"},
        {md::BlockKind::ListItem, 1, "4.", "fourth"},
        {md::BlockKind::ListItem, 1, "\xE2\x80\xA2", "loose"},
        {md::BlockKind::Paragraph, 1, "", "second paragraph"},
        {md::BlockKind::CodeBlock, 0, "", "line 1\nline 2"},
        {md::BlockKind::Rule, 0, "", ""},
    };
    // This has to be fatal, because the loop below uses the document's block count to index the
    // expected table.
    ASSERT_EQ(doc.blocks.size(), std::size(expected));
    for (std::size_t i = 0; i < doc.blocks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(doc.blocks[i].kind, expected[i].kind);
        EXPECT_EQ(doc.blocks[i].level, expected[i].level);
        EXPECT_EQ(doc.blocks[i].marker, expected[i].marker);
        EXPECT_EQ(doc.blocks[i].plain_text(), expected[i].text);
    }
    std::vector<std::pair<std::string, unsigned>> styled;
    // Block 1 is the paragraph with the inline styles. Styles are compared for equality, so a span
    // carrying a further style fails, and the link's span holds its visible text, not its address.
    for (const md::Span& s : doc.blocks[1].spans) {
        if (s.style != md::kPlain) styled.emplace_back(s.text, s.style);
    }
    const std::vector<std::pair<std::string, unsigned>> want = {
        {"soft", md::kEmphasis}, {"strong", md::kStrong}, {"code", md::kCode}, {"link", md::kLink}};
    EXPECT_EQ(styled, want);
}

// Raw HTML is never interpreted: it stays visible as the text it is.
TEST(Markdown, RawHtmlStaysText) {
    const md::Document doc = md::parse("a <b>bold</b> word\n");
    ASSERT_EQ(doc.blocks.size(), 1U);
    EXPECT_EQ(doc.blocks[0].plain_text(), "a <b>bold</b> word");
}

TEST(Markdown, CacheParsesAnIdOnce) {
    md::Cache cache;
    const md::Document& first = cache.get("guide", "# One\n");
    const md::Document& again = cache.get("guide", "# Two\n");
    // The id alone decides: the second call gets the stored document and its new text is ignored.
    // A caller whose text changes therefore needs another id, as the "other" lookup below shows.
    EXPECT_EQ(&first, &again);
    EXPECT_EQ(cache.parse_count(), 1U);
    EXPECT_EQ(cache.get("other", "# Two\n").blocks.at(0).plain_text(), "Two");
    EXPECT_EQ(cache.parse_count(), 2U);
}

}  // namespace
}  // namespace tarnwick::views::vault
