// The User Guide against the program: every control the guide names in bold ("File > Settings",
// "Add Password") is drawn, under that name, on one of the screens the user meets. The test tours
// those screens in headless frames of the whole application and gathers every label they draw.
#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gui/registry.h"
#include "support/app_fixture.h"
#include "support/gui_harness.h"
#include "support/vault_files.h"
#include "views/start/start.h"
#include "views/vault/help_dialogs.h"
#include "views/vault/settings.h"

namespace tarnwick::views::vault {
namespace {

namespace tv = ::tarnwick::vault;

// The names the guide sets in bold, a menu path ("File > Settings") split into its steps, line
// breaks and runs of spaces as one space.
std::vector<std::string> bold_names(std::string_view guide) {
    std::vector<std::string> names;
    for (std::size_t at = guide.find("**"); at != std::string_view::npos;) {
        const std::size_t end = guide.find("**", at + 2);
        if (end == std::string_view::npos) {
            ADD_FAILURE() << "an unclosed ** at byte " << at;
            break;
        }
        std::string span;
        for (const char c : guide.substr(at + 2, end - at - 2)) {
            const char ch = c == '\n' ? ' ' : c;
            if (ch == ' ' && !span.empty() && span.back() == ' ') continue;
            span.push_back(ch);
        }
        for (std::size_t pos = 0;;) {
            const std::size_t sep = span.find(" > ", pos);
            names.push_back(span.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos));
            if (sep == std::string::npos) break;
            pos = sep + 3;
        }
        at = guide.find("**", end + 2);
    }
    return names;
}

// A label as the guide names it: without an icon in front ("🔍 Search:") and without the colon
// after a field's caption.
std::string as_named(std::string_view label) {
    if (const std::size_t space = label.find(' ');
        space != std::string_view::npos && static_cast<unsigned char>(label.front()) >= 0x80)
        label.remove_prefix(space + 1);
    if (label.ends_with(':')) label.remove_suffix(1);
    return std::string(label);
}

class UserGuide : public test::AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        ImGui::GetIO().DisplaySize = ImVec2(1100, 800);
    }
    // What the last frame drew, as the user reads it.
    void gather() {
        for (const gui::ItemRecord& r : gui::frame_items()) {
            shown_.insert(std::string(r.visible()));
            shown_.insert(as_named(r.visible()));
        }
    }
    void frames_and_gather(int n) {
        for (int i = 0; i < n; ++i) {
            frame();
            gather();
        }
    }
    void click_and_gather(std::string_view label) {
        gui_.click(label, body());
        frames_and_gather(3);
    }
    void escape() {
        gui_.press(ImGui::GetIO().KeyMap[ImGuiKey_Escape], body());
        frames_and_gather(2);
    }
    // Right-clicks a tree row and gathers its menu.
    void right_click_and_gather(const std::string& row) {
        ASSERT_TRUE(gui_.find(row).has_value()) << row;
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = gui_.find(row)->centre();
        frame();
        io.MouseDown[1] = true;
        frame();
        io.MouseDown[1] = false;
        frames_and_gather(3);
        escape();
    }
    void set_modal(state::VaultSession& s, VaultModal m) {
        s.modal = std::move(m);
        frames_and_gather(4);
    }

    // The welcome screen's two forms, drawn alone: which one the program shows depends on where
    // it runs from.
    void tour_welcome() {
        for (const bool portable_allowed : {false, true}) {
            gui_.frame([&] {
                ImGui::Begin("welcome");
                (void)start::draw_welcome(start::WelcomeView{portable_allowed});
                ImGui::End();
            });
            gather();
        }
    }

    void tour_vault_screen() {
        state::VaultSession& s = unlock();
        tv::Folder& mail = s.vault.root.subfolders.front();
        tv::PasswordEntry& inbox = mail.entries.front();
        inbox.url = tv::WipedText(std::string("https://mail.example.org"));
        const std::string folder_id(mail.id.view());
        const std::string entry_id = inbox.id;
        // An empty folder too: only its menu offers Delete Folder.
        auto empty = s.vault.add_folder(tv::kRootId, "Empty");
        ASSERT_TRUE(empty.has_value());
        const std::string empty_id(empty->view());
        frames_and_gather(3);

        // The menu bar and each menu; the File menu's Import submenu opens on hover.
        for (const char* menu : {"File", "Vault", "View", "Help"}) {
            click_and_gather(menu);
            if (std::string_view(menu) == "File") {
                ImGui::GetIO().MousePos = gui_.find("Import")->centre();
                frames_and_gather(3);
            }
            escape();
        }
        // The search box's clear button shows once there is text.
        gui_.click("##search", body());
        gui_.type("in", body());
        frames_and_gather(2);
        escape();
        s.modal = modal::None{};
        app_->search_text.clear();
        frames_and_gather(2);

        // The tree's menus, every folder open, then the details of the entry.
        gui_.click("View", body());
        gui_.click("Expand All", body());
        frames_and_gather(3);
        right_click_and_gather("##tree_folder:" + folder_id);
        right_click_and_gather("##tree_folder:" + empty_id);
        right_click_and_gather("##tree_entry:" + entry_id);
        click_and_gather("##tree_entry:" + entry_id);

        // The entry form, new and edited, and the generator it opens.
        set_modal(s, modal::NewEntry{folder_id});
        click_and_gather("Generate");
        escape();
        set_modal(s, modal::EditEntry{entry_id});
        set_modal(s, modal::None{});

        // Settings through the File menu, with the danger card opened.
        gui_.click("File", body());
        click_and_gather("Settings");
        click_and_gather(views::vault::kDangerTitle);
        escape();
    }

    std::set<std::string> shown_;
};

TEST_F(UserGuide, EveryControlItNamesIsOnTheScreen) {
    tour_welcome();
    tour_vault_screen();
    const std::vector<std::string> names = bold_names(user_guide_text());
    ASSERT_GT(names.size(), 40U);
    for (const std::string& name : names) EXPECT_TRUE(shown_.contains(name)) << "the guide names \"" << name << "\"";
}

TEST(UserGuideNames, BoldSpansAndMenuPathsAreSplitIntoNames) {
    EXPECT_EQ(bold_names("Open **File > Settings** and **Change...** in the **Master\n  Passphrase** row"),
              (std::vector<std::string>{"File", "Settings", "Change...", "Master Passphrase"}));
    EXPECT_EQ(as_named("\xF0\x9F\x94\x8D Search:"), "Search");
    EXPECT_EQ(as_named("Add Password"), "Add Password");
}

}  // namespace
}  // namespace tarnwick::views::vault
