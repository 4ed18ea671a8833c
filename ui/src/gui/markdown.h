// The program's Markdown viewer: md4c parses a CommonMark text once into blocks of styled spans,
// which a cache keeps per viewer id; drawing lays the spans out with word wrapping through ImGui's
// draw list. It never parses a cached text again, never follows or opens links (they show as
// coloured text) and never loads images or raw HTML.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::gui::markdown {

enum class BlockKind { Paragraph, Heading, ListItem, CodeBlock, Quote, Rule };

enum SpanStyle : unsigned {
    kPlain = 0,
    kEmphasis = 1U << 0,
    kStrong = 1U << 1,
    kCode = 1U << 2,
    kLink = 1U << 3,
};

struct Span {
    std::string text;  // UTF-8; "\n" only for a hard line break or a code block's line ends
    unsigned style = kPlain;
};

struct Block {
    BlockKind kind = BlockKind::Paragraph;
    int level = 0;       // a heading's level (1-6); for list items and their paragraphs, the nesting depth
    std::string marker;  // a list item's bullet or number ("1."); empty for a continuation paragraph
    std::vector<Span> spans;

    std::string plain_text() const;
};

struct Document {
    std::vector<Block> blocks;
};

// Parses CommonMark (no raw HTML). A text md4c cannot parse gives an empty document.
Document parse(std::string_view source);

// Parsed documents by viewer id, for the life of the App. The source of an id is parsed the first
// time the id is asked for; the same id asked again returns that document as it is.
class Cache {
  public:
    const Document& get(std::string_view viewer_id, std::string_view source);
    std::size_t parse_count() const { return parses_; }

  private:
    std::map<std::string, Document, std::less<>> documents_;
    std::size_t parses_ = 0;
};

// The height the document takes when laid out `width` points wide with the current font.
float layout_height(const Document& doc, float width);
// Draws the document from the cursor as one layout item `width` wide; the headings are recorded
// in gui/registry.h under their text, so that tests and users can find the guide's sections.
void draw(const Document& doc, float width);

}  // namespace tarnwick::gui::markdown
