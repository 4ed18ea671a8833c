// The fake Google server as a program, for python tests and end-to-end runs: it prints its base
// URLs as one JSON line on stdout and serves until SIGTERM, SIGINT or the end of stdin. Scripts
// change its behaviour through POST /__control and read its request log at GET /__log.
#include "support/fake_google.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: fake_google [--client-id ID] [--client-secret SECRET] [--scope SCOPE] "
                 "[--expires-in SECONDS] [--ignore-stdin]\n");
}

}  // namespace

int main(int argc, char** argv) {
    tarnwick::testing::FakeGoogleOptions options;
    // A shell's background job reads /dev/null: such callers stop it with SIGTERM only.
    bool watch_stdin = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--ignore-stdin") {
            watch_stdin = false;
            continue;
        }
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const char* value = argv[++i];
        if (arg == "--client-id") {
            options.client_id = value;
        } else if (arg == "--client-secret") {
            options.client_secret = value;
        } else if (arg == "--scope") {
            options.scope = value;
        } else if (arg == "--expires-in") {
            options.expires_in = std::stoll(value);
        } else {
            usage();
            return 2;
        }
    }

    // The signals are taken synchronously below, so no handler runs on the server's thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    tarnwick::testing::FakeGoogle fake(options);
    if (!fake.start()) {
        std::fprintf(stderr, "fake_google: cannot bind 127.0.0.1\n");
        return 1;
    }
    std::printf("%s\n", fake.urls_json().c_str());
    std::fflush(stdout);

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    for (;;) {
        pollfd in{watch_stdin ? STDIN_FILENO : -1, POLLIN, 0};
        const int ready = poll(&in, 1, 200);
        if (ready > 0) {
            char buf[256];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) break;
        } else if (ready < 0 && errno != EINTR) {
            break;
        }
        const timespec zero{0, 0};
        if (sigtimedwait(&stop_signals, nullptr, &zero) > 0) break;
    }
    fake.stop();
    return 0;
}
