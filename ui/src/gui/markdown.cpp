/*
 * Turns Markdown into a flat list of styled blocks and paints them through ImGui. parse gives md4c
 * five callbacks that share one Builder: the block and span callbacks move its state, and the text
 * callback appends to the block that state points at. Nesting survives only as a level, a marker
 * and style bits, so layout walks a plain vector. layout_block serves both measuring and painting
 * with a different emit, which keeps the reserved height equal to the drawn one. Layout and
 * drawing look up fonts and measure with them, so they belong inside a running ImGui frame.
 */
#include "gui/markdown.h"

#include <imgui.h>
#include <md4c.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <optional>

#include "gui/glyphs.h"
#include "gui/registry.h"

namespace tarnwick::gui::markdown {

std::string Block::plain_text() const {
    std::string out;
    for (const Span& s : spans) out += s.text;
    return out;
}

namespace {

// --- Parsing: md4c's callbacks into blocks ----------------------------------------------------

struct ListFrame {
    bool ordered = false;
    // Counted per open list, so a nested list does not disturb the numbering of the outer one.
    unsigned next_number = 1;
};

struct Builder {
    Document doc;
    std::vector<ListFrame> lists;
    // md4c nests spans properly, so this works as a stack: entering pushes one value and leaving
    // pops one.
    std::vector<unsigned> spans;  // the style of each open span
    // An index and not a pointer, because adding a block may move the vector's storage. Empty
    // means that the next text has to open a block itself.
    std::optional<std::size_t> current;
    bool item_fresh = false;  // the current block is a list item that has no text yet
    int quote_depth = 0;

    // Combines the whole stack anew each time, so closing an inner span restores the outer style
    // even when both set the same bit. Strong inside emphasis gives 1 | 2 = 3.
    unsigned style() const {
        unsigned s = kPlain;
        for (const unsigned v : spans) s |= v;
        return s;
    }
    int list_depth() const { return static_cast<int>(lists.size()); }

    // Makes the new block the target of the text that follows. The returned reference holds only
    // until the next block is added.
    Block& open_block(BlockKind kind, int level) {
        doc.blocks.push_back(Block{kind, level, {}, {}});
        current = doc.blocks.size() - 1;
        item_fresh = false;
        return doc.blocks.back();
    }
    // Text with no block of its own: a tight list item's text arrives without a paragraph.
    Block& block_for_text() {
        if (!current.has_value()) {
            open_block(quote_depth > 0 ? BlockKind::Quote : BlockKind::Paragraph, list_depth());
        }
        // Once the item has text, a further paragraph in it opens its own block, without a marker.
        item_fresh = false;
        return doc.blocks[*current];
    }
    // Merges a run into the previous span when the styles match. md4c may deliver one sentence in
    // pieces, for example around an entity; joined, "a&amp;b" is one word to layout_block, which
    // otherwise could wrap at the seams.
    void add_text(std::string_view text) {
        Block& b = block_for_text();
        const unsigned s = style();
        if (!b.spans.empty() && b.spans.back().style == s) {
            b.spans.back().text.append(text);
        } else {
            b.spans.push_back(Span{std::string(text), s});
        }
    }
};

// The type of detail depends on the block type, so each cast belongs to its case. Returning
// nonzero would make md4c abort the parse.
int enter_block(MD_BLOCKTYPE type, void* detail, void* user) {
    Builder& b = *static_cast<Builder*>(user);
    switch (type) {
        case MD_BLOCK_UL:
            // Detaches the enclosing item's block, so that nothing inside the new list is appended
            // to it.
            b.current.reset();
            b.lists.push_back(ListFrame{false, 1});
            break;
        case MD_BLOCK_OL:
            b.current.reset();
            b.lists.push_back(ListFrame{true, static_cast<const MD_BLOCK_OL_DETAIL*>(detail)->start});
            break;
        case MD_BLOCK_LI: {
            std::string marker = "\xE2\x80\xA2";  // U+2022 bullet
            // The number is read before it is advanced: a list that starts at 3 gives "3.", then
            // "4.".
            if (!b.lists.empty() && b.lists.back().ordered) marker = std::to_string(b.lists.back().next_number++) + ".";
            // The item's own list is already on the stack, so a top-level item has level 1 and its
            // indent leaves room for the marker on the left.
            b.open_block(BlockKind::ListItem, b.list_depth()).marker = std::move(marker);
            // Has to come after open_block, which clears the flag.
            b.item_fresh = true;
            break;
        }
        case MD_BLOCK_H:
            b.open_block(BlockKind::Heading, static_cast<int>(static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level));
            break;
        case MD_BLOCK_P:
            // A loose list item's first paragraph is the item itself.
            if (!b.item_fresh)
                b.open_block(b.quote_depth > 0 ? BlockKind::Quote : BlockKind::Paragraph, b.list_depth());
            break;
        case MD_BLOCK_CODE:
            b.open_block(BlockKind::CodeBlock, b.list_depth());
            break;
        case MD_BLOCK_HR:
            b.open_block(BlockKind::Rule, 0);
            break;
        case MD_BLOCK_QUOTE:
            // Quoted blocks are opened by the paragraphs inside. Their level carries the list
            // depth, not the quote depth, so a quote within a quote is drawn like a single one.
            b.current.reset();
            ++b.quote_depth;
            break;
        default:  // the document, tables (not enabled), HTML (disabled)
            break;
    }
    return 0;
}

int leave_block(MD_BLOCKTYPE type, void* /*detail*/, void* user) {
    Builder& b = *static_cast<Builder*>(user);
    switch (type) {
        case MD_BLOCK_UL:
        case MD_BLOCK_OL:
            if (!b.lists.empty()) b.lists.pop_back();
            // Text that follows a nested list in the outer item must start a new block instead of
            // joining the nested list's last item.
            b.current.reset();
            break;
        case MD_BLOCK_QUOTE:
            b.quote_depth = std::max(0, b.quote_depth - 1);
            b.current.reset();
            break;
        case MD_BLOCK_CODE: {
            // md4c hands a code block's lines each with its line end; the last one ends the block.
            if (b.current.has_value()) {
                auto& spans = b.doc.blocks[*b.current].spans;
                // Removes one line end at most: "a\nb\n" becomes "a\nb" and takes two lines, where
                // the final line end would add an empty third one. Blank lines before it stay.
                if (!spans.empty() && !spans.back().text.empty() && spans.back().text.back() == '\n') {
                    spans.back().text.pop_back();
                }
            }
            b.current.reset();
            break;
        }
        default:
            b.current.reset();
            break;
    }
    return 0;
}

int enter_span(MD_SPANTYPE type, void* /*detail*/, void* user) {
    Builder& b = *static_cast<Builder*>(user);
    switch (type) {
        case MD_SPAN_EM:
            b.spans.push_back(kEmphasis);
            break;
        case MD_SPAN_STRONG:
            b.spans.push_back(kStrong);
            break;
        case MD_SPAN_CODE:
            b.spans.push_back(kCode);
            break;
        case MD_SPAN_A:
            b.spans.push_back(kLink);
            break;
        default:
            // Unstyled span types still push a value, because leave_span pops without looking at
            // the type.
            b.spans.push_back(kPlain);
            break;  // images show their alt text
    }
    return 0;
}

int leave_span(MD_SPANTYPE /*type*/, void* /*detail*/, void* user) {
    Builder& b = *static_cast<Builder*>(user);
    if (!b.spans.empty()) b.spans.pop_back();
    return 0;
}

// Covers a few named entities; others, numeric ones included, are shown as written in the source.
// The result is a literal or the argument itself, so it lives at least as long as the argument.
std::string_view entity_text(std::string_view entity) {
    if (entity == "&amp;") return "&";
    if (entity == "&lt;") return "<";
    if (entity == "&gt;") return ">";
    if (entity == "&quot;") return "\"";
    if (entity == "&apos;") return "'";
    if (entity == "&nbsp;") return " ";
    if (entity == "&mdash;") return "\xE2\x80\x94";
    if (entity == "&ndash;") return "\xE2\x80\x93";
    return entity;
}

int text(MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size, void* user) {
    Builder& b = *static_cast<Builder*>(user);
    const std::string_view t(data, size);
    switch (type) {
        case MD_TEXT_NULLCHAR:
            b.add_text("\xEF\xBF\xBD");
            break;
        case MD_TEXT_BR:
            // A hard break stays a line end for layout_block to act on, while a soft break becomes
            // a space, so source lines flow together and wrap to the width.
            b.add_text("\n");
            break;
        case MD_TEXT_SOFTBR:
            b.add_text(" ");
            break;
        case MD_TEXT_ENTITY:
            b.add_text(entity_text(t));
            break;
        case MD_TEXT_HTML:
            break;  // raw HTML is not parsed; should any slip through, it is not shown
        default:
            b.add_text(t);
            break;
    }
    return 0;
}

// --- Layout ---------------------------------------------------------------------------------

constexpr float kIndentPerLevel = 18.0F;
constexpr float kMarkerGap = 6.0F;
constexpr float kParagraphGap = 7.0F;
// Applied at the top, left and bottom of a code block; layout_block counts the vertical part in
// the height.
constexpr float kCodePad = 6.0F;

float points_of(const Block& b) {
    if (b.kind != BlockKind::Heading) return kBodyPoints;
    switch (b.level) {
        case 1:
            return 21.0F;
        case 2:
            return 17.5F;
        case 3:
            return 15.0F;
        default:
            return 14.0F;
    }
}

// The order of the tests settles combined styles: a strong link has the link colour, and
// everything in a heading is white. Emphasis has no face of its own, so its colour is what marks
// it.
ImU32 colour_of(unsigned style, const Block& b) {
    if (b.kind == BlockKind::Heading) return IM_COL32(255, 255, 255, 255);
    if (b.kind == BlockKind::CodeBlock || (style & kCode) != 0) return IM_COL32(0xFB, 0xBF, 0x24, 255);
    if ((style & kLink) != 0) return IM_COL32(0x38, 0xBD, 0xF8, 255);
    if ((style & kStrong) != 0) return IM_COL32(255, 255, 255, 255);
    if ((style & kEmphasis) != 0) return IM_COL32(0xBA, 0xE6, 0xFD, 255);
    if (b.kind == BlockKind::Quote) return IM_COL32(0x94, 0xA3, 0xB8, 255);
    return ImGui::GetColorU32(ImGuiCol_Text);
}

// One piece of text at a place relative to the block's top left.
struct Piece {
    ImVec2 at;
    // Points into the block's span text, so a piece must not outlive the document or a change to
    // it.
    std::string_view text;
    unsigned style = kPlain;
};

// Layout and drawing both ask this for the face of a word; if they disagreed, words would overlap
// or leave gaps.
bool bold(const Block& b, unsigned style) { return b.kind == BlockKind::Heading || (style & kStrong) != 0; }

ImFont* face(float points, bool is_bold) { return font(is_bold ? FontStyle::Bold : FontStyle::Proportional, points); }

float measure(float points, std::string_view t, bool is_bold) {
    // An empty view may hold a null pointer, and its width needs no font.
    if (t.empty()) return 0;
    return face(points, is_bold)->CalcTextSizeA(points, FLT_MAX, 0, t.data(), t.data() + t.size()).x;
}

// Lays out one block's spans in lines `width` wide, starting `indent` from the left; returns the
// block's height. Words break at spaces; a word wider than a line stands alone on its line.
template <typename Emit>
float layout_block(const Block& b, float width, float indent, Emit&& emit) {
    const float points = points_of(b);
    // The line step follows the block's size: a level 1 heading of 21 points advances 24.
    const float line = points + 3.0F;
    const bool code = b.kind == BlockKind::CodeBlock;
    float x = indent;
    float y = code ? kCodePad : 0.0F;
    const float left = code ? indent + kCodePad : indent;
    x = left;
    // Kept across spans, since differently styled words share a line. It also stops a word wider
    // than the line from leaving an empty line above itself.
    bool line_has_text = false;
    for (const Span& span : b.spans) {
        const std::string_view all = span.text;
        std::size_t i = 0;
        while (i < all.size()) {
            if (all[i] == '\n') {
                x = left;
                y += line;
                line_has_text = false;
                ++i;
                continue;
            }
            // A word with the spaces that follow it; a code block keeps its line whole.
            std::size_t end = i;
            // Code lines are not wrapped, so a long one runs past the width.
            if (code) {
                end = all.find('\n', i);
                if (end == std::string_view::npos) end = all.size();
            } else {
                while (end < all.size() && all[end] != ' ' && all[end] != '\n') ++end;
            }
            // The spaces are kept out of the word, so they do not count in the wrap test below.
            // Either the word or the spaces are non-empty here, so each pass moves forward.
            std::size_t next = end;
            while (!code && next < all.size() && all[next] == ' ') ++next;
            const std::string_view word = all.substr(i, end - i);
            const bool is_bold = bold(b, span.style);
            const float w = measure(points, word, is_bold);
            // The width is measured from the block's left edge and includes the indent. With width
            // 100 and a word of 20, x = 80 still fits and x = 81 wraps.
            if (!code && line_has_text && x + w > width) {
                x = left;
                y += line;
                line_has_text = false;
            }
            if (!word.empty()) emit(Piece{ImVec2(x, y), word, span.style});
            x += w + measure(points, all.substr(end, next - end), false);
            line_has_text = line_has_text || !word.empty();
            i = next;
        }
    }
    // y is the top of the last line, so that line's height is added here. A block without text is
    // therefore still one line high.
    return y + line + (code ? kCodePad : 0.0F);
}

float indent_of(const Block& b) {
    // A heading's level is its rank and not a nesting depth, so it must not indent.
    const int depth = b.kind == BlockKind::Heading || b.kind == BlockKind::Rule ? 0 : b.level;
    float indent = static_cast<float>(std::max(0, depth)) * kIndentPerLevel;
    // Makes room for the bar that draw_block puts 8 to the left of the text: a quote at list depth
    // 1 has its text at 18 + 12 = 30 and its bar at 22.
    if (b.kind == BlockKind::Quote) indent += 12.0F;
    return indent;
}

// Runs the full layout and discards the pieces. The fixed height of a rule has to leave room for
// the line draw_block draws 4 below the top.
float block_height(const Block& b, float width) {
    if (b.kind == BlockKind::Rule) return 9.0F;
    return layout_block(b, width, indent_of(b), [](const Piece&) {});
}

// The first matching case wins, so a heading directly after another heading gets the heading's
// gap, not the 5 that other blocks get there.
float gap_before(const Document& doc, std::size_t index) {
    if (index == 0) return 0.0F;
    const Block& b = doc.blocks[index];
    if (b.kind == BlockKind::Heading) return b.level <= 2 ? 14.0F : 10.0F;
    const Block& previous = doc.blocks[index - 1];
    if (b.kind == BlockKind::ListItem && previous.kind == BlockKind::ListItem) return 3.0F;
    if (previous.kind == BlockKind::Heading) return 5.0F;
    return kParagraphGap;
}

// Expects the height that block_height gives for the same width; the code background and the quote
// bar are sized by it. The draw list paints in call order, so backgrounds go in before the text.
void draw_block(const Block& b, ImVec2 origin, float width, float height) {
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    const float points = points_of(b);
    const float indent = indent_of(b);
    if (b.kind == BlockKind::Rule) {
        const float y = origin.y + 4.0F;
        painter.AddLine(ImVec2(origin.x, y), ImVec2(origin.x + width, y), ImGui::GetColorU32(ImGuiCol_Separator));
        return;
    }
    if (b.kind == BlockKind::CodeBlock) {
        painter.AddRectFilled(ImVec2(origin.x + indent, origin.y), ImVec2(origin.x + width, origin.y + height),
                              IM_COL32(4, 7, 12, 255), 4.0F);
    }
    if (b.kind == BlockKind::Quote) {
        painter.AddLine(ImVec2(origin.x + indent - 8, origin.y), ImVec2(origin.x + indent - 8, origin.y + height),
                        IM_COL32(0x38, 0xBD, 0xF8, 160), 2.0F);
    }
    if (!b.marker.empty()) {
        // Aligned to the right, so "9." and "10." end at the same distance from the text. A marker
        // 12 wide at indent 18 starts at 0.
        const float w = measure(points, b.marker, false);
        painter.AddText(face(points, false), points, ImVec2(origin.x + indent - w - kMarkerGap, origin.y),
                        ImGui::GetColorU32(ImGuiCol_Text), b.marker.data(), b.marker.data() + b.marker.size());
    }
    (void)layout_block(b, width, indent, [&](const Piece& p) {
        const ImVec2 at(origin.x + p.at.x, origin.y + p.at.y);
        const ImU32 colour = colour_of(p.style, b);
        const char* begin = p.text.data();
        const char* end = begin + p.text.size();
        // Inline code gets a box behind each word; a code block already has its background.
        if ((p.style & kCode) != 0 && b.kind != BlockKind::CodeBlock) {
            const float w = measure(points, p.text, false);
            painter.AddRectFilled(ImVec2(at.x - 2, at.y - 1), ImVec2(at.x + w + 2, at.y + points + 1),
                                  IM_COL32(4, 7, 12, 255), 3.0F);
        }
        painter.AddText(face(points, bold(b, p.style)), points, at, colour, begin, end);
        if ((p.style & kLink) != 0) {
            const float w = measure(points, p.text, false);
            painter.AddLine(ImVec2(at.x, at.y + points), ImVec2(at.x + w, at.y + points), colour);
        }
    });
}

}  // namespace

Document parse(std::string_view source) {
    Builder builder;
    MD_PARSER parser{};
    parser.abi_version = 0;
    // With HTML off, md4c passes tags on as ordinary text.
    parser.flags = MD_FLAG_NOHTML;
    parser.enter_block = enter_block;
    parser.leave_block = leave_block;
    parser.enter_span = enter_span;
    parser.leave_span = leave_span;
    parser.text = text;
    // On failure the blocks built so far are dropped, so callers do not see half a document.
    if (md_parse(source.data(), static_cast<MD_SIZE>(source.size()), &parser, &builder) != 0) return {};
    // The move is spelled out because returning a member would otherwise copy it.
    return std::move(builder.doc);
}

// The id alone is the key: for a known id the source is not looked at, even if it differs. Map
// nodes do not move and nothing here erases them, so the reference stays good as long as the cache
// does.
const Document& Cache::get(std::string_view viewer_id, std::string_view source) {
    auto found = documents_.find(viewer_id);
    if (found == documents_.end()) {
        ++parses_;
        found = documents_.emplace(std::string(viewer_id), parse(source)).first;
    }
    return found->second;
}

// Has to add up the same gaps and heights as draw. An empty document gives 0.
float layout_height(const Document& doc, float width) {
    float total = 0;
    for (std::size_t i = 0; i < doc.blocks.size(); ++i)
        total += gap_before(doc, i) + block_height(doc.blocks[i], width);
    return total;
}

void draw(const Document& doc, float width) {
    // Blocks are separated by their own gaps only, so the drawn height is layout_height's.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    for (std::size_t i = 0; i < doc.blocks.size(); ++i) {
        const Block& b = doc.blocks[i];
        const float gap = gap_before(doc, i);
        if (gap > 0) ImGui::Dummy(ImVec2(width, gap));
        // The height is needed for blocks out of view too, so each frame lays out the whole
        // document once; visible blocks are laid out a second time to paint.
        const float height = block_height(b, width);
        // Read after the gap's Dummy, which moves the cursor down to the block's top.
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        if (ImGui::IsRectVisible(origin, ImVec2(origin.x + width, origin.y + height))) {
            draw_block(b, origin, width, height);
        }
        // Reserves the space even when the block was not painted, so the scroll range does not
        // depend on what is visible.
        ImGui::Dummy(ImVec2(width, height));
        // Must directly follow the Dummy, because the record takes the rectangle of ImGui's last
        // item. Headings scrolled out of view are recorded as well.
        if (b.kind == BlockKind::Heading) record_last_item(b.plain_text(), ItemKind::Text);
    }
    ImGui::PopStyleVar();
}

}  // namespace tarnwick::gui::markdown
