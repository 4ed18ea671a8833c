// The loopback listener's reading of one browser request: the verdict for any bytes against a
// fixed state, and the answer it sends. A code is only ever taken from a request that carries the
// state (the same request against another state yields none), it is never empty, and every answer is a whole HTTP
// message whose length header counts its body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "drive/oauth.h"

namespace {

constexpr std::string_view kState = "c3RhdGUtc3RhdGUtc3RhdGU";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace drive = tarnwick::drive;
    using K = drive::CallbackVerdict::Kind;
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    const drive::CallbackVerdict verdict = drive::classify_callback(request, kState);
    if (verdict.kind == K::Code && verdict.code.empty()) std::abort();
    if (verdict.kind == K::Code && drive::classify_callback(request, "other-state").kind == K::Code) std::abort();
    const auto answer = drive::callback_answer(verdict.kind);
    if (verdict.kind == K::Unparsable) {
        if (answer.has_value()) std::abort();
        return 0;
    }
    if (!answer.has_value()) std::abort();
    const std::size_t head_end = answer->find("\r\n\r\n");
    if (!answer->starts_with("HTTP/1.1 ") || head_end == std::string::npos) std::abort();
    const std::string length = "Content-Length: " + std::to_string(answer->size() - head_end - 4) + "\r\n";
    if (answer->find(length) == std::string::npos) std::abort();
    return 0;
}
