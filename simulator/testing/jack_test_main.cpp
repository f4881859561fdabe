// The GoogleTest main of the test programs that run JACK servers. JACK keeps what its servers
// and clients share in /dev/shm under names of the user's, not of the server's: a client's
// socket is jack_<client>_<uid>_0, the metadata database jack_db-<uid>, and the table of
// servers holds eight for the whole machine. Two such programs running side by side (two ctest
// runs, two checkouts) meet there even on servers of different names: one unlinks the other's
// client socket (the server can no longer call that client back), and a server that stops
// deletes the database that the other's clients still use.
//
// So each program gets a /dev/shm of its own before it starts anything: a fresh tmpfs in a
// mount namespace of its own, which every server, client and tool it starts inherits, and
// which goes when the last of them ends. That needs root, or for another user a user
// namespace of its own (made while the program has one thread only: the thread sanitizer's
// runtime already has a second one). Where neither is allowed the program shares the
// machine's /dev/shm and says so; the pool of server names (jack_server.hpp) still keeps its
// servers apart from other programs' servers.
#include "jack_test_main.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vantrel_sim::testing {
namespace {

std::string shared_because;
int machine_shm_folder = -1;

bool write_whole(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && whole;
}

std::string failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// Empty once /dev/shm is this program's own; otherwise why not.
std::string enter_own_shm() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return failed("a mount namespace");
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("a user namespace");
    // The same user and group inside as outside, so that JACK's names (which hold the user
    // id) and every file's owner stay as they were. A user namespace without its map would
    // leave the program as nobody: that is no state to go on in.
    const std::string user = std::to_string(uid) + " " + std::to_string(uid) + " 1";
    const std::string group = std::to_string(gid) + " " + std::to_string(gid) + " 1";
    if (!write_whole("/proc/self/setgroups", "deny") || !write_whole("/proc/self/uid_map", user) ||
        !write_whole("/proc/self/gid_map", group)) {
      std::fprintf(stderr, "cannot map the user into its own user namespace: %s\n", std::strerror(errno));
      std::exit(1);
    }
  }
  // Keep the new mount from spreading back into the namespace we came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making / private");
  if (::mount("vantrel-jack-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return failed("a tmpfs on /dev/shm");
  }
  return {};
}

}  // namespace

const std::string& jack_shm_shared_because() { return shared_because; }
int jack_machine_shm_folder() { return machine_shm_folder; }

}  // namespace vantrel_sim::testing

int main(int argc, char** argv) {
  vantrel_sim::testing::machine_shm_folder = ::open("/dev/shm", O_PATH | O_DIRECTORY | O_CLOEXEC);
  vantrel_sim::testing::shared_because = vantrel_sim::testing::enter_own_shm();
  testing::InitGoogleTest(&argc, argv);
  if (!vantrel_sim::testing::shared_because.empty() && !GTEST_FLAG_GET(list_tests)) {
    std::fprintf(stderr, "JACK runs on the machine's own /dev/shm (no private one: %s)\n",
                 vantrel_sim::testing::shared_because.c_str());
  }
  return RUN_ALL_TESTS();
}
