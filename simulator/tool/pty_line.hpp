// The synth's serial line on a pseudo-terminal: the tool holds the master and a raw slave of
// its own (so that a client closing its end leaves the line open for the next one), and
// passes bytes between the master and the model. The master never blocks: what the client
// does not read waits in a bounded queue and what overflows it is dropped, as a USB serial
// device drops what nobody reads; input beyond a bounded backlog of the model is dropped too.
// Each start of dropping is reported on standard error. A client that flushes its input (a
// serial tool opening the port) also flushes what waits for it here, and after an overrun
// what the synth still owed to the flood.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "vantrel_sim/synth.hpp"

namespace vantrel_sim::tool {

class PtyLine {
 public:
  // Bytes waiting for the client, and bytes the model may have queued before input is dropped.
  static constexpr std::size_t output_limit = 64 * 1024;
  static constexpr std::size_t backlog_limit = 64 * 1024;

  // Opens the pair; the error text says why it could not.
  static std::expected<PtyLine, std::string> open();
  PtyLine(PtyLine&& other) noexcept;
  PtyLine& operator=(PtyLine&&) = delete;
  ~PtyLine();

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] int master_fd() const { return master_; }
  // Bytes wait for the client: poll the master for POLLOUT too.
  [[nodiscard]] bool has_output() const { return !output_.empty(); }

  // Moves what the client wrote into the model (each read of the master is one host write);
  // false when the master failed, errno saying why.
  bool receive(Synth& synth);
  // Queues every byte the model has ready and writes what the master takes now.
  void send_ready(Synth& synth);

  // "line: N bytes in, D dropped; M bytes out, E dropped": what the client wrote and what of
  // it was dropped, what the synth answered and what of it was dropped.
  [[nodiscard]] std::string summary() const;

 private:
  void on_client_flush(Synth& synth);
  // A status report (the client flushed, say) waits to be read from the master.
  [[nodiscard]] bool flush_reported() const;

  PtyLine(int master, int slave, std::string path) : master_(master), slave_(slave), path_(std::move(path)) {}
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::deque<std::uint8_t> output_;
  bool dropping_output_ = false;
  bool dropping_input_ = false;
  // Since the client's last flush, input or answers were dropped or the client stopped
  // reading, and the synth may still owe answers to that.
  bool overrun_ = false;
  std::uint64_t bytes_in_ = 0;
  std::uint64_t dropped_in_ = 0;
  std::uint64_t bytes_out_ = 0;
  std::uint64_t dropped_out_ = 0;
};

}  // namespace vantrel_sim::tool
