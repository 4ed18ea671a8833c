#include "log.h"

#include <memory>
#include <mutex>
#include <utility>

namespace tarnwick::log {
namespace {

// The sink is shared, not held under the mutex while it runs, so a slow sink never serialises
// writers and a sink that swaps itself out does not deadlock.
std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const Sink>& installed_sink() {
    static std::shared_ptr<const Sink> sink;
    return sink;
}

}  // namespace

Sink set_sink(Sink sink) {
    std::shared_ptr<const Sink> replacement;
    if (sink) replacement = std::make_shared<const Sink>(std::move(sink));
    std::shared_ptr<const Sink> previous;
    {
        const std::lock_guard lock(sink_mutex());
        previous = std::exchange(installed_sink(), std::move(replacement));
    }
    return previous ? *previous : Sink{};
}

void write(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<const Sink> sink;
    {
        const std::lock_guard lock(sink_mutex());
        sink = installed_sink();
    }
    if (sink) (*sink)(Record{level, target, message});
}

}  // namespace tarnwick::log
