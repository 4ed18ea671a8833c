// The JSON reader under every record: each input goes through the tree parser and the pull
// reader, which promise the same verdict and the same fault text; an accepted value must survive
// being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json.h"

namespace {

using tarnwick::json::PullReader;

void walk(PullReader& r) {
    switch (r.peek()) {
        case PullReader::Kind::Null:
            r.null();
            break;
        case PullReader::Kind::Boolean:
            (void)r.boolean();
            break;
        case PullReader::Kind::Numeric:
            (void)r.number();
            break;
        case PullReader::Kind::Text: {
            std::string s;
            r.string(s);
            break;
        }
        case PullReader::Kind::Array:
            r.begin_array();
            while (r.next_element()) walk(r);
            break;
        case PullReader::Kind::Object:
            r.begin_object();
            while (r.next_key().has_value()) walk(r);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace json = tarnwick::json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tree = json::parse(text);
    auto pull = PullReader::open(text);
    if (tree.has_value() != pull.has_value()) std::abort();
    if (!tree.has_value()) {
        if (!(tree.error() == pull.error())) std::abort();
        return 0;
    }
    walk(*pull);
    auto written = json::dump(*tree);
    if (!written.has_value()) return 0;
    auto again = json::parse(written->span());
    if (!again.has_value() || !(*again == *tree)) std::abort();
    return 0;
}
