// The logger registry behind util::log. Every logger shares one dist sink, so a sink added
// once (the log file, a test's capture sink) receives the records of every target.
#include "util/log.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/dist_sink.h>

#include "util/utf8.hpp"

namespace util::log {
namespace {

constexpr std::string_view fatal_error_target = "fatal_error";

// Everything that is not printable text is escaped, so that text from outside (a drive label,
// a port name) can neither end a record early, forge the start of another one, nor carry a
// terminal escape into whoever reads the log: the control characters (C0, DEL and C1), the
// line and paragraph separators U+2028 and U+2029, and bytes that are not UTF-8. A byte is
// written as \xNN (the C0 controls and DEL, and each byte that starts no valid sequence), a
// character beyond ASCII as \uNNNN.
bool is_escaped_character(char32_t c) { return (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029; }

void append_escaped(spdlog::memory_buf_t& dest, std::string_view text, bool keep_line_feeds) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto escape_byte = [&dest](std::uint8_t byte) {
    const char escaped[] = {'\\', 'x', hex[byte >> 4], hex[byte & 0xf]};
    dest.append(escaped, escaped + sizeof escaped);
  };
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t byte = bytes[i];
    if (byte < 0x80) {
      if ((byte < 0x20 || byte == 0x7f) && !(keep_line_feeds && byte == '\n')) {
        escape_byte(byte);
      } else {
        dest.push_back(static_cast<char>(byte));
      }
      ++i;
      continue;
    }
    const utf8::Sequence next = utf8::decode_first(bytes.subspan(i), utf8::Replace::each_byte);
    if (!next.valid) {
      escape_byte(byte);
    } else if (is_escaped_character(next.code_point)) {
      const auto c = static_cast<std::uint32_t>(next.code_point);
      const char escaped[] = {'\\', 'u', hex[(c >> 12) & 0xf], hex[(c >> 8) & 0xf], hex[(c >> 4) & 0xf], hex[c & 0xf]};
      dest.append(escaped, escaped + sizeof escaped);
    } else {
      dest.append(text.data() + i, text.data() + i + next.length);
    }
    i += next.length;
  }
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF"};
    const auto level = static_cast<std::size_t>(msg.level);
    const std::string_view name = level < std::size(names) ? names[level] : "OFF";
    const std::string_view target =
        msg.logger_name.size() == 0 ? std::string_view("<unnamed>")
                                    : std::string_view(msg.logger_name.data(), msg.logger_name.size());
    dest.append(name.data(), name.data() + name.size());
    dest.append(std::string_view(" ["));
    dest.append(target.data(), target.data() + target.size());
    dest.append(std::string_view("] "));
    // The fatal error hook escapes its message itself and starts the backtrace on a line of
    // its own within the record.
    append_escaped(dest, std::string_view(msg.payload.data(), msg.payload.size()), target == fatal_error_target);
    dest.push_back('\n');
  }
  [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

struct Registry {
  std::mutex mutex;
  std::atomic<int> sink_count = 0;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  // Leaked on purpose: workers may still log while the process ends.
  static auto* r = new Registry;
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(line_formatter());
  sink->set_level(spdlog::level::trace);
  registry().sinks->add_sink(std::move(sink));
  ++registry().sink_count;
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  registry().sinks->remove_sink(sink);
  --registry().sink_count;
}

bool has_sinks() { return registry().sink_count.load() > 0; }

std::string escape_controls(std::string_view text) {
  spdlog::memory_buf_t buffer;
  append_escaped(buffer, text, false);
  return {buffer.data(), buffer.size()};
}

std::unique_ptr<spdlog::formatter> line_formatter() { return std::make_unique<LineFormatter>(); }

void flush() { registry().sinks->flush(); }

}  // namespace util::log
