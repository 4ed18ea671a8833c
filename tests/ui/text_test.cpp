// Text fields, the slot mapping, the symbol glyphs and the wiping of ImGui's memory, through real
// headless frames. Typed text goes in the way SDL_TEXTINPUT reaches the program.
#include "gui/text.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/charmap.h"
#include "gui/fonts.h"
#include "gui/glyphs.h"
#include "gui/memory.h"
#include "support/gui_harness.h"
#include "utf8.h"
#include "views/vault/dialogs.h"

namespace tarnwick::gui {
namespace {

using test::GuiHarness;

// Written as escapes so that what each test means is visible byte for byte.
constexpr std::string_view kPassphrase = "p\u00E4ssw\u00F6rd\U0001F512\U0001F98A";  // pässwörd🔒🦊
constexpr std::string_view kFox = "\U0001F98A";
constexpr std::string_view kTitle = "Caf\u00E9 \U0001F355";  // Café 🍕
constexpr std::string_view kNotes = "first line\nsecond \U0001F600 line\n\uE000 kept private\n";

std::string str(const SecretString& s) { return std::string(s.view()); }

// The code points of a UTF-8 text (malformed bytes as 0xFFFFFFFF).
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i).value_or(0xFFFFFFFF));
    return out;
}

void in_window(const std::function<void()>& content) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(640, 600));
    ImGui::Begin("##text_test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    content();
    ImGui::End();
}

TEST(Charmap, EveryTextRoundTripsWithOneEditCharacterPerCharacter) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected_edit;  // empty: only the generic properties are checked
    };
    const std::vector<Case> cases = {
        {"ASCII passes unchanged", "hunter2", "hunter2"},
        {"Latin-1 and other BMP text pass unchanged", "Caf\u00E9 \u0416 \u4E2D \uFFFD",
         "Caf\u00E9 \u0416 \u4E2D \uFFFD"},
        {"the program's symbols hold the first four slots",
         std::string(kLockSymbol) + " " + std::string(kEyeSymbol) + std::string(kSearchSymbol) +
             std::string(kClipboardSymbol),
         "\uE000 \uE001\uE002\uE003"},
        {"an emoji gets a slot of its own", "a\U0001F98Ab", ""},
        {"a private-use character is carried in another slot", "\uE000\uF8FF", ""},
        {"the last code point", "\U0010FFFF", ""},
        {"an embedded NUL", std::string("a\0b", 3), ""},
        {"the stand-in for typed slots is itself carried in a slot", "\uFFFF", ""},
        {"a malformed byte passes untouched", std::string("a\xFF") + "b", std::string("a\xFF") + "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecretString edit;
        ASSERT_TRUE(encode(c.text, edit));
        if (!c.expected_edit.empty()) {
            EXPECT_EQ(str(edit), c.expected_edit);
        }

        const auto in = code_points(c.text);
        const auto out = code_points(edit.view());
        ASSERT_EQ(in.size(), out.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (in[i] == 0xFFFFFFFF) continue;
            EXPECT_LE(out[i], 0xFFFFu);
            EXPECT_NE(out[i], 0u);
            if (needs_slot(in[i])) {
                EXPECT_GE(out[i], kFirstSlot);
                EXPECT_LE(out[i], kLastSlot);
                EXPECT_EQ(original_of(out[i]), in[i]);
            } else {
                EXPECT_EQ(out[i], in[i]);
            }
        }

        SecretString again;
        ASSERT_TRUE(encode(c.text, again));
        EXPECT_EQ(str(again), str(edit)) << "a character keeps its slot";
        SecretString back;
        decode(edit.view(), back);
        EXPECT_EQ(str(back), c.text);
    }
}

TEST(Charmap, FullTableLeavesTextAsItIsAndSaysSo) {
    const std::string puzzle = "\U0001F9E9";  // a character no other test uses
    forget_slots();  // an earlier run of this test, in a repeated run, left the puzzle its slot
    for (char32_t c = 0x20000; slots().size() < kLastSlot - kFirstSlot + 1; ++c) ASSERT_TRUE(slot_for(c).has_value());
    EXPECT_FALSE(slot_for(0x1F9E9).has_value());
    SecretString edit;
    EXPECT_FALSE(encode("x" + std::string(kLockSymbol) + puzzle, edit));
    EXPECT_EQ(str(edit), "x\uE000" + puzzle) << "what has no slot stays as it was";

    forget_slots();
    EXPECT_EQ(slots().size(), kProgramSlots);
    EXPECT_TRUE(slot_for(0x1F9E9).has_value());
    forget_slots();
}

class TextField : public ::testing::Test {
  protected:
    // Clicks the field so it takes keyboard focus (press, then release).
    void focus(std::string_view label) { ui_.click(label, body_); }

    GuiHarness ui_;
    std::function<void()> body_;
};

TEST_F(TextField, TypedPassphraseArrivesExactlyAndBackspaceRemovesOneWholeEmoji) {
    SecretString pass;
    FieldResult last;
    body_ = [&] {
        in_window([&] { last = secret_field("##pass", pass, false, {.flags = ImGuiInputTextFlags_EnterReturnsTrue}); });
    };
    ui_.frame(body_);
    focus("##pass");
    EXPECT_TRUE(last.active);

    ui_.type(kPassphrase, body_);
    EXPECT_TRUE(last.changed);
    EXPECT_EQ(str(pass), kPassphrase);

    ui_.press(ImGuiKey_Backspace, body_);
    EXPECT_EQ(str(pass), kPassphrase.substr(0, kPassphrase.size() - kFox.size()));
    ui_.type(kFox, body_);
    EXPECT_EQ(str(pass), kPassphrase);

    ui_.frame(body_);
    EXPECT_FALSE(last.changed);
    ui_.press(ImGuiKey_Enter, body_);
    EXPECT_TRUE(last.entered);
    EXPECT_FALSE(last.active);
    EXPECT_EQ(str(pass), kPassphrase);
}

TEST_F(TextField, PrefilledTitleAndNotesKeepEveryByteWhenShownAndWhenEdited) {
    SecretString title = secret_string(kTitle);
    SecretString notes = secret_string(kNotes);
    FieldResult title_result;
    FieldResult notes_result;
    body_ = [&] {
        in_window([&] {
            title_result = text_field("##title", title, {.width = 300.0F, .hint = "Title"});
            notes_result = multiline_field("##notes", notes, ImVec2(300, 120));
        });
    };
    ui_.frames(3, body_);
    EXPECT_FALSE(title_result.changed);
    EXPECT_FALSE(notes_result.changed);
    ASSERT_TRUE(ui_.shows("##title"));
    EXPECT_EQ(ui_.find("##title")->kind, ItemKind::TextField);

    focus("##title");
    ImGui::GetIO().KeyCtrl = true;
    ui_.press(ImGuiKey_End, body_);
    ui_.type(std::string(" ") + std::string(kFox), body_);
    EXPECT_EQ(str(title), std::string(kTitle) + " " + std::string(kFox));
    EXPECT_EQ(str(notes), kNotes);

    focus("##notes");
    ImGui::GetIO().KeyCtrl = true;
    ui_.press(ImGuiKey_End, body_);
    ui_.type(kFox, body_);
    EXPECT_TRUE(notes_result.changed);
    EXPECT_EQ(str(notes), std::string(kNotes) + std::string(kFox));
    ui_.press(ImGuiKey_Backspace, body_);
    EXPECT_EQ(str(notes), kNotes);
    EXPECT_EQ(str(title), std::string(kTitle) + " " + std::string(kFox));
}

// The lines ImGui holds for the active field, and the width of the widest.
std::vector<std::string> active_lines() {
    const ImGuiInputTextState& state = GImGui->InputTextState;
    std::vector<std::string> lines(1);
    for (int i = 0; i < state.CurLenW; ++i) {
        const ImWchar c = state.TextW[i];
        if (c == '\n') {
            lines.emplace_back();
        } else if (c != '\r') {
            char utf8[5] = {};
            ImTextCharToUtf8(utf8, c);
            lines.back() += utf8;
        }
    }
    return lines;
}
float widest(const std::vector<std::string>& lines) {
    float w = 0;
    for (const std::string& l : lines) w = std::max(w, ImGui::CalcTextSize(l.c_str()).x);
    return w;
}

TEST_F(TextField, MultiLineTextWrapsAtTheFieldWidthAndKeepsItsBytes) {
    const std::string words =
        "The spare key is under the third flower pot on the left, and the alarm code is the year the house was "
        "built followed by the number of windows facing the street.";
    SecretString notes = secret_string(words);
    FieldResult last;
    constexpr float kWidth = 300;
    body_ = [&] { in_window([&] { last = multiline_field("##notes", notes, ImVec2(kWidth, 120)); }); };
    ui_.frames(3, body_);
    EXPECT_FALSE(last.changed);
    focus("##notes");
    ASSERT_TRUE(last.active);
    const float text_width = kWidth - ImGui::GetStyle().FramePadding.x * 2;
    EXPECT_GT(active_lines().size(), 2U);
    EXPECT_LE(widest(active_lines()), text_width);
    EXPECT_EQ(str(notes), words);

    // Typing on wraps again as the line fills; the text itself has no breaks of the wrapper's.
    const std::string more = " Ring twice, then wait for the dog to stop barking before you open the gate.";
    ImGui::GetIO().KeyCtrl = true;
    ui_.press(ImGuiKey_End, body_);
    ui_.type(more, body_);
    EXPECT_EQ(str(notes), words + more);
    EXPECT_LE(widest(active_lines()), text_width);

    // Backspace at the start of a wrapped line takes the character before the break, not the break.
    ui_.press(ImGuiKey_Home, body_);
    const std::vector<std::string> lines = active_lines();
    std::size_t line_start = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) line_start += lines[i].size();
    ui_.press(ImGuiKey_Backspace, body_);
    const std::string typed = words + more;
    EXPECT_EQ(str(notes), typed.substr(0, line_start - 1) + typed.substr(line_start));

    // A hard line break stays the user's: Enter then Backspace leaves the text as it was.
    ui_.press(ImGuiKey_Enter, body_);
    EXPECT_EQ(str(notes).find('\n'), line_start - 1);
    ui_.press(ImGuiKey_Backspace, body_);
    EXPECT_EQ(str(notes), typed.substr(0, line_start - 1) + typed.substr(line_start));
    EXPECT_EQ(str(notes).find('\r'), std::string::npos);
}

TEST_F(TextField, MultiLineTextHoldingACarriageReturnIsShownUnwrappedAndKept) {
    const std::string crlf =
        "an imported note\r\nwith a Windows line end and one long line that would wrap otherwise "
        "at three hundred points";
    SecretString notes = secret_string(crlf);
    FieldResult last;
    body_ = [&] { in_window([&] { last = multiline_field("##notes", notes, ImVec2(300, 120)); }); };
    ui_.frames(2, body_);
    focus("##notes");
    EXPECT_EQ(active_lines().size(), 2U);
    ImGui::GetIO().KeyCtrl = true;
    ui_.press(ImGuiKey_End, body_);
    ui_.type(".", body_);
    EXPECT_EQ(str(notes), crlf + ".");
}

std::string g_clipboard;
const char* fake_get_clipboard(void*) { return g_clipboard.c_str(); }
void fake_set_clipboard(void*, const char* text) { g_clipboard = text; }

TEST_F(TextField, ClipboardCarriesTheRealCharactersBothWays) {
    ImGuiIO& io = ImGui::GetIO();
    io.GetClipboardTextFn = fake_get_clipboard;
    io.SetClipboardTextFn = fake_set_clipboard;
    install_clipboard_mapping();
    install_clipboard_mapping();  // a second call must not wrap the wrapper

    SecretString title = secret_string(kTitle);
    SecretString pass;
    body_ = [&] {
        in_window([&] {
            (void)text_field("##title", title);
            (void)secret_field("##pass", pass, false);
        });
    };
    ui_.frame(body_);
    focus("##title");
    io.KeyCtrl = true;
    ui_.press(ImGuiKey_A, body_);
    io.KeyCtrl = true;
    ui_.press(ImGuiKey_C, body_);
    EXPECT_EQ(g_clipboard, kTitle);

    g_clipboard = std::string(kPassphrase);
    focus("##pass");
    io.KeyCtrl = true;
    ui_.press(ImGuiKey_V, body_);
    EXPECT_EQ(str(pass), kPassphrase);
}

// What the fields' clipboard and the window's title become on their way through SDL: on Windows it
// converts them to and from UTF-16 with its iconv wrapper, and a build whose wrapper refuses the
// conversion hands every paste over as nothing.
TEST(SdlText, Utf8RoundTripsThroughUtf16) {
    const std::string text = "Zażółć gęślą jaźń € 𝄞";
    char* wide = SDL_iconv_string("UTF-16LE", "UTF-8", text.c_str(), text.size() + 1);
    ASSERT_NE(wide, nullptr);
    std::size_t bytes = 0;  // up to and with the terminating zero unit
    while (wide[bytes] != 0 || wide[bytes + 1] != 0) bytes += 2;
    bytes += 2;
    EXPECT_EQ(std::string(wide, 6), std::string("Z\0a\0\x7c\x01", 6));  // ż is one unit
    EXPECT_EQ(bytes, 2 * (20 + 2 + 1));                                 // 𝄞 is a surrogate pair
    char* back = SDL_iconv_string("UTF-8", "UTF-16LE", wide, bytes);
    SDL_free(wide);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back), text);
    SDL_free(back);
}

TEST_F(TextField, ProgramSymbolsAreDrawnMappedAndRecordedAsWritten) {
    bool revealed = false;
    const std::string locked = std::string(kLockSymbol) + " Locked";
    body_ = [&] {
        in_window([&] {
            text(locked);
            const std::string_view label = revealed ? kEyeSymbol : kLockSymbol;
            if (ImGui::Button(DisplayText(label).c_str())) revealed = !revealed;
            record_last_item(label, ItemKind::Button);
        });
    };
    ui_.frame(body_);
    ASSERT_TRUE(ui_.shows(locked));
    EXPECT_EQ(ui_.find(locked)->kind, ItemKind::Text);
    EXPECT_EQ(std::string(DisplayText(locked).c_str()), "\uE000 Locked");

    ui_.click(kLockSymbol, body_);
    EXPECT_TRUE(revealed);
    ui_.frame(body_);
    EXPECT_TRUE(ui_.shows(kEyeSymbol));
    EXPECT_FALSE(ui_.shows(kLockSymbol));
}

// All zero: nothing of what was typed is left in those bytes.
template <class T>
bool all_zero(const ImVector<T>& v) {
    const auto* p = reinterpret_cast<const unsigned char*>(v.Data);
    return std::all_of(p, p + static_cast<std::size_t>(v.Capacity) * sizeof(T), [](unsigned char b) { return b == 0; });
}
bool all_zero(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

class GuiMemory : public TextField {
  protected:
    // Types the passphrase into a masked field, deletes and retypes its last character (so the undo
    // records hold it too) and leaves the field with Enter.
    void type_passphrase() {
        body_ = [&] {
            in_window(
                [&] { (void)secret_field("##pass", pass_, false, {.flags = ImGuiInputTextFlags_EnterReturnsTrue}); });
        };
        ui_.frame(body_);
        focus("##pass");
        ui_.type(kPassphrase, body_);
        ui_.press(ImGuiKey_Backspace, body_);
        ui_.type(kFox, body_);
        ui_.press(ImGuiKey_Enter, body_);
        ASSERT_EQ(str(pass_), kPassphrase);
    }

    SecretString pass_;
};

TEST_F(GuiMemory, ForgettingSecretFieldsLeavesNoTraceOfATypedPassphrase) {
    type_passphrase();
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiInputTextState& state = g.InputTextState;
    // The residue this is about: ImGui keeps the text after the field was left.
    ASSERT_FALSE(all_zero(state.TextW));
    ASSERT_FALSE(all_zero(state.InitialTextA));
    ASSERT_FALSE(all_zero(&state.Stb.undostate, sizeof(state.Stb.undostate)));
    ASSERT_FALSE(all_zero(g.IO.InputQueueCharacters));

    forget_secret_fields();

    EXPECT_TRUE(all_zero(state.TextW));
    EXPECT_TRUE(all_zero(state.TextA));
    EXPECT_TRUE(all_zero(state.InitialTextA));
    EXPECT_TRUE(all_zero(&state.Stb, sizeof(state.Stb)));
    EXPECT_TRUE(all_zero(g.IO.InputQueueCharacters));
    EXPECT_EQ(state.ID, 0u);
    EXPECT_EQ(g.ActiveId, 0u);

    ui_.frame(body_);
    EXPECT_EQ(str(pass_), kPassphrase) << "the program's buffer is not ImGui's to wipe";
}

TEST_F(GuiMemory, ResetReplacesWidgetMemoryButKeepsAtlasStyleAndIo) {
    type_passphrase();
    ImGuiContext* const ctx = ImGui::GetCurrentContext();
    ImFontAtlas* const atlas = ctx->IO.Fonts;
    ImGui::GetStyle().FrameRounding = 7.0F;
    ImGui::GetIO().KeyRepeatDelay = 0.5F;
    ASSERT_NE(ImGui::FindWindowByName("##text_test"), nullptr);
    ASSERT_GT(slots().size(), kProgramSlots);

    request_gui_memory_reset();
    EXPECT_TRUE(apply_requested_gui_memory_reset());
    EXPECT_FALSE(apply_requested_gui_memory_reset());

    EXPECT_EQ(ImGui::GetCurrentContext(), ctx);
    EXPECT_EQ(ImGui::GetIO().Fonts, atlas);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FrameRounding, 7.0F);
    EXPECT_FLOAT_EQ(ImGui::GetIO().KeyRepeatDelay, 0.5F);
    EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr);
    EXPECT_EQ(ImGui::FindWindowByName("##text_test"), nullptr);
    EXPECT_EQ(ctx->InputTextState.TextW.Capacity, 0);
    EXPECT_EQ(ctx->InputTextState.InitialTextA.Capacity, 0);
    EXPECT_EQ(slots().size(), kProgramSlots) << "the typed emoji's slot is forgotten";

    // The fresh context works: the field takes a passphrase again.
    pass_.clear();
    type_passphrase();
    EXPECT_EQ(str(pass_), kPassphrase);
}

std::vector<unsigned char> g_released;
void inspect_release(void* block, std::size_t size) {
    const auto* b = static_cast<const unsigned char*>(block);
    g_released.assign(b, b + size);
    std::free(block);
}

TEST(GuiMemoryAllocator, FreedBlocksAreZeroedOverTheirWholeUsableSize) {
    install_wiping_allocator();
    testing::set_block_release(inspect_release);
    void* block = IM_ALLOC(100);
    std::memset(block, 0xA5, heap_block_size(block));
    IM_FREE(block);
    testing::set_block_release(nullptr);

    ASSERT_GE(g_released.size(), 100u);
    EXPECT_TRUE(all_zero(g_released.data(), g_released.size()));
}

// The custom glyph ImGui draws for a slot in the atlas's first font, and whether its pixels have ink.
const ImFontAtlasCustomRect* slot_rect(const ImFontAtlas& atlas, char32_t slot) {
    for (const ImFontAtlasCustomRect& r : atlas.CustomRects) {
        if (r.Font == atlas.Fonts[0] && r.GlyphID == slot) return &r;
    }
    return nullptr;
}
bool has_ink(const ImFontAtlas& atlas, const ImFontAtlasCustomRect& r) {
    for (int y = r.Y; y < r.Y + r.Height; ++y) {
        for (int x = r.X; x < r.X + r.Width; ++x) {
            if (atlas.TexPixelsAlpha8[y * atlas.TexWidth + x] != 0) return true;
        }
    }
    return false;
}

TEST(Glyphs, SlotsAreDrawnFromTheSymbolFontWhereItHasTheCharacter) {
    ImFontAtlas atlas;
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.AddFontDefault();
    ASSERT_TRUE(refresh_atlas(atlas));
    EXPECT_FALSE(refresh_atlas(atlas)) << "nothing new, nothing rebuilt";
    EXPECT_GE(atlas.PackIdMouseCursors, 0) << "ImGui's own rectangles are still packed";

    const ImFont& font = *atlas.Fonts[0];
    for (std::size_t i = 0; i < kProgramSlots; ++i) {
        SCOPED_TRACE(i);
        const char16_t slot = slots()[i].slot;
        const ImFontGlyph* glyph = font.FindGlyphNoFallback(slot);
        ASSERT_NE(glyph, nullptr);
        EXPECT_GT(glyph->AdvanceX, 0.0F);
        EXPECT_GE(glyph->Y0, 0.0F) << "lowered from the line's top to the baseline";
        const ImFontAtlasCustomRect* rect = slot_rect(atlas, slot);
        ASSERT_NE(rect, nullptr);
        EXPECT_TRUE(has_ink(atlas, *rect));
    }

    // A character only the symbol font has brings a rebuild; one no font has does not.
    const auto fox = slot_for(0x1F98A);
    ASSERT_TRUE(fox.has_value());
    if (font.FindGlyphNoFallback(*fox) == nullptr) {
        EXPECT_TRUE(refresh_atlas(atlas));
        EXPECT_NE(font.FindGlyphNoFallback(*fox), nullptr);
    }
    const auto nobody = slot_for(0x10FFFD);
    ASSERT_TRUE(nobody.has_value());
    EXPECT_FALSE(refresh_atlas(atlas));
    EXPECT_EQ(font.FindGlyphNoFallback(*nobody), nullptr);
    EXPECT_EQ(font.FindGlyph(*nobody), font.FallbackGlyph);

    // Forgetting the user's slots takes their glyphs out of the atlas again.
    forget_slots();
    EXPECT_TRUE(refresh_atlas(atlas));
    EXPECT_EQ(font.FindGlyphNoFallback(*fox), nullptr);
    EXPECT_NE(font.FindGlyphNoFallback(slots()[0].slot), nullptr);
}

// What ImGui's text renderer does with each character of a displayed text: the glyph FindGlyph
// gives it. Counts the characters drawn as the font's fallback (U+FFFD) and those that take room
// or ink although they should draw nothing.
struct Drawn {
    int fallbacks = 0;
    int visible_ignorables = 0;
};
Drawn drawn(const ImFont& font, std::string_view text, const std::vector<char32_t>& ignorable) {
    const DisplayText shown(text);
    Drawn d;
    for (const char* p = shown.c_str(); p < shown.end();) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, shown.end());
        const ImFontGlyph* g = font.FindGlyph(static_cast<ImWchar>(c));
        const auto original = original_of(c).value_or(c);
        if (std::find(ignorable.begin(), ignorable.end(), original) != ignorable.end()) {
            if (g == nullptr || g->Visible != 0 || g->AdvanceX != 0.0F) ++d.visible_ignorables;
        } else if (g == font.FallbackGlyph) {
            ++d.fallbacks;
        }
    }
    return d;
}

// Every symbol the program's own texts use, drawn in every style at sizes the screens use: none
// comes out as U+FFFD, and the variation selector of the move button's arrow draws nothing.
TEST(Glyphs, EveryProgramSymbolHasAGlyphInEveryStyle) {
    GuiHarness ui;
    const std::vector<std::string_view> symbols = {
        kLockSymbol,
        kEyeSymbol,
        kSearchSymbol,
        kClipboardSymbol,
        "\u274C",                             // the search field's clear button
        views::vault::kMoveHere,              // the move target's arrow, with U+FE0F
        "\u26A0 CAUTION",                     // banners and the portable caution
        "A\u2013Z \u2014 \u2022 \u2026",      // generator chips, banners, bullets, truncation
        "\u00A9 \u00E1 \u0161 \u201C\u201D",  // the notices
    };
    struct Style {
        FontStyle style;
        float points;
    };
    const std::vector<Style> styles = {{FontStyle::Proportional, kBodyPoints}, {FontStyle::Proportional, 18.0F},
                                       {FontStyle::Bold, kBodyPoints},         {FontStyle::Bold, 22.0F},
                                       {FontStyle::Monospace, 14.0F},          {FontStyle::Monospace, 11.5F}};
    const auto body = [&] {
        in_window([&] {
            for (const Style& st : styles) {
                const FontScope scope(st.points, st.style);
                for (std::string_view s : symbols) text(s);
            }
        });
    };
    ui.frames(3, body);  // the first frame asks for the fonts it lacks; the atlas adds them between frames

    for (const Style& st : styles) {
        const ImFont* f = font(st.style, st.points);
        ASSERT_EQ(f->FontSize, st.points) << "the atlas holds the font itself, not a scaled stand-in";
        for (std::string_view s : symbols) {
            SCOPED_TRACE(::testing::Message() << static_cast<int>(st.style) << " " << st.points << " " << s);
            const Drawn d = drawn(*f, s, {0xFE0F});
            EXPECT_EQ(d.fallbacks, 0);
            EXPECT_EQ(d.visible_ignorables, 0);
        }
    }
}

// Characters that draw nothing take no room and show no ink, whichever font has or lacks a glyph
// for them; beside them the text draws as it would without them.
TEST(Glyphs, DefaultIgnorableCharactersDrawNothing) {
    GuiHarness ui;
    const std::vector<char32_t> ignorable = {0x00AD, 0x200B, 0x200D, 0x2060, 0xFE0E, 0xFE0F, 0xFEFF, 0xE0100};
    std::string all = "a";
    for (const char32_t c : ignorable) {
        char b[4];
        all.append(b, utf8::encode(c, b));
    }
    all += "b";
    ui.frames(2, [&] { in_window([&] { text(all); }); });

    for (const FontStyle style : {FontStyle::Proportional, FontStyle::Bold}) {
        SCOPED_TRACE(static_cast<int>(style));
        const ImFont& f = *font(style, kBodyPoints);
        const Drawn d = drawn(f, all, ignorable);
        EXPECT_EQ(d.fallbacks, 0);
        EXPECT_EQ(d.visible_ignorables, 0);
        const DisplayText shown(all);
        const DisplayText plain("ab");
        EXPECT_FLOAT_EQ(f.CalcTextSizeA(kBodyPoints, FLT_MAX, 0, shown.c_str(), shown.end()).x,
                        f.CalcTextSizeA(kBodyPoints, FLT_MAX, 0, plain.c_str(), plain.end()).x);
    }
}

// Text met for the first time is rasterised by the next refresh, from the embedded faces or, for
// scripts they lack, not at all without a fallback font; forgetting the met characters drops
// their glyphs again.
TEST(Glyphs, MetCharactersAreRasterisedOnDemandAndForgotten) {
    GuiHarness ui;
    constexpr std::string_view kCyrillic = "\u0416\u0438\u0437\u043D\u044C";  // Жизнь
    const ImFont& f = *font(FontStyle::Proportional, kBodyPoints);
    ASSERT_EQ(f.FindGlyphNoFallback(0x0416), nullptr) << "not in the base set";
    ui.frame([&] { in_window([&] { text(kCyrillic); }); });
    EXPECT_EQ(f.FindGlyphNoFallback(0x0416), nullptr) << "drawn before the atlas caught up";
    EXPECT_TRUE(refresh_atlas(*ImGui::GetIO().Fonts));
    EXPECT_NE(f.FindGlyphNoFallback(0x0416), nullptr);
    EXPECT_FALSE(refresh_atlas(*ImGui::GetIO().Fonts)) << "nothing new, nothing rebuilt";

    forget_slots();
    EXPECT_TRUE(met_characters().empty());
    EXPECT_TRUE(refresh_atlas(*ImGui::GetIO().Fonts));
    EXPECT_EQ(f.FindGlyphNoFallback(0x0416), nullptr);
}

TEST(Glyphs, DisplayScaleComesInQuarterStepsFromOneAndAQuarter) {
    struct Case {
        float dpi;
        float scale;
    };
    const Case cases[] = {
        {0.0F, 1.0F},   {-96.0F, 1.0F},  {72.0F, 1.0F},   {96.0F, 1.0F},   {108.0F, 1.0F},  // physical DPI scatter
        {119.0F, 1.0F}, {120.0F, 1.25F}, {144.0F, 1.5F},  {163.0F, 1.75F}, {168.0F, 1.75F},
        {192.0F, 2.0F}, {288.0F, 3.0F},  {1000.0F, 4.0F}, {NAN, 1.0F},     {INFINITY, 4.0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpi);
        EXPECT_EQ(scale_for_dpi(c.dpi), c.scale);
    }
}

// A display of another scale re-rasterises the fonts at points x scale pixels while the screens go
// on measuring in points: text keeps its size in points and gains pixels.
TEST(Glyphs, AScaleChangeRasterisesEveryFontAgainAndKeepsSizesInPoints) {
    GuiHarness gui;
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    const auto text_width = [&] {
        float width = 0;
        gui.frame([&] {
            ImGui::Begin("scaled");
            {
                const FontScope bold(20.0F, FontStyle::Bold);
                width = ImGui::CalcTextSize("Sync with Google Drive").x;
                EXPECT_FLOAT_EQ(ImGui::GetFontSize(), 20.0F);
            }
            ImGui::End();
        });
        gui.frame([] {});
        return width;
    };
    const float at_one = text_width();
    ImFont* body = ImGui::GetIO().FontDefault;
    ASSERT_FLOAT_EQ(body->FontSize, kBodyPoints);
    for (const float scale : {2.0F, 1.5F, 1.0F}) {
        SCOPED_TRACE(scale);
        set_display_scale(scale);
        EXPECT_TRUE(refresh_atlas(atlas));
        EXPECT_EQ(ImGui::GetIO().FontDefault, body);  // the same font, rebuilt
        EXPECT_FLOAT_EQ(body->FontSize, kBodyPoints * scale);
        EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 1.0F / scale);
        // Every source of every font, merged symbols included, is sized for the scale.
        for (const ImFontConfig& config : atlas.ConfigData) {
            EXPECT_EQ(std::fmod(config.SizePixels / scale * 2.0F, 1.0F), 0.0F) << config.Name;
        }
        // Hinting moves a glyph's advance by a fraction of a pixel, no more.
        EXPECT_NEAR(text_width(), at_one, at_one * 0.04F);
        EXPECT_FALSE(refresh_atlas(atlas));
    }
    set_display_scale(1.0F);
}

}  // namespace
}  // namespace tarnwick::gui
