// The child-process helper of the tests: a child that cannot start is an error at once, and
// waiting, bounds and signals reach the helper's own child and nothing else.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "child_process.hpp"

namespace vantrel_sim::testing {
namespace {

using namespace std::chrono_literals;

// Whether the process runs (a zombie, ended but not yet waited for, does not).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field;
  std::string name;
  char state = 0;
  if (!(stat >> pid_field >> name >> state)) return false;
  return state != 'Z' && state != 'X';
}

TEST(ChildProcess, AChildThatCannotStartIsAnErrorAtOnceAndNoOtherProcessIsTouched) {
  ChildProcess bystander({"sleep", "30"});
  for (const char* program : {"/nonexistent/program", "vantrel-no-such-program", "/etc/hostname"}) {
    SCOPED_TRACE(program);
    EXPECT_THROW(ChildProcess({program}), std::runtime_error);
  }
  EXPECT_TRUE(running(bystander.pid()));
  EXPECT_TRUE(running(::getpid()));
}

TEST(ChildProcess, WaitGivesTheExitStatusOrKillsOnlyItsOwnChildAtTheBound) {
  ChildProcess bystander({"sleep", "30"});
  ChildProcess quick({"false"});
  EXPECT_EQ(quick.wait(10s), 1);
  ChildProcess slow({"sleep", "30"});
  EXPECT_FALSE(slow.ended());
  EXPECT_TRUE(running(slow.pid()));  // asking does not end it
  EXPECT_EQ(slow.wait(100ms), std::nullopt);
  EXPECT_FALSE(running(slow.pid()));
  EXPECT_TRUE(running(bystander.pid()));
  EXPECT_EQ(bystander.terminate(10s), 128 + SIGTERM);
}

TEST(ChildProcess, StandardStreamsAndEnvironmentReachTheChild) {
  ChildProcess cat({"cat"});
  cat.write_stdin("one line\n");
  EXPECT_EQ(cat.read_line(10s), "one line");
  cat.close_stdin();
  EXPECT_EQ(cat.wait(10s), 0);

  ChildProcess env({"env"}, ChildOptions{{}, {}, {"VANTREL_CHILD_TEST=set", "HOME"}});
  const std::string all = "\n" + env.read_rest(10s);
  EXPECT_NE(all.find("\nVANTREL_CHILD_TEST=set\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("\nHOME="), std::string::npos) << all;
  EXPECT_EQ(env.wait(10s), 0);
}

// A test that dies leaves no server behind: the child ends with the thread that started it.
TEST(ChildProcess, TheChildEndsWhenTheThreadThatStartedItEnds) {
  std::optional<ChildProcess> child;
  std::thread([&] { child.emplace(std::vector<std::string>{"sleep", "30"}); }).join();
  EXPECT_EQ(child->wait(10s), 128 + SIGTERM);
}

}  // namespace
}  // namespace vantrel_sim::testing
