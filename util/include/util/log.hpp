// The program's loggers: one spdlog logger per target ("firmware_updater",
// "pemrin_core::serial_connection", ...), all writing to one process-wide list of sinks with
// one line format, "LEVEL [target] message", and one filter: debug and above. Control
// characters in a message are written as \xNN, so that one record is one line (the fatal error
// hook's backtrace alone starts lines of its own). Until a sink is added (the log file at
// start-up, a capture sink in tests) records go nowhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace util::log {

// The logger of a target, created on first use; safe from any thread.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Adds a sink to every logger (with the line format set on it) / takes it away again.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Whether any sink is there to take records (false before the log file has started).
bool has_sinks();

// The text with what is not printable text escaped (\xNN, \uNNNN), as the line format writes
// messages.
std::string escape_controls(std::string_view text);

// "ERROR [firmware_updater] message\n"; "<unnamed>" in the brackets for a record without one.
std::unique_ptr<spdlog::formatter> line_formatter();

// Flushes every sink; the file sink also flushes after each record.
void flush();

}  // namespace util::log

// Log with the caller's source location; a record below the filter is dropped before its
// message is formatted.
#define VLOG_ERROR(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::err, __VA_ARGS__)
#define VLOG_WARN(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::warn, __VA_ARGS__)
#define VLOG_INFO(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::info, __VA_ARGS__)
#define VLOG_DEBUG(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::debug, __VA_ARGS__)
#define VLOG_TRACE(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::trace, __VA_ARGS__)
