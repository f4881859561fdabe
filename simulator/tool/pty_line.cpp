#include "pty_line.hpp"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace vantrel_sim::tool {

std::expected<PtyLine, std::string> PtyLine::open() {
  int master = -1;
  int slave = -1;
  char name[256] = {};
  termios raw{};
  cfmakeraw(&raw);
  if (openpty(&master, &slave, name, &raw, nullptr) != 0) {
    return std::unexpected(std::string("openpty failed: ") + std::strerror(errno));
  }
  return PtyLine(master, slave, name);
}

PtyLine::PtyLine(PtyLine&& other) noexcept
    : master_(std::exchange(other.master_, -1)), slave_(std::exchange(other.slave_, -1)), path_(std::move(other.path_)) {}

PtyLine::~PtyLine() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

bool PtyLine::receive(Synth& synth) {
  std::uint8_t buf[4096];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  synth.line_receive(std::span(buf, static_cast<std::size_t>(n)));
  return true;
}

void PtyLine::send_ready(Synth& synth) {
  const std::vector<std::uint8_t> out = synth.line_take_ready();
  std::size_t at = 0;
  while (at < out.size()) {
    const ssize_t n = ::write(master_, out.data() + at, out.size() - at);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace vantrel_sim::tool
