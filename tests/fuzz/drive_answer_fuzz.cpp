// Every reader of an answer from Google, on the same bytes: the token endpoint's answer (under a
// 2xx status and an error status, chosen by the input's length), a Drive listing page, the
// metadata's version tag, the scope markers of a 403 and the error text built from a body. The
// checks hold what the callers rely on: a token answer that reads has a token, an error keeps no
// part of the body beyond a plain error code, and every error text renders as valid UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "drive/client.h"
#include "drive/http.h"
#include "drive/oauth.h"
#include "drive/records.h"
#include "json.h"
#include "utf8.h"

namespace {

using namespace tarnwick;

bool plain_word(std::string_view s) {
    return s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
           });
}

void token_answer(long status, std::span<const unsigned char> input) {
    auto read = drive::read_token_answer(status, input);
    if (read.has_value()) {
        if (status < 200 || status > 299 || read->access_token.empty()) std::abort();
        return;
    }
    const drive::TokenAnswerError& e = read.error();
    const bool rejected = e.kind == drive::TokenAnswerError::Kind::Rejected;
    if (rejected != (status < 200 || status > 299)) std::abort();
    if (!plain_word(e.code)) std::abort();
    if (!utf8::is_valid(e.exchange_reason())) std::abort();
}

void listing(std::string_view text) {
    auto page = drive::DriveFileList::deserialize(text);
    if (!page.has_value()) {
        if (!utf8::is_valid(drive::DriveError::other(page.error().message).fmt())) std::abort();
        return;
    }
    auto file = drive::DriveFile::deserialize(text);
    (void)file;
}

void metadata(std::string_view text) {
    auto v = json::parse(text);
    if (!v.has_value()) return;
    const std::string tag = drive::revision_tag(*v);
    (void)drive::is_valid_entity_tag(tag);
}

void error_body(std::span<const unsigned char> input, std::string_view text) {
    (void)drive::is_scope_insufficient(403, text);
    drive::HttpResponse response;
    response.status = 403;
    response.body.append(input.data(), input.size());
    response.headers.emplace_back("etag", std::string(text));
    const std::string etag = drive::read_etag_header(response);
    if (!etag.empty() && etag != text) std::abort();
    const drive::DriveError e = drive::status_error("Failed to search drive", std::move(response));
    if (!utf8::is_valid(e.fmt())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> input(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    token_answer(size % 3 == 0 ? 400 : 200, input);
    listing(text);
    metadata(text);
    error_body(input, text);
    return 0;
}
