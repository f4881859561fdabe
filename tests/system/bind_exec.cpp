// Runs a program in a private mount namespace in which one file is bound over another:
//   vantrel-bind-exec SOURCE TARGET PROGRAM [ARG...]
// The system tests bind vantrel-sim's pseudo-terminal over an existing tty node, so that the
// unmodified updater meets it where a serial port's node stands. Needs root (CAP_SYS_ADMIN);
// nothing outside the new namespace sees the bind. The serial port library locks a port with a
// file named after its node in /run/lock (/var/lock), which the whole machine shares: two runs
// side by side, each with a pty of its own bound over the same node, would refuse each other
// the port. So the namespace gets a /run/lock of its own too.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: vantrel-bind-exec SOURCE TARGET PROGRAM [ARG...]\n");
    return 2;
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "vantrel-bind-exec: unshare: %s\n", std::strerror(errno));
    return 1;
  }
  // Keep the bind from spreading back into the namespace we came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "vantrel-bind-exec: making / private: %s\n", std::strerror(errno));
    return 1;
  }
  if (::mount("vantrel-lock", "/run/lock", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777") != 0) {
    std::fprintf(stderr, "vantrel-bind-exec: a tmpfs on /run/lock: %s\n", std::strerror(errno));
    return 1;
  }
  if (::mount(argv[1], argv[2], nullptr, MS_BIND, nullptr) != 0) {
    std::fprintf(stderr, "vantrel-bind-exec: binding %s over %s: %s\n", argv[1], argv[2], std::strerror(errno));
    return 1;
  }
  ::execv(argv[3], argv + 3);
  std::fprintf(stderr, "vantrel-bind-exec: %s: %s\n", argv[3], std::strerror(errno));
  return 127;
}
