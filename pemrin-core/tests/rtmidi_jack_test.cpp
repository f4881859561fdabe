// The RtMidi adapter and MidiConnection on real MIDI: a JACK server on its dummy driver and
// JACK clients playing synths. On JACK a port's name is "client:port", so a synth whose
// client is called "Vantrel" has ports that start with the product name, as a user sees them
// in any JACK patchbay.
#include "pemrin_core/platform/rtmidi_library.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jack_fixture.hpp"
#include "pemrin_core/midi_connection.hpp"
#include "util/log_capture.hpp"
#include "util/scoped_env.hpp"
#include "wedged_jack_server.hpp"

namespace pemrin_core {
namespace {

using fakes::JackSynth;
using Bytes = std::vector<std::uint8_t>;

// What an input handler was given, one entry per call.
struct Received {
  std::mutex mutex;
  std::vector<Bytes> calls;

  MidiInputHandler handler() {
    return [this](std::uint64_t, std::span<const std::uint8_t> m) {
      const std::lock_guard lock(mutex);
      calls.emplace_back(m.begin(), m.end());
    };
  }
  // The calls once there are at least `count` (or after 30 seconds, what there is: a bound
  // for a machine loaded by a whole sanitizer suite, never reached when the messages arrive).
  std::vector<Bytes> wait_for(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        const std::lock_guard lock(mutex);
        if (calls.size() >= count || std::chrono::steady_clock::now() > deadline) return calls;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

// Our own ports: JACK calls a second client of the same name "Firmware Update-01".
bool ours(const std::string& port) { return port.starts_with(RtMidiLibrary::client_name); }

// The first of the listed ports whose name starts with "Vantrel".
template <typename NameOf>
std::optional<MidiPort> synth_port(const std::vector<MidiPort>& ports, NameOf name_of) {
  for (const MidiPort port : ports) {
    if (name_of(port).value_or("").starts_with("Vantrel")) return port;
  }
  return std::nullopt;
}

class RtMidiJackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = std::make_unique<fakes::JackServer>(); }
  static void TearDownTestSuite() { server.reset(); }
  static inline std::unique_ptr<fakes::JackServer> server;

  RtMidiLibrary library;
  Received received;
};

TEST_F(RtMidiJackTest, RequestVersionReachesTheSynthAsItsEightBytes) {
  JackSynth synth("Vantrel");
  auto connection = MidiConnection::connect(library, received.handler());
  ASSERT_TRUE(connection.has_value()) << connection.error().text();
  ASSERT_TRUE(connection->send_command(SynthCommand::RequestVersion).has_value());
  EXPECT_EQ(synth.received(1), (std::vector<Bytes>{{0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x04, 0xF7}}));
}

TEST_F(RtMidiJackTest, ACommandSentRightBeforeClosingStillGoesOut) {
  JackSynth synth("Vantrel");
  {
    auto connection = MidiConnection::connect(library, received.handler());
    ASSERT_TRUE(connection.has_value()) << connection.error().text();
    ASSERT_TRUE(connection->send_command(SynthCommand::BootUsbMassStorage).has_value());
  }
  EXPECT_EQ(synth.received(1), (std::vector<Bytes>{{0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x00, 0xF7}}));
}

TEST_F(RtMidiJackTest, TheSynthsMessagesReachTheHandlerWithLongSysExInPiecesOf1024) {
  JackSynth synth("Vantrel");
  auto connection = MidiConnection::connect(library, received.handler());
  ASSERT_TRUE(connection.has_value()) << connection.error().text();

  Bytes reply = {0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x05};
  reply.resize(7 + 30, 0x01);
  for (const char c : std::string("V2.0")) reply.push_back(static_cast<std::uint8_t>(c));
  reply.push_back(0xF7);
  Bytes long_sysex(1500);
  std::iota(long_sysex.begin(), long_sysex.end(), std::uint8_t{0});
  std::ranges::transform(long_sysex, long_sysex.begin(), [](std::uint8_t b) { return std::uint8_t(b & 0x7F); });
  long_sysex.front() = 0xF0;
  long_sysex.back() = 0xF7;

  synth.send(reply);
  synth.send({0xF8});  // timing clock
  synth.send({0xFE});  // active sensing
  synth.send({0x90, 0x40, 0x7F});
  synth.send(long_sysex);
  const auto calls = received.wait_for(6);
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], reply);
  EXPECT_EQ(calls[1], Bytes{0xF8});
  EXPECT_EQ(calls[2], Bytes{0xFE});
  EXPECT_EQ(calls[3], (Bytes{0x90, 0x40, 0x7F}));
  EXPECT_EQ(calls[4], Bytes(long_sysex.begin(), long_sysex.begin() + 1024));
  EXPECT_EQ(calls[5], Bytes(long_sysex.begin() + 1024, long_sysex.end()));
}

TEST_F(RtMidiJackTest, OnlyAPortThatStartsWithTheProductNameIsTaken) {
  JackSynth contains("My Vantrel");
  JackSynth lower_case("vantrel");
  JackSynth upper_case("VANTREL");
  JackSynth synth("Vantrel 2");
  auto connection = MidiConnection::connect(library, received.handler());
  ASSERT_TRUE(connection.has_value()) << connection.error().text();
  for (const JackSynth* other : {&contains, &lower_case, &upper_case}) {
    EXPECT_EQ(other->in_connections(), 0);
    EXPECT_EQ(other->out_connections(), 0);
  }
  EXPECT_EQ(synth.in_connections(), 1);
  EXPECT_EQ(synth.out_connections(), 1);
  ASSERT_TRUE(connection->send_command(SynthCommand::StartVoice).has_value());
  EXPECT_EQ(synth.received(1).size(), 1u);
}

TEST_F(RtMidiJackTest, AnInputWithoutAnOutputIsDeviceNotFoundAndLeavesNothingOpen) {
  // Our own open input is listed among the outputs while the output is looked for; its name
  // does not start with the product name, so it is not taken for the synth's.
  JackSynth synth("Vantrel", /*with_in=*/false, /*with_out=*/true);
  const auto connection = MidiConnection::connect(library, received.handler());
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error(), UpdateError::device_not_found());
  EXPECT_EQ(synth.out_connections(), 0);
  EXPECT_EQ(std::ranges::count_if(fakes::jack_port_names(), ours), 0);
}

TEST_F(RtMidiJackTest, DroppingTheConnectionClosesBothPorts) {
  JackSynth synth("Vantrel");
  {
    auto connection = MidiConnection::connect(library, received.handler());
    ASSERT_TRUE(connection.has_value()) << connection.error().text();
    EXPECT_EQ(std::ranges::count_if(fakes::jack_port_names(), ours), 2);
  }
  EXPECT_EQ(std::ranges::count_if(fakes::jack_port_names(), ours), 0);
  EXPECT_EQ(synth.in_connections(), 0);
  EXPECT_EQ(synth.out_connections(), 0);
}

// The synth unplugged between the listing and the connecting: its port numbers no longer carry
// its names, and each connect is PortGone, not a failure of another kind or another port.
TEST_F(RtMidiJackTest, APortThatWentAwayAfterTheListingIsPortGone) {
  std::optional<JackSynth> synth(std::in_place, "Vantrel");
  const auto input = synth_port(library.list_input_ports(), [&](MidiPort p) { return library.input_port_name(p); });
  const auto output = synth_port(library.list_output_ports(), [&](MidiPort p) { return library.output_port_name(p); });
  ASSERT_TRUE(input && output);
  synth.reset();
  // The server drops a closed client's ports on its own time: wait (bounded) until it has.
  const auto vantrel_port = [](const std::string& name) { return name.starts_with("Vantrel:"); };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::ranges::any_of(fakes::jack_port_names(), vantrel_port) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(std::ranges::any_of(fakes::jack_port_names(), vantrel_port));

  const auto in = library.connect_input(*input, "Vantrel", received.handler());
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error().debug(), "PortGone");
  const auto out = library.connect_output(*output, "Vantrel");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().debug(), "PortGone");
  EXPECT_EQ(std::ranges::count_if(fakes::jack_port_names(), ours), 0);
}

// On a heavily loaded machine jack_activate gives up waiting for the client's process thread
// to report running, and the thread starts later all the same. A connection that meets it fails
// (an error of its own, not a port gone), no port of ours is left, the late thread then runs
// without harm, and the next connection works. A whole MidiConnection meets it in its input only:
// listing the ports activates no JACK client.
TEST_F(RtMidiJackTest, AProcessThreadThatStartsLateFailsThatConnectionOnlyAndTheNextOneWorks) {
  JackSynth synth("Vantrel");
  const auto input = synth_port(library.list_input_ports(), [&](MidiPort p) { return library.input_port_name(p); });
  const auto output = synth_port(library.list_output_ports(), [&](MidiPort p) { return library.output_port_name(p); });
  ASSERT_TRUE(input && output);
  const auto error_of = [](const auto& connection) {
    return connection.has_value() ? std::string("connected") : connection.error().debug();
  };
  const std::string activation_failed = "Other(\"JACK error activating the client\")";
  const struct {
    const char* connection;
    std::function<std::string()> connect;
    std::string error;
  } rows[] = {
      {"input", [&] { return error_of(library.connect_input(*input, "Vantrel", received.handler())); },
       activation_failed},
      {"output", [&] { return error_of(library.connect_output(*output, "Vantrel")); }, activation_failed},
      // Last, as it lists the ports anew.
      {"MidiConnection",
       [&] {
         const auto connection = MidiConnection::connect(library, received.handler());
         return connection.has_value() ? std::string("connected") : connection.error().text();
       },
       UpdateError::connection_error().text()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.connection);
    fakes::LateActivationThread late;
    EXPECT_EQ(row.connect(), row.error);
    EXPECT_EQ(late.held(), 1);
    EXPECT_EQ(std::ranges::count_if(fakes::jack_port_names(), ours), 0);
    ASSERT_TRUE(late.release_and_wait());
  }

  auto connection = MidiConnection::connect(library, received.handler());
  ASSERT_TRUE(connection.has_value()) << connection.error().text();
  ASSERT_TRUE(connection->send_command(SynthCommand::RequestVersion).has_value());
  EXPECT_EQ(synth.received(1), (std::vector<Bytes>{{0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x04, 0xF7}}));
}

// The threads of this process now.
std::size_t thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// A JACK server that takes the connection and never answers holds every call of libjack that
// waits for it. The listing and each open give up within their limit as an error of their own
// (a ConnectionError for a whole MidiConnection); an input's handler is released as it gives
// up, although the call left behind still holds the half-made connection; once the server has
// gone, those calls end, and the next connection to a server that answers works.
TEST_F(RtMidiJackTest, AServerThatNeverAnswersIsAnErrorWithinTheLimitAndLeavesNothingBehind) {
  JackSynth synth("Vantrel");
  const auto input = synth_port(library.list_input_ports(), [&](MidiPort p) { return library.input_port_name(p); });
  const auto output = synth_port(library.list_output_ports(), [&](MidiPort p) { return library.output_port_name(p); });
  ASSERT_TRUE(input && output);
  const std::size_t threads_before = thread_count();
  std::optional<vantrel_sim::testing::WedgedJackServer> wedged(std::in_place);
  const std::string no_answer = "Other(\"JACK server did not answer within 5 s\")";
  const auto held = std::make_shared<int>(0);  // held by the input handler alone
  const struct {
    const char* connection;
    std::function<std::string()> connect;
    std::string error;
  } rows[] = {
      {"input",
       [&] {
         const auto connection = library.connect_input(*input, "Vantrel", [held](std::uint64_t, auto) { (void)held; });
         return connection.has_value() ? std::string("connected") : connection.error().debug();
       },
       no_answer},
      {"output",
       [&] {
         const auto connection = library.connect_output(*output, "Vantrel");
         return connection.has_value() ? std::string("connected") : connection.error().debug();
       },
       no_answer},
      // Lists the ports anew, from the server that does not answer.
      {"MidiConnection",
       [&] {
         const auto connection = MidiConnection::connect(library, received.handler());
         return connection.has_value() ? std::string("connected") : connection.error().text();
       },
       UpdateError::connection_error().text()},
  };
  {
    const util::ScopedEnv wedged_server("JACK_DEFAULT_SERVER", wedged->name());
    for (const auto& row : rows) {
      SCOPED_TRACE(row.connection);
      EXPECT_EQ(row.connect(), row.error);
    }
  }
  EXPECT_EQ(held.use_count(), 1) << "the given-up input still holds its handler";
  EXPECT_GE(wedged->taken(), 1U);
  // Gone: the calls left behind fail and their threads end.
  wedged.reset();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (thread_count() > threads_before && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(thread_count(), threads_before) << "a call left behind is still running";
  EXPECT_EQ(std::ranges::count_if(fakes::jack_port_names(), ours), 0);

  auto connection = MidiConnection::connect(library, received.handler());
  ASSERT_TRUE(connection.has_value()) << connection.error().text();
  ASSERT_TRUE(connection->send_command(SynthCommand::RequestVersion).has_value());
  EXPECT_EQ(synth.received(1), (std::vector<Bytes>{{0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x04, 0xF7}}));
}

// The file descriptor 2 goes to a file while it lives; what was written there, after.
class StandardErrorCapture {
 public:
  StandardErrorCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
    if (file_ != nullptr) ::dup2(::fileno(file_), 2);
  }
  ~StandardErrorCapture() {
    restore();
    if (file_ != nullptr) std::fclose(file_);
  }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;
  std::string text() {
    restore();
    std::string out;
    if (file_ == nullptr) return "(no capture file)";
    std::rewind(file_);
    for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

bool has_line(const std::vector<std::string>& lines, const std::string& start, const std::string& part) {
  return std::ranges::any_of(
      lines, [&](const std::string& l) { return l.starts_with(start) && l.find(part) != std::string::npos; });
}

// No synth found, and the log says why in the MIDI systems' own words; nothing reaches the
// terminal.
TEST_F(RtMidiJackTest, WithNoMidiSystemAtAllTheSynthIsNotFound) {
  if (std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "this machine has an ALSA sequencer";
  const util::log::ScopedCapture log;
  StandardErrorCapture standard_error;
  // No JACK server under this name either.
  std::optional<util::ScopedEnv> no_server(std::in_place, "JACK_DEFAULT_SERVER", "vantrel-test-no-server");
  EXPECT_TRUE(library.list_input_ports().empty());
  EXPECT_TRUE(library.list_output_ports().empty());
  const auto connection = MidiConnection::connect(library, received.handler());
  no_server.reset();
  EXPECT_EQ(standard_error.text(), "");
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error(), UpdateError::device_not_found());
  const auto lines = log.lines();
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_TRUE(has_line(lines, "DEBUG [alsa] ", "open /dev/snd/seq failed: No such file or directory")) << all;
  EXPECT_TRUE(has_line(lines, "DEBUG [jack] ", "jack server is not running or cannot be started")) << all;
}

}  // namespace
}  // namespace pemrin_core
