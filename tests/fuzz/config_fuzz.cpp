// The settings file: each input is config.json in a scratch configuration directory. Loading
// never fails, so the checks are that it survives and that what it gives lies within the bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "core/config.h"
#include "fuzz/fuzz_support.h"

namespace {
std::filesystem::path g_config;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarnwick::fuzz::use_scratch_home("config-fuzz");
    g_config = tarnwick::core::config_path();
    std::filesystem::create_directories(g_config.parent_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick::core;
    tarnwick::fuzz::write_file(g_config, std::span<const unsigned char>(data, size));
    const AppConfig c = load_config();
    if (c.inactivity_timeout_secs < kMinInactivityTimeoutSecs ||
        c.inactivity_timeout_secs > kMaxInactivityTimeoutSecs || c.clipboard_timeout_secs < kMinClipboardTimeoutSecs ||
        c.clipboard_timeout_secs > kMaxClipboardTimeoutSecs)
        std::abort();
    return 0;
}
