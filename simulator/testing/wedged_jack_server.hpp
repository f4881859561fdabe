// A JACK server that has stopped answering, for the tests of the bounds on every call that
// waits for one: it listens on the socket where JACK's clients find their server
// (/dev/shm/jack_NAME_UID_0), takes every connection and never writes a byte, so libjack's
// jack_client_open waits for an answer that never comes. Its destructor stops taking
// connections and closes every one it took: a client still waiting then fails at once, so no
// call of libjack is left waiting past the test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantrel_sim::testing {

class WedgedJackServer {
 public:
  // Throws std::runtime_error when the socket cannot be made.
  WedgedJackServer()
      : name_("vantrel-wedged-" + std::to_string(::getpid())),
        path_("/dev/shm/jack_" + name_ + "_" + std::to_string(::getuid()) + "_0") {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener_ < 0 || path_.size() >= sizeof address.sun_path || ::pipe2(stop_, O_CLOEXEC) != 0) {
      close_all();
      throw std::runtime_error("no socket for the wedged JACK server: " + std::string(std::strerror(errno)));
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
      const int e = errno;
      close_all();
      throw std::runtime_error("cannot listen on " + path_ + ": " + std::strerror(e));
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~WedgedJackServer() {
    const char stop = 0;
    (void)!::write(stop_[1], &stop, 1);
    thread_.join();
    close_all();
  }
  WedgedJackServer(const WedgedJackServer&) = delete;
  WedgedJackServer& operator=(const WedgedJackServer&) = delete;

  // The server name, for JACK_DEFAULT_SERVER.
  [[nodiscard]] const std::string& name() const { return name_; }
  // How many connections it has taken.
  [[nodiscard]] std::size_t taken() {
    const std::lock_guard lock(mutex_);
    return clients_.size();
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          const std::lock_guard lock(mutex_);
          clients_.push_back(client);
        }
      }
    }
  }
  void close_all() {
    for (const int client : clients_) ::close(client);
    clients_.clear();
    for (int* fd : {&listener_, &stop_[0], &stop_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    ::unlink(path_.c_str());
  }

  std::string name_;
  std::string path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::vector<int> clients_;
  std::thread thread_;
};

}  // namespace vantrel_sim::testing
