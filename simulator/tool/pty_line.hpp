// The synth's serial line on a pseudo-terminal: the tool holds the master and a raw slave of
// its own (so that a client closing its end leaves the line open for the next one), and
// passes bytes between the master and the model.
#pragma once

#include <string>

#include "vantrel_sim/synth.hpp"

namespace vantrel_sim::tool {

class PtyLine {
 public:
  // Opens the pair; the error text says why it could not.
  static std::expected<PtyLine, std::string> open();
  PtyLine(PtyLine&& other) noexcept;
  PtyLine& operator=(PtyLine&&) = delete;
  ~PtyLine();

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] int master_fd() const { return master_; }

  // Moves what the client wrote into the model (each read of the master is one host write);
  // false when the master failed.
  bool receive(Synth& synth);
  // Writes every byte the model has ready to the master.
  void send_ready(Synth& synth);

 private:
  PtyLine(int master, int slave, std::string path) : master_(master), slave_(slave), path_(std::move(path)) {}
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace vantrel_sim::tool
