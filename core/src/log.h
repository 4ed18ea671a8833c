// Diagnostics facade: leveled records, each under a target naming the module that wrote it.
// It owns only the routing of a record to the one installed sink; with none installed (the
// default) every record is dropped. It never formats, stores or writes records anywhere itself,
// and secrets never go into a record.
#pragma once

#include <functional>
#include <string_view>

namespace tarnwick::log {

enum class Level {
    Error,
    Warn,
    Info,
    Debug,
    Trace,
};

// Borrowed views: valid only during the sink call.
struct Record {
    Level level = Level::Info;
    std::string_view target;  // e.g. "Tarnwick::fonts"
    std::string_view message;
};

using Sink = std::function<void(const Record&)>;

// Installs sink for every thread and returns the one it replaces; an empty sink removes it.
// A sink may be called from any thread, concurrently, and may itself call set_sink.
Sink set_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }

}  // namespace tarnwick::log
