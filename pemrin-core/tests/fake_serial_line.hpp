// A scripted serial line on virtual time, behind the serial port library seam. The synth's
// bytes arrive at given virtual times; a read with nothing there lets the port time-out pass
// on the clock and fails with TimedOut; scripted errors and short writes come first, one per
// call; every byte written is recorded.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pemrin_core/clock.hpp"
#include "pemrin_core/platform/serial_port_library.hpp"

namespace pemrin_core::fakes {

using namespace std::chrono_literals;

inline IoErrorInfo timed_out() { return {IoErrorKind::TimedOut, "Operation timed out"}; }
inline IoErrorInfo interrupted() { return {IoErrorKind::Interrupted, "Interrupted system call"}; }
inline IoErrorInfo broken_pipe() { return {IoErrorKind::BrokenPipe, "Broken pipe"}; }

// One step of a write script: how many bytes the port takes, or an error.
using WriteStep = std::expected<std::size_t, IoErrorInfo>;
inline WriteStep write_fails(IoErrorInfo error) { return std::unexpected(std::move(error)); }

struct FakeSerialLine {
  explicit FakeSerialLine(VirtualClock& c) : clock(c) {}

  VirtualClock& clock;
  std::chrono::nanoseconds port_timeout = 1s;

  std::deque<std::pair<Clock::time_point, std::uint8_t>> incoming;  // in arrival order
  std::deque<std::optional<IoErrorInfo>> read_script;  // per read: an error, or the line's own reply
  std::deque<WriteStep> write_script;  // per write
  bool clear_fails = false;

  std::vector<std::uint8_t> written;
  std::vector<std::size_t> read_requests;   // the size of each read's buffer
  std::vector<std::size_t> write_requests;  // the size offered to each write
  int clears = 0;
  bool open = false;

  // The synth sends these bytes `after` from now.
  void send(std::chrono::nanoseconds after, const std::vector<std::uint8_t>& bytes) {
    for (const auto b : bytes) incoming.emplace_back(clock.now() + after, b);
  }

  std::expected<void, IoErrorInfo> clear() {
    ++clears;
    if (clear_fails) return std::unexpected(IoErrorInfo{IoErrorKind::Other, "clear failed"});
    while (!incoming.empty() && incoming.front().first <= clock.now()) incoming.pop_front();
    return {};
  }

  std::expected<std::size_t, IoErrorInfo> read(std::span<std::uint8_t> buffer) {
    read_requests.push_back(buffer.size());
    if (!read_script.empty()) {
      auto step = std::move(read_script.front());
      read_script.pop_front();
      if (step) return fail(std::move(*step));
    }
    if (incoming.empty() || incoming.front().first > clock.now() + port_timeout) return fail(timed_out());
    if (incoming.front().first > clock.now()) clock.advance(incoming.front().first - clock.now());
    std::size_t n = 0;
    while (n < buffer.size() && !incoming.empty() && incoming.front().first <= clock.now()) {
      buffer[n++] = incoming.front().second;
      incoming.pop_front();
    }
    return n;
  }

  std::expected<std::size_t, IoErrorInfo> write(std::span<const std::uint8_t> bytes) {
    write_requests.push_back(bytes.size());
    std::size_t taken = bytes.size();
    if (!write_script.empty()) {
      auto step = std::move(write_script.front());
      write_script.pop_front();
      if (!step) return fail(std::move(step.error()));
      taken = std::min(*step, bytes.size());
    }
    written.insert(written.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    return taken;
  }

 private:
  // A real port spends its time-out before it reports one.
  std::unexpected<IoErrorInfo> fail(IoErrorInfo error) {
    if (error.kind == IoErrorKind::TimedOut) clock.advance(port_timeout);
    return std::unexpected(std::move(error));
  }
};

class FakeSerialPort final : public SerialPort {
 public:
  explicit FakeSerialPort(std::shared_ptr<FakeSerialLine> line) : line_(std::move(line)) { line_->open = true; }
  ~FakeSerialPort() override { line_->open = false; }
  FakeSerialPort(const FakeSerialPort&) = delete;
  FakeSerialPort& operator=(const FakeSerialPort&) = delete;

  std::expected<void, IoErrorInfo> clear() override { return line_->clear(); }
  std::expected<std::size_t, IoErrorInfo> read(std::span<std::uint8_t> buffer) override { return line_->read(buffer); }
  std::expected<std::size_t, IoErrorInfo> write(std::span<const std::uint8_t> bytes) override {
    return line_->write(bytes);
  }

 private:
  std::shared_ptr<FakeSerialLine> line_;
};

struct FakeSerialLibrary final : SerialPortLibrary {
  explicit FakeSerialLibrary(std::shared_ptr<FakeSerialLine> l) : line(std::move(l)) {}

  std::shared_ptr<FakeSerialLine> line;
  std::expected<std::vector<SerialPortInfo>, std::string> ports;
  std::optional<SerialOpenError> open_error;
  std::vector<std::string> opened;
  std::optional<SerialSettings> settings;

  std::expected<std::vector<SerialPortInfo>, std::string> list_ports() override { return ports; }
  std::expected<std::unique_ptr<SerialPort>, SerialOpenError> open(const std::string& name,
                                                                  const SerialSettings& s) override {
    if (open_error) return std::unexpected(*open_error);
    opened.push_back(name);
    settings = s;
    return std::make_unique<FakeSerialPort>(line);
  }
};

}  // namespace pemrin_core::fakes
