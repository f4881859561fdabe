// A JACK server on its dummy driver for the tests that need real MIDI ports. JACK keeps a
// machine-wide table of a few servers (eight) and frees the entry of a server that died
// without cleaning up only when a server of the same name starts again; servers named after
// a process id would fill it for good. So the servers take their names from a small pool
// ("vantrel-jack-0" to "-7").
//
// A name of the pool is one process's alone while it holds the name's lock: an exclusive
// flock on the name's file in a folder of this user's own, held for as long as the server
// object lives (test runs side by side, in different ctest runs or worktrees, never share a
// name: CTest's resource locks order the tests of one run only). And a server is taken for
// ours only once JACK's table names our own jackd for it, never because some server answers
// under the name: one that another process started outside the pool, or one of the name's
// previous owner that is still ending, is passed by. Needs libjack.
//
// The JACK test programs run in a /dev/shm of their own where the system allows it
// (jack_test_main.cpp), and then meet no other program's servers, table or lock folder at
// all; the pool is what keeps them apart where it does not.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <jack/jack.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.hpp"

namespace vantrel_sim::testing {

inline constexpr int jack_pool_size = 8;

inline std::string jack_pool_name(int slot) { return "vantrel-jack-" + std::to_string(slot); }

// The folder of this user's pool locks. In /dev/shm, where JACK keeps its servers: every
// process that sees a server of the pool sees its lock.
inline std::string jack_pool_lock_path() { return "/dev/shm/vantrel-jack-" + std::to_string(::geteuid()); }

// Opens the lock folder, made 0700 where it is missing; refused when it is not a folder of
// this user's that only this user can enter (someone else may have made it first).
inline int jack_pool_lock_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    throw std::runtime_error(path + " is not a folder of this user's own with mode 0700");
  }
  return fd;
}

// The exclusive lock of one name of the pool, held until destruction. flock locks belong to
// the open file, so a second object of the same process cannot take a name held either; the
// kernel drops the lock when the process ends in any way.
class JackSlotLock {
 public:
  // The slot's lock, or nothing when another process or object holds it.
  static std::optional<JackSlotLock> try_take(int slot, const std::string& folder_path = jack_pool_lock_path()) {
    const int folder = jack_pool_lock_folder(folder_path);
    const std::string file = "slot-" + std::to_string(slot) + ".lock";
    const int fd = ::openat(folder, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int open_errno = errno;
    ::close(folder);
    if (fd < 0) throw std::runtime_error("cannot open the JACK pool's " + file + ": " + std::strerror(open_errno));
    int locked = 0;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) return std::nullopt;
      throw std::runtime_error("cannot lock the JACK pool's " + file + ": " + std::strerror(e));
    }
    return JackSlotLock(fd);
  }
  ~JackSlotLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  JackSlotLock(JackSlotLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  JackSlotLock& operator=(JackSlotLock&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  JackSlotLock(const JackSlotLock&) = delete;
  JackSlotLock& operator=(const JackSlotLock&) = delete;

 private:
  explicit JackSlotLock(int fd) : fd_(fd) {}
  int fd_;
};

// The process that JACK's table of servers names for this user's server `name`: 0 when the
// table lists no such server (or there is no table yet: the first server makes it), nothing
// when the table cannot be read. The table (/dev/shm/jack-shm-registry, jackd2) starts with
// the number "JACK" and holds, per server, its process id and then its key "jack-UID:NAME:"
// as a text field.
inline std::optional<pid_t> jack_registered_pid(const std::string& name) {
  std::string table;
  if (const int fd = ::open("/dev/shm/jack-shm-registry", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);) {
      if (n > 0) table.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  } else if (errno == ENOENT) {
    return 0;
  }
  std::uint32_t magic = 0;
  if (table.size() < sizeof magic) return std::nullopt;
  std::memcpy(&magic, table.data(), sizeof magic);
  if (magic != 0x4a41434bU) return std::nullopt;
  const std::string key = "jack-" + std::to_string(::getuid()) + ":" + name + ":";
  for (std::size_t at = table.find(key); at != std::string::npos; at = table.find(key, at + 1)) {
    // The whole text field, not the tail of a longer name, and a process id before it.
    const bool whole = at + key.size() < table.size() && table[at + key.size()] == '\0';
    if (!whole || at < 4 + sizeof(std::int32_t)) continue;
    std::int32_t pid = 0;
    std::memcpy(&pid, table.data() + at - sizeof pid, sizeof pid);
    if (pid > 0) return static_cast<pid_t>(pid);
  }
  return 0;
}

class JackServerProcess {
 public:
  // Starts the server under a name of the pool that this process now holds, and points
  // JACK_DEFAULT_SERVER of this process at it (put back on destruction). Its standard error
  // goes to log_file. Throws std::runtime_error when no server comes up. No JACK client of
  // this process starts a server of its own or asks for the sound card from here on.
  // launcher: a program (with its first arguments) that is handed the jackd command and execs
  // it, for a test that needs a jackd slow to start; none by default.
  explicit JackServerProcess(const std::string& log_file, std::vector<std::string> launcher = {})
      : launcher_(std::move(launcher)) {
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    if (const char* before = std::getenv("JACK_DEFAULT_SERVER")) default_server_before_ = before;
    try {
      start(log_file);
    } catch (...) {
      close_client();
      restore_env();
      throw;
    }
  }
  // SIGTERM, so that the server leaves JACK's table; SIGKILL when it has not ended in 10 s.
  // The name is given back (its lock released) only once the server has ended.
  ~JackServerProcess() {
    close_client();
    (void)jackd_->terminate(std::chrono::seconds(10));
    restore_env();
  }
  JackServerProcess(const JackServerProcess&) = delete;
  JackServerProcess& operator=(const JackServerProcess&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] pid_t pid() const { return jackd_->pid(); }

 private:
  enum class Server { NotYet, Ours, Another };

  void start(const std::string& log_file) {
    using namespace std::chrono_literals;
    for (int slot = 0; slot < jack_pool_size; ++slot) {
      auto lock = JackSlotLock::try_take(slot);
      if (!lock) continue;  // another test's
      name_ = jack_pool_name(slot);
      ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
      // A server may answer under a name we hold: the name's previous owner's (still ending
      // after its owner died), or one started outside the pool. Ours then fails to start, and
      // JACK's table tells (see whose()); where the table cannot be read, such a server is
      // passed by here.
      if (!jack_registered_pid(name_) && answers()) continue;
      // --sync: each cycle waits for every client to finish it. In JACK's usual (asynchronous)
      // mode the next cycle starts on time whether the clients are done or not, and a client
      // that is late loses that cycle's MIDI: on a loaded machine, and under a sanitizer that
      // slows every thread down, a message sent or received would go missing now and then.
      // The dummy driver keeps no hardware's time, so nothing is lost by waiting.
      // -t: a client may take 10 s to answer before the server gives up on it (the default,
      // half a second, drops the clients of a loaded machine from the graph without a word).
      std::vector<std::string> command = launcher_;
      for (const char* arg : {"jackd", "--sync", "--no-realtime", "-t", "10000", "-n"}) command.emplace_back(arg);
      command.push_back(name_);
      for (const char* arg : {"-d", "dummy", "-r", "48000", "-p", "256"}) command.emplace_back(arg);
      auto jackd = std::make_unique<ChildProcess>(command, ChildOptions{log_file, "/dev/null", {}});
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      Server server = Server::NotYet;
      while (!jackd->ended()) {
        server = whose(jackd->pid());
        if (server != Server::NotYet) break;
        if (std::chrono::steady_clock::now() > deadline) {
          close_client();
          (void)jackd->terminate(10s);
          throw std::runtime_error("jackd does not answer as " + name_ + ", or JACK's table does not name it (see " +
                                   log_file + ")");
        }
        std::this_thread::sleep_for(50ms);
      }
      if (server == Server::Ours && !jackd->ended()) {
        jackd_ = std::move(jackd);
        lock_.emplace(std::move(*lock));
        return;
      }
      // The name was taken by a server outside the pool, or JACK's table is full. SIGTERM, so
      // that ours leaves the table if it got in.
      close_client();
      (void)jackd->terminate(10s);
    }
    throw std::runtime_error("no JACK server could be started (see " + log_file + ")");
  }

  // Whose the server under our name is, by JACK's table: ours once the table names our jackd
  // and a client of ours is let in; another's while it names a live process that is not ours
  // (ours then ends, "already active"); not yet while it names nobody, or a process that has
  // died (ours takes its entry over). Where the table cannot be read, the lock alone has to do.
  // The table is read without libjack; a client is opened only once the server is ours.
  Server whose(pid_t jackd) {
    const auto owner = jack_registered_pid(name_);
    if (owner && *owner != jackd) {
      const bool alive = *owner != 0 && (::kill(*owner, 0) == 0 || errno == EPERM);
      return alive ? Server::Another : Server::NotYet;
    }
    // Ours: a client is let in once the server listens on its socket (JACK makes it as
    // /dev/shm/jack_NAME_UID_0 when it is ready for clients), so that no client open is tried
    // (and fails) while it starts.
    if (owner && !listening()) return Server::NotYet;
    return keep_a_client() ? Server::Ours : Server::NotYet;
  }
  [[nodiscard]] bool listening() const {
    const std::string socket = "/dev/shm/jack_" + name_ + "_" + std::to_string(::getuid()) + "_0";
    struct stat st{};
    return ::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }

  // A client of ours stays open (inactive, without ports) for as long as the server runs.
  // libjack sets up its state for the process (with a thread of its own) when the process
  // opens its first client and takes it down when the last one closes; on a loaded machine
  // that thread's start can overstay libjack's bound (a second), and libjack then frees what
  // the thread is about to use (a crash in libjack's thread: ASan saw a SEGV there). With one
  // client always open that happens once per server, not at every client a test opens.
  bool keep_a_client() {
    // Named after the pool name we hold: JACK names a client's own socket after the client
    // and the user alone (not the server), so clients of one name on two servers collide.
    const std::string client = "pool-" + name_;
    if (keeper_ == nullptr) {
      keeper_ = jack_client_open(client.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
                                 nullptr);
    }
    return keeper_ != nullptr;
  }
  void close_client() {
    if (keeper_ != nullptr) jack_client_close(keeper_);
    keeper_ = nullptr;
  }

  static bool answers() {
    jack_status_t status{};
    jack_client_t* probe = jack_client_open("probe", JackNoStartServer, &status);
    if (probe == nullptr) return false;
    jack_client_close(probe);
    return true;
  }

  void restore_env() const {
    if (default_server_before_) ::setenv("JACK_DEFAULT_SERVER", default_server_before_->c_str(), 1);
    else ::unsetenv("JACK_DEFAULT_SERVER");
  }

  std::vector<std::string> launcher_;
  jack_client_t* keeper_ = nullptr;
  std::optional<std::string> default_server_before_;
  std::optional<JackSlotLock> lock_;  // declared before the server: released after it has ended
  std::string name_;
  std::unique_ptr<ChildProcess> jackd_;
};

}  // namespace vantrel_sim::testing
