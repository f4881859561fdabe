// A JACK server on its dummy driver for the tests that need real MIDI ports. JACK keeps a
// machine-wide table of a few servers (eight) and frees the entry of a server that died
// without cleaning up only when a server of the same name starts again; servers named after
// a process id would fill it for good. So the servers take their names from a small pool
// ("vantrel-jack-0" to "-7"): a name whose server has died is taken over, one in use is
// passed by. Needs libjack.
#pragma once

#include <jack/jack.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"

namespace vantrel_sim::testing {

class JackServerProcess {
 public:
  // Starts the server and points JACK_DEFAULT_SERVER of this process at it. Its standard
  // error goes to log_file. Throws std::runtime_error when no server comes up.
  explicit JackServerProcess(const std::string& log_file) {
    using namespace std::chrono_literals;
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    for (int slot = 0; slot < 8; ++slot) {
      name_ = "vantrel-jack-" + std::to_string(slot);
      ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
      if (answers()) continue;  // another test's server
      // -t: a client may take 10 s to answer before the server gives up on it (the default,
      // half a second, drops the clients of a loaded machine from the graph without a word).
      auto jackd = std::make_unique<ChildProcess>(
          std::vector<std::string>{"jackd", "--no-realtime", "-t", "10000", "-n", name_, "-d", "dummy", "-r",
                                   "48000", "-p", "256"},
          ChildOptions{log_file, "/dev/null", {}});
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!jackd->ended() && !answers()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("jackd does not answer");
        std::this_thread::sleep_for(50ms);
      }
      if (jackd->ended()) continue;  // the name was taken meanwhile, or the table is full
      jackd_ = std::move(jackd);
      return;
    }
    throw std::runtime_error("no JACK server could be started (see " + log_file + ")");
  }
  // SIGTERM, so that the server leaves JACK's table; SIGKILL when it has not ended in 10 s.
  ~JackServerProcess() { (void)jackd_->terminate(std::chrono::seconds(10)); }
  JackServerProcess(const JackServerProcess&) = delete;
  JackServerProcess& operator=(const JackServerProcess&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  static bool answers() {
    jack_status_t status{};
    jack_client_t* probe = jack_client_open("probe", JackNoStartServer, &status);
    if (probe == nullptr) return false;
    jack_client_close(probe);
    return true;
  }

  std::string name_;
  std::unique_ptr<ChildProcess> jackd_;
};

}  // namespace vantrel_sim::testing
