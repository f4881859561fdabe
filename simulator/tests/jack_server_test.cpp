// The pool of JACK server names: a name is held by one owner at a time, through a lock in a
// folder of the user's own; servers started at once by several processes each get a name of
// their own, and the server under each name is the jackd of the process that holds it; a
// server that another process started under a pool name outside the pool is passed by. And
// the program runs in a /dev/shm of its own, where JACK keeps what its servers and clients share.
#include "jack_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "jack_test_main.hpp"
#include "tool_test_util.hpp"
#include "util/temp_dir.hpp"

namespace vantrel_sim::testing {
namespace {

using namespace std::chrono_literals;

// What this program puts into /dev/shm, the rest of the machine does not see: the tmpfs is the
// program's own, and (where the program that started it can be looked at: not across a user
// namespace) its mount did not spread to the namespace it came from either.
TEST(JackTestMain, TheProgramsDevShmIsItsOwn) {
  if (!jack_shm_shared_because().empty()) GTEST_SKIP() << jack_shm_shared_because();
  ASSERT_GE(jack_machine_shm_folder(), 0);
  char marker[] = "/dev/shm/vantrel-own-shm-XXXXXX";
  const int fd = ::mkstemp(marker);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  const std::string name = std::filesystem::path(marker).filename().string();
  struct stat st{};
  EXPECT_EQ(::stat(marker, &st), 0);
  EXPECT_NE(::fstatat(jack_machine_shm_folder(), name.c_str(), &st, 0), 0) << "the machine's /dev/shm holds " << name;
  const std::string parents_shm = "/proc/" + std::to_string(::getppid()) + "/root/dev/shm";
  if (::stat(parents_shm.c_str(), &st) == 0) {
    EXPECT_NE(::stat((parents_shm + "/" + name).c_str(), &st), 0) << "the parent's /dev/shm holds " << name;
  }
  ::unlink(marker);
}

TEST(JackServerPool, ANameIsHeldByOneOwnerAtATime) {
  const util::TempDir dir("vantrel-jack-pool");
  const std::string folder = (dir.path() / "locks").string();
  std::optional<JackSlotLock> first = JackSlotLock::try_take(0, folder);
  ASSERT_TRUE(first.has_value());
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // flock belongs to the open file: the same process cannot take the name twice either.
  EXPECT_FALSE(JackSlotLock::try_take(0, folder).has_value());
  EXPECT_TRUE(JackSlotLock::try_take(1, folder).has_value());
  first.reset();
  EXPECT_TRUE(JackSlotLock::try_take(0, folder).has_value());
}

TEST(JackServerPool, ALockFolderThatIsNotTheUsersAloneIsRefused) {
  const util::TempDir dir("vantrel-jack-pool");
  const auto open_to_all = dir.path() / "open";
  std::filesystem::create_directory(open_to_all);
  std::filesystem::permissions(open_to_all, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                std::filesystem::perms::others_exec);
  const auto real = dir.path() / "real";
  std::filesystem::create_directory(real);
  std::filesystem::permissions(real, std::filesystem::perms::owner_all);
  const auto link = dir.path() / "link";
  std::filesystem::create_directory_symlink(real, link);
  const auto file = dir.path() / "file";
  std::ofstream(file).put('x');
  std::vector<std::filesystem::path> refused{open_to_all, link, file};
  if (::geteuid() == 0) {
    const auto others = dir.path() / "others";
    std::filesystem::create_directory(others);
    std::filesystem::permissions(others, std::filesystem::perms::owner_all);
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    refused.push_back(others);
  }
  for (const auto& folder : refused) {
    SCOPED_TRACE(folder.string());
    EXPECT_THROW((void)JackSlotLock::try_take(0, folder.string()), std::runtime_error);
  }
  EXPECT_FALSE(std::filesystem::exists(real / "slot-0.lock"));
}

TEST(JackServerPool, ServersStartedAtOnceEachGetANameOfTheirOwnAndTheirOwnServer) {
  if (find_program("jackd").empty()) GTEST_SKIP() << "jackd is not installed";
  const util::TempDir dir("vantrel-jack-pool");
  constexpr std::size_t count = 3;
  std::vector<std::unique_ptr<ChildProcess>> probes;
  for (std::size_t i = 0; i < count; ++i) {
    const auto log = (dir.path() / ("jackd-" + std::to_string(i) + ".log")).string();
    probes.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{VANTREL_JACK_SERVER_PROBE, log},
        ChildOptions{(dir.path() / ("probe-" + std::to_string(i) + ".err")).string(), {}, {}}));
  }
  for (auto& probe : probes) probe->write_stdin("go\n");
  std::set<std::string> names;
  std::vector<std::pair<std::string, pid_t>> servers;
  for (std::size_t i = 0; i < count; ++i) {
    const auto line = probes[i]->read_line(60s);
    ASSERT_TRUE(line.has_value()) << contents(dir.path() / ("probe-" + std::to_string(i) + ".err"));
    std::istringstream fields(*line);
    std::string name;
    int pid = 0;
    ASSERT_TRUE(fields >> name >> pid) << *line;
    names.insert(name);
    servers.emplace_back(name, pid);
  }
  EXPECT_EQ(names.size(), count);
  // JACK's own table: the server under each name is that probe's jackd.
  for (const auto& [name, pid] : servers) EXPECT_EQ(jack_registered_pid(name), pid) << name;
  for (auto& probe : probes) probe->close_stdin();
  for (auto& probe : probes) EXPECT_EQ(probe->wait(30s), 0);
  // Each server has left the table (another test may have a server under the name by now).
  for (const auto& [name, pid] : servers) EXPECT_NE(jack_registered_pid(name), pid) << name;
}

TEST(JackServerPool, AServerStartedUnderAPoolNameOutsideThePoolIsPassedBy) {
  if (find_program("jackd").empty()) GTEST_SKIP() << "jackd is not installed";
  const util::TempDir dir("vantrel-jack-pool");
  // A free name, held for the time it takes to start a jackd under it as a process outside
  // the pool would, then given back. (A name may be in use outside the pool already.)
  std::optional<JackSlotLock> held;
  std::string taken;
  // Ended by SIGTERM on every path, so that it leaves JACK's table.
  const auto stop = [](ChildProcess* p) {
    (void)p->terminate(10s);
    delete p;
  };
  std::unique_ptr<ChildProcess, decltype(stop)> outside(nullptr, stop);
  for (int slot = 0; slot < jack_pool_size && !outside; ++slot) {
    held = JackSlotLock::try_take(slot);
    if (!held) continue;
    taken = jack_pool_name(slot);
    outside.reset(new ChildProcess({"jackd", "--no-realtime", "-n", taken, "-d", "dummy", "-r", "48000", "-p", "256"},
                                   ChildOptions{(dir.path() / "outside.log").string(), "/dev/null", {}}));
    if (!eventually([&] { return outside->ended() || jack_registered_pid(taken) == outside->pid(); }, 20s) ||
        outside->ended()) {
      outside.reset();
    }
  }
  ASSERT_TRUE(outside) << contents(dir.path() / "outside.log");
  held.reset();

  {
    // Ours slow to start, so that the server outside the pool answers long before ours would
    // fail: taken for ours only if answering were enough.
    const JackServerProcess server((dir.path() / "jackd.log").string(),
                                   {VANTREL_JACK_SERVER_PROBE, "--exec-after-ms", "1000"});
    EXPECT_NE(server.name(), taken);
    EXPECT_EQ(jack_registered_pid(server.name()), server.pid());
    EXPECT_EQ(jack_registered_pid(taken), outside->pid());
  }
  EXPECT_EQ(outside->terminate(10s), 0);
}

}  // namespace
}  // namespace vantrel_sim::testing
