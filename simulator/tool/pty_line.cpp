#include "pty_line.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "output.hpp"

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
  PtyLine line(master, slave, name);
  for (const int fd : {master, slave}) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(std::string("fcntl failed: ") + std::strerror(errno));
  }
  if (::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
    return std::unexpected(std::string("cannot make the pseudo-terminal non-blocking: ") + std::strerror(errno));
  }
  // Packet mode: each read of the master starts with a status byte, which also tells when the
  // client flushed what it had not read (as a serial tool does when it opens the port).
  if (int on = 1; ::ioctl(master, TIOCPKT, &on) != 0) {
    return std::unexpected(std::string("cannot put the pseudo-terminal in packet mode: ") + std::strerror(errno));
  }
  return line;
}

PtyLine::PtyLine(PtyLine&& other) noexcept
    : master_(std::exchange(other.master_, -1)),
      slave_(std::exchange(other.slave_, -1)),
      path_(std::move(other.path_)),
      output_(std::move(other.output_)),
      dropping_output_(other.dropping_output_),
      dropping_input_(other.dropping_input_),
      overrun_(other.overrun_),
      bytes_in_(other.bytes_in_),
      dropped_in_(other.dropped_in_),
      bytes_out_(other.bytes_out_),
      dropped_out_(other.dropped_out_) {}

PtyLine::~PtyLine() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

bool PtyLine::receive(Synth& synth) {
  std::uint8_t packet[1 + 4096];
  const ssize_t n = ::read(master_, packet, sizeof packet);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return true;
  if (packet[0] != TIOCPKT_DATA) {
    if ((packet[0] & TIOCPKT_FLUSHREAD) != 0) on_client_flush(synth);
    return true;
  }
  const std::span<const std::uint8_t> buf(packet + 1, static_cast<std::size_t>(n - 1));
  bytes_in_ += buf.size();
  const bool over = synth.line_queued() >= backlog_limit;
  if (over && !dropping_input_) {
    standard_error().line("vantrel-sim: the client does not read its answers: dropping what it writes");
  }
  dropping_input_ = over;
  if (over) {
    overrun_ = true;
    dropped_in_ += buf.size();
  } else {
    synth.line_receive(buf);
  }
  return true;
}

void PtyLine::on_client_flush(Synth& synth) {
  // The client threw away what it had not read. What waits for it here goes too, as it would
  // in the host's buffer. When the line was overrun since the last flush (the client did not
  // read, or wrote faster than the synth answers), the answers the synth still owes to that
  // flood go as well, so that the client's next read answers its next write; otherwise they
  // are answers still to come and stay.
  dropped_out_ += output_.size();
  output_.clear();
  dropping_output_ = false;
  dropping_input_ = false;
  if (!overrun_) return;
  overrun_ = false;
  synth.line_discard_queued();
  // Answers to the flood written between the client's flush and this report would be read as
  // answers to its next command: the tool's own end of the line throws them away too. Nothing
  // the client wrote after its flush has been answered yet (the report is read before any of
  // it). The flush is reported back here, and as the line is no longer overrun then, it only
  // clears what waits (nothing).
  ::tcflush(slave_, TCIFLUSH);
}

bool PtyLine::flush_reported() const {
  pollfd p{master_, POLLPRI, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLPRI) != 0;
}

void PtyLine::send_ready(Synth& synth) {
  const std::vector<std::uint8_t> ready = synth.line_take_ready();
  const std::size_t room = output_limit - std::min(output_limit, output_.size());
  const std::size_t take = std::min(room, ready.size());
  output_.insert(output_.end(), ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(take));
  dropped_out_ += ready.size() - take;
  if (take < ready.size() && !dropping_output_) {
    standard_error().line("vantrel-sim: the client does not read: dropping the synth's answers");
    dropping_output_ = true;
  }

  std::uint8_t chunk[4096];
  while (!output_.empty()) {
    // A status report waiting on the master (a flush, say) is read before anything more is
    // written: bytes written after the client's flush would reach it as answers.
    if (flush_reported()) break;
    const std::size_t n = std::min(sizeof chunk, output_.size());
    std::copy_n(output_.begin(), n, chunk);
    const ssize_t written = ::write(master_, chunk, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      overrun_ = true;  // the client is not reading (EAGAIN): try again next time
      break;
    }
    output_.erase(output_.begin(), output_.begin() + written);
    bytes_out_ += static_cast<std::uint64_t>(written);
  }
  if (output_.empty()) dropping_output_ = false;
  // Everything the synth owed has gone to the client or been dropped: the overrun is over.
  if (output_.empty() && synth.line_queued() == 0) overrun_ = false;
}

std::string PtyLine::summary() const {
  char text[160];
  std::snprintf(text, sizeof text, "line: %llu bytes in, %llu dropped; %llu bytes out, %llu dropped",
                static_cast<unsigned long long>(bytes_in_), static_cast<unsigned long long>(dropped_in_),
                static_cast<unsigned long long>(bytes_out_), static_cast<unsigned long long>(dropped_out_));
  return text;
}

}  // namespace vantrel_sim::tool
