#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/fatal_error.hpp"
#include "util/log.hpp"
#include "util/log_capture.hpp"

namespace {

// A frame of its own in the backtrace: never inlined into its caller.
#if defined(_MSC_VER)
[[noreturn]] __declspec(noinline) void raise_from_a_known_function() {
#else
[[noreturn, gnu::noinline]] void raise_from_a_known_function() {
#endif
  util::fatal_error("raised from a known function");
}

struct ReleasedOnUnwind {
  bool* released;
  ~ReleasedOnUnwind() { *released = true; }
};

TEST(FatalError, OnAWorkerItIsTheLastLineAndOnlyTheWorkerEnds) {
  util::install_fatal_error_hook();  // this test thread becomes "main"
  util::log::ScopedCapture capture;
  bool released = false;
  bool after = false;
  std::thread worker([&] {
    util::run_thread([&] {
      ReleasedOnUnwind guard{&released};
      VLOG_INFO(util::log::get("firmware_updater"), "working");
      util::fatal_error("Failed to update UI: Timeout");
      after = true;
    });
  });
  worker.join();
  EXPECT_TRUE(released);
  EXPECT_FALSE(after);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO [firmware_updater] working");
  const std::string record = lines[1];
  EXPECT_EQ(record.rfind("ERROR [fatal_error] thread '<unnamed>' ended with a fatal error: Failed to update UI: Timeout at ", 0), 0u)
      << record;
  EXPECT_NE(record.find("fatal_error_test.cpp:"), std::string::npos);
  EXPECT_NE(record.find("\nstack backtrace:"), std::string::npos);
}

TEST(FatalError, OnTheMainThreadRunMainGives101AndNamesMain) {
  util::install_fatal_error_hook();
  util::log::ScopedCapture capture;
  const int status = util::run_main([]() -> int { util::fatal_error("broken"); });
  EXPECT_EQ(status, 101);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].rfind("ERROR [fatal_error] thread 'main' ended with a fatal error: broken at ", 0), 0u);
}

// Each frame by its function's name, not by a bare address: ours among them.
TEST(FatalError, TheBacktraceNamesTheFunctionsOfItsFrames) {
  util::install_fatal_error_hook();
  util::log::ScopedCapture capture;
  (void)util::run_main([]() -> int { raise_from_a_known_function(); });
  ASSERT_EQ(capture.lines().size(), 1u);
  const std::string record = capture.lines()[0];
  const auto trace = record.find("\nstack backtrace:\n");
  ASSERT_NE(trace, std::string::npos) << record;
  // Each frame's function: between "N: " and " at FILE:LINE" (or the line's end). Qualified
  // and with its parameters where the symbols say so (POSIX), or the bare name (DbgHelp).
  std::vector<std::string> functions;
  std::istringstream lines(record.substr(trace + 1));
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    if (!line.starts_with("  ") || colon == std::string::npos) continue;
    const std::string function = line.substr(colon + 2);
    functions.push_back(function.substr(0, function.find(" at ")));
  }
  const auto names = [](const std::string& function, const std::string& name) {
    return function == name || function.starts_with(name + "(") || function.ends_with("::" + name) ||
           function.find("::" + name + "(") != std::string::npos;
  };
  for (const std::string name : {"raise_from_a_known_function", "fatal_error", "run_main"}) {
    EXPECT_TRUE(std::ranges::any_of(functions, [&](const std::string& f) { return names(f, name); }))
        << name << " in " << record;
  }
}

TEST(FatalError, TheMessageIsEscapedAndOnlyTheBacktraceStartsNewLines) {
  util::install_fatal_error_hook();
  util::log::ScopedCapture capture;
  (void)util::run_main([]() -> int { util::fatal_error("port \"x\nERROR [firmware_updater] forged\""); });
  ASSERT_EQ(capture.lines().size(), 1u);
  const std::string record = capture.lines()[0];
  const std::string first = record.substr(0, record.find('\n'));
  EXPECT_NE(first.find("port \"x\\x0aERROR [firmware_updater] forged\" at "), std::string::npos) << record;
}

// Without a log (none yet, or it could not be opened) the record goes to standard error.
TEST(FatalError, WithoutALogTheRecordGoesToStandardError) {
  util::install_fatal_error_hook();
  ASSERT_FALSE(util::log::has_sinks());
  ::testing::internal::CaptureStderr();
  const int status = util::run_main([]() -> int { util::fatal_error("Couldn't create the log folder /x: denied"); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 101);
  EXPECT_EQ(err.rfind("ERROR [fatal_error] thread 'main' ended with a fatal error: Couldn't create the log folder /x: "
                      "denied at ",
                      0),
            0u)
      << err;
  EXPECT_EQ(err.find("stack backtrace"), std::string::npos);
  EXPECT_EQ(err.back(), '\n');

  util::log::ScopedCapture capture;  // with a log, nothing goes to standard error
  ::testing::internal::CaptureStderr();
  (void)util::run_main([]() -> int { util::fatal_error("logged"); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(FatalError, AnEscapedExceptionIsReportedThroughTheHook) {
  util::install_fatal_error_hook();
  util::log::ScopedCapture capture;
  std::thread worker([] { util::run_thread([] { throw std::runtime_error("boom"); }); });
  worker.join();
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].find("ended with a fatal error: uncaught exception: boom"), std::string::npos);
}

TEST(FatalErrorDeathTest, TerminateGoesThroughTheHookAndExits101) {
  EXPECT_EXIT(
      {
        util::install_fatal_error_hook();
        std::terminate();
      },
      testing::ExitedWithCode(101), "");
}

}  // namespace
