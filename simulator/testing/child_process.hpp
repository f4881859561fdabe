// Child processes for the tests and benchmarks that run vantrel-sim, jackd, an AN3155 tool or
// the updater beside themselves: started without a shell, with pipes, waited for with a bound,
// and signalled only by their own id. A child that cannot be started is an error at once.
// The child gets SIGTERM when the thread that started it ends, so that a test that crashes
// leaves no server running (and a server that ends on SIGTERM cleans up after itself).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vantrel_sim::testing {

inline std::chrono::microseconds cpu_of(const rusage& usage) {
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The program's file: a name with a slash as it stands, otherwise the first executable of
// that name on PATH. Empty when there is none.
inline std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = dirs.find(':', begin);
    std::string dir = dirs.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) return {};
    begin = end + 1;
  }
}

struct ChildOptions {
  // Standard error goes to this file when given (created 0600), otherwise to ours.
  std::string stderr_file;
  // Standard output goes to this file when given (created 0600), otherwise to a pipe that
  // read_line and read_rest read. A child whose output nobody reads needs one, or a full pipe
  // blocks it.
  std::string stdout_file;
  // NAME=value entries set (or replaced) in the child's environment; "NAME" alone removes it.
  std::vector<std::string> environment;
};

class ChildProcess {
 public:
  // Starts argv[0] with its standard input and output on pipes. Throws std::runtime_error
  // when it cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& stderr_file = {})
      : ChildProcess(argv, ChildOptions{stderr_file, {}, {}}) {}

  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty()) throw std::runtime_error("no program to start");
    const std::string program = find_program(argv[0]);
    if (program.empty()) throw std::runtime_error("program not found: " + argv[0]);

    // Everything the child needs is made before the fork: after it, only system calls.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings = merged_environment(options.environment);
    std::vector<char*> env;
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);

    const int err_fd = open_output(options.stderr_file);
    int out_fd = -1;
    try {
      out_fd = open_output(options.stdout_file);
    } catch (...) {
      if (err_fd >= 0) ::close(err_fd);
      throw;
    }
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int report[2] = {-1, -1};  // the child writes errno here when exec fails; closed by exec
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
      const int e = errno;
      for (const int fd : {in[0], in[1], out[0], out[1], report[0], report[1], err_fd, out_fd}) {
        if (fd >= 0) ::close(fd);
      }
      throw std::runtime_error(std::string("pipe: ") + std::strerror(e));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out_fd >= 0 ? out_fd : out[1], STDOUT_FILENO);
      if (err_fd >= 0) ::dup2(err_fd, STDERR_FILENO);
      // The child starts in a process group of its own: what it starts can be ended with it.
      ::setpgid(0, 0);
      ::execve(program.c_str(), args.data(), env.data());
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    const int fork_errno = errno;
    for (const int fd : {in[0], out[1], report[1], err_fd, out_fd}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid < 0) {
      for (const int fd : {in[1], out[0], report[0]}) ::close(fd);
      throw std::runtime_error(std::string("fork: ") + std::strerror(fork_errno));
    }
    pid_ = pid;
    stdin_ = in[1];
    stdout_ = out[0];
    int exec_errno = 0;
    ssize_t n = 0;
    do {
      n = ::read(report[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n > 0) {
      reap_blocking();
      close_pipes();
      throw std::runtime_error("cannot start " + program + ": " + std::strerror(exec_errno));
    }
  }

  ~ChildProcess() {
    close_stdin();
    if (!status_) {
      ::kill(pid_, SIGKILL);
      reap_blocking();
    }
    close_pipes();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Always true: a child that did not start is an exception of the constructor.
  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  void write_stdin(const std::string& text) {
    if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
  }
  // All of text into standard input, waiting at most within for the child to take it: false
  // when it did not (a child that stopped reading fails a test instead of hanging it).
  [[nodiscard]] bool write_stdin_within(const std::string& text, std::chrono::milliseconds within) {
    if (stdin_ < 0) return false;
    const int flags = ::fcntl(stdin_, F_GETFL);
    if (flags < 0 || ::fcntl(stdin_, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::write(stdin_, text.data() + sent, text.size() - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fd{stdin_, POLLOUT, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    }
    (void)::fcntl(stdin_, F_SETFL, flags);
    return sent == text.size();
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // One line of standard output, waiting at most within.
  std::optional<std::string> read_line(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Everything left on standard output until the child closes it, waiting at most within.
  std::string read_rest(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (fill(deadline)) {
    }
    return std::exchange(buffer_, {});
  }

  // Asks the child to end (SIGTERM) and waits for it; kills it if it overstays.
  std::optional<int> terminate(std::chrono::milliseconds within) {
    if (!status_) ::kill(pid_, SIGTERM);
    return wait(within);
  }

  // Sends a signal to the child (and nothing else) while it has not been waited for.
  void signal(int number) {
    if (!status_) ::kill(pid_, number);
  }

  // The CPU time the child used, user and system, once wait has seen it end.
  [[nodiscard]] std::chrono::microseconds cpu_time() const { return cpu_time_; }

  // Whether the child has ended (it is then waited for); never blocks, never signals.
  bool ended() {
    if (!status_) {
      int status = 0;
      rusage usage{};
      pid_t r = 0;
      do {
        r = ::wait4(pid_, &status, WNOHANG, &usage);
      } while (r < 0 && errno == EINTR);
      if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        cpu_time_ = cpu_of(usage);
      } else if (r < 0) {
        status_ = -1;  // not ours to wait for any more; nothing is signalled
      }
    }
    return status_.has_value();
  }

  // The exit status (128 + the signal for a child ended by one), or nothing when the child
  // still runs after within (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!ended()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        reap_blocking();
        status_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_ == -1 ? std::nullopt : status_;
  }

 private:
  static std::vector<std::string> merged_environment(const std::vector<std::string>& changes) {
    std::vector<std::string> result;
    const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& c : changes) replaced = replaced || name_of(c) == name_of(entry);
      if (!replaced) result.push_back(entry);
    }
    for (const auto& c : changes) {
      if (c.find('=') != std::string::npos) result.push_back(c);
    }
    return result;
  }

  // -1 for no file.
  static int open_output(const std::string& file) {
    if (file.empty()) return -1;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + file + ": " + std::strerror(errno));
    return fd;
  }

  // Waits for our own child only; a pid that is not one is never waited for.
  void reap_blocking() {
    if (pid_ <= 0 || status_) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = -1;
  }

  void close_pipes() {
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }

  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{stdout_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(stdout_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::optional<int> status_;
  std::chrono::microseconds cpu_time_{0};
};

}  // namespace vantrel_sim::testing
