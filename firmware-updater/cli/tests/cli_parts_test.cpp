// vantrel-update's command line and its output streams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "options.hpp"
#include "terminal_view.hpp"
#include "text_sink.hpp"

namespace firmware_updater::cli {
namespace {

using namespace std::chrono_literals;

// The list starts with the program name, as argv does, so a test case holds only what follows it
// on the command line.
QStringList args(const std::vector<const char*>& list) {
  QStringList out{"vantrel-update"};
  for (const char* a : list) out << QString::fromUtf8(a);
  return out;
}

TEST(CliOptions, BadCommandLinesAreOneLineOfText) {
  const struct {
    std::vector<const char*> args;
    // The whole expected message; it is compared for equality, so a change of wording must be made
    // here too.
    const char* error;
  } cases[] = {
      {{}, "no command given: check or update (see --help)"},
      {{"frob"}, "unknown command \"frob\": check or update (see --help)"},
      {{"check", "update"}, "one command only: \"update\" is too much"},
      {{"--bogus", "check"}, "Unknown option 'bogus'."},
      {{"check", "--yes"}, "--yes is an option of update only"},
      {{"check", "--verify"}, "--verify is an option of update only"},
      {{"check", "--watch"}, "--watch is an option of update only"},
      {{"update", "--log"}, "Missing value after '--log'."},
      {{"update", "--log", ""}, "--log needs a file name"},
      {{"update", "--log", "a", "--log", "b"}, "--log given more than once"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_options(args(c.args));
    // Ends the test at the first case that parses, since error() may only be read when there is no
    // value; the streamed text tells which case it was.
    ASSERT_FALSE(parsed.has_value()) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
    EXPECT_EQ(parsed.error().find('\n'), std::string::npos);
  }
}

TEST(CliOptions, GoodCommandLinesGiveTheirOptions) {
  const auto update = parse_options(args({"update", "--yes", "--verify", "--watch", "--json", "--log", "/tmp/x.log"}));
  ASSERT_TRUE(update.has_value()) << update.error();
  EXPECT_EQ(update->command, Command::Update);
  EXPECT_TRUE(update->yes && update->verify && update->watch && update->json);
  EXPECT_EQ(update->log, std::filesystem::path("/tmp/x.log"));
  const auto check = parse_options(args({"check"}));
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->command, Command::Check);
  // The log is an optional, so in this condition it counts as true when a file was given at all.
  EXPECT_FALSE(check->yes || check->verify || check->watch || check->json || check->log);
  EXPECT_TRUE(parse_options(args({"--help"}))->help);
  EXPECT_TRUE(parse_options(args({"--version"}))->version);
  EXPECT_NE(help_text().find("130  update: stopped by a second Ctrl-C"), std::string::npos);
}

TEST(CliJson, StringsAreEscaped) {
  EXPECT_EQ(json_string("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u0001\"");
  // The bytes c3 a9 are one UTF-8 character and must pass through unescaped.
  EXPECT_EQ(json_string("V2.0 \xc3\xa9"), "\"V2.0 \xc3\xa9\"");
}

// A pipe whose reader went away, and one whose reader never reads: writes return at once, and
// the loss is told afterwards.
TEST(CliOutput, AReaderThatGoesAwayOrNeverReadsCostsLinesNotTime) {
  // With SIGPIPE ignored, a write to a pipe without a reader returns EPIPE instead of ending the
  // test process.
  const auto old = ::signal(SIGPIPE, SIG_IGN);
  {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    DescriptorSink sink(fds[1]);
    sink.write("a line\n");
    // True means that nothing is waiting or being written, not that the text arrived: the writer
    // has met EPIPE by now, so the next write is dropped at once.
    EXPECT_TRUE(sink.drain(10s));
    sink.write("another\n");
    ASSERT_TRUE(sink.failure().has_value());
    EXPECT_EQ(*sink.failure(), "Broken pipe");
    ::close(fds[1]);
  }
  {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // A queue of 4096 bytes takes four lines of 1000; a fifth would make 5000 and is dropped
    // unless the writer has emptied the queue in between.
    DescriptorSink sink(fds[1], 4096);
    const std::string line(1000, 'x');
    // Far more than the pipe and the queue hold: none of these may wait for the reader.
    for (int i = 0; i < 1000; ++i) sink.write(line);
    ASSERT_TRUE(sink.failure().has_value());
    // The read end is still open, so there is no write error yet and the failure is the count of
    // dropped bytes.
    EXPECT_NE(sink.failure()->find("bytes were dropped while the reader lagged"), std::string::npos);
    // The reader goes; the writer's blocked write fails and it ends.
    ::close(fds[0]);
    // Waiting here before the write end is closed keeps the writer from using a descriptor number
    // that is no longer its own.
    EXPECT_TRUE(sink.drain(10s));
    ::close(fds[1]);
  }
  ::signal(SIGPIPE, old);
}

}  // namespace
}  // namespace firmware_updater::cli
