// vantrel-sim with its MIDI on a JACK server (the dummy driver, no sound hardware) and its
// boot drive as a folder: a JACK client asks for the version, boots the USB board into its
// boot drive, copies the carried UF2 file into the folder and sees the ports come back; and
// many messages of random sizes each reach the synth whole and in order. And the tool's JACK
// part, in this program, when libjack gives up on its client's process thread.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "child_process.hpp"
#include "jack_server.hpp"
#include "firmware/images.hpp"
#include "jack_midi.hpp"
#include "jack_ring.hpp"
#include "late_activation_thread.hpp"
#include "pemrin_core/clock.hpp"
#include "tool_test_util.hpp"
#include "util/temp_dir.hpp"
#include "vantrel_sim/synth.hpp"

namespace vantrel_sim::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A JACK client with one MIDI port each way; messages go through ring buffers as
// size-prefixed records, so the process callback neither locks nor allocates.
class HostClient {
 public:
  bool open() {
    client_ = jack_client_open("vantrel-sim-test", JackNoStartServer, nullptr);
    if (client_ == nullptr) return false;
    to_synth_ = jack_ringbuffer_create(1 << 14);
    from_synth_ = jack_ringbuffer_create(1 << 14);
    out_ = jack_port_register(client_, "to synth", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    in_ = jack_port_register(client_, "from synth", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, &HostClient::process, this);
    if (jack_activate(client_) == 0) return true;
    // Not closed: libjack may still start the process thread it gave up waiting for, and that
    // thread uses the client. It stays open, inactive and without ports, for the program's life.
    jack_set_process_callback(client_, [](jack_nframes_t, void*) { return 0; }, nullptr);
    jack_port_unregister(client_, out_);
    jack_port_unregister(client_, in_);
    static auto* const kept = new std::vector<jack_client_t*>;  // never freed: they stay reachable
    kept->push_back(std::exchange(client_, nullptr));
    close();
    return false;
  }
  ~HostClient() { close(); }
  void close() {
    if (client_ != nullptr) jack_client_close(client_);
    client_ = nullptr;
    if (to_synth_ != nullptr) jack_ringbuffer_free(to_synth_);
    if (from_synth_ != nullptr) jack_ringbuffer_free(from_synth_);
    to_synth_ = from_synth_ = nullptr;
  }

  bool synth_ports_present() {
    jack_port_t* a = jack_port_by_name(client_, "Vantrel:MIDI 1 in");
    jack_port_t* b = jack_port_by_name(client_, "Vantrel:MIDI 1 out");
    return a != nullptr && b != nullptr;
  }
  // Both connections made (or there already) and in the graph the server runs its cycles
  // on: it takes a new graph at the start of a cycle, and on a busy machine it may go on with
  // the old one for a few, in which a message sent would reach nobody. The tool may still be
  // activating its client.
  bool connect() {
    const auto made = [](int result) { return result == 0 || result == EEXIST; };
    return made(jack_connect(client_, jack_port_name(out_), "Vantrel:MIDI 1 in")) &&
           made(jack_connect(client_, "Vantrel:MIDI 1 out", jack_port_name(in_))) &&
           jack_port_connected(out_) > 0 && jack_port_connected(in_) > 0;
  }
  // False when the ring has no room for the message now (nothing is sent then).
  bool send(const Bytes& message) { return tool::ring_put(to_synth_, message); }
  // The process callback may have put a reply's size in and not yet its body.
  std::optional<Bytes> receive(std::chrono::milliseconds within) {
    std::optional<Bytes> got;
    eventually(
        [&] {
          got = tool::ring_take(from_synth_);
          return got.has_value();
        },
        within);
    return got;
  }

 private:
  static int process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<HostClient*>(arg);
    void* out = jack_port_get_buffer(self->out_, frames);
    jack_midi_clear_buffer(out);
    std::uint32_t n = 0;
    // A message is taken once its size and body are both there; one that does not fit in
    // this period's buffer waits for the next.
    while (jack_ringbuffer_peek(self->to_synth_, reinterpret_cast<char*>(&n), sizeof n) == sizeof n &&
           jack_ringbuffer_read_space(self->to_synth_) >= sizeof n + n) {
      jack_midi_data_t* slot = jack_midi_event_reserve(out, 0, n);
      if (slot == nullptr) break;
      jack_ringbuffer_read_advance(self->to_synth_, sizeof n);
      jack_ringbuffer_read(self->to_synth_, reinterpret_cast<char*>(slot), n);
    }
    void* in = jack_port_get_buffer(self->in_, frames);
    for (jack_nframes_t i = 0; i < jack_midi_get_event_count(in); ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, in, i) != 0) continue;
      const auto size = static_cast<std::uint32_t>(event.size);
      if (jack_ringbuffer_write_space(self->from_synth_) < sizeof size + size) continue;
      jack_ringbuffer_write(self->from_synth_, reinterpret_cast<const char*>(&size), sizeof size);
      jack_ringbuffer_write(self->from_synth_, reinterpret_cast<const char*>(event.buffer), size);
    }
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* out_ = nullptr;
  jack_port_t* in_ = nullptr;
  jack_ringbuffer_t* to_synth_ = nullptr;
  jack_ringbuffer_t* from_synth_ = nullptr;
};

// The reader may look while the writer has put a size in and not yet the body.
TEST(JackRing, AMessageComesOutOnlyOnceItsSizeAndBodyAreBothIn) {
  jack_ringbuffer_t* ring = jack_ringbuffer_create(1 << 10);
  ASSERT_NE(ring, nullptr);
  const Bytes message{0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7};
  const auto size = static_cast<std::uint32_t>(message.size());
  jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&size), sizeof size);
  EXPECT_EQ(tool::ring_take(ring), std::nullopt);
  jack_ringbuffer_write(ring, reinterpret_cast<const char*>(message.data()), 3);
  EXPECT_EQ(tool::ring_take(ring), std::nullopt);
  jack_ringbuffer_write(ring, reinterpret_cast<const char*>(message.data() + 3), 3);
  EXPECT_EQ(tool::ring_take(ring), message);
  EXPECT_EQ(tool::ring_take(ring), std::nullopt);
  // A message larger than the room left goes in not at all.
  EXPECT_FALSE(tool::ring_put(ring, Bytes(jack_ringbuffer_write_space(ring), 0x00)));
  EXPECT_EQ(jack_ringbuffer_read_space(ring), 0u);
  jack_ringbuffer_free(ring);
}

class JackTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (find_program("jackd").empty()) GTEST_SKIP() << "jackd is not installed";
    dir_.emplace("vantrel-sim-jack");
    // A server of the pool's (see jack_server.hpp), so that the test neither needs nor
    // disturbs another one; JACK_DEFAULT_SERVER points at it until it ends.
    jackd_.emplace((dir_->path() / "jackd.log").string());
    ASSERT_TRUE(eventually([&] { return host_.open(); }, 10s)) << "the JACK dummy server did not come up";
  }
  void TearDown() override {
    host_.close();
    // What vantrel-sim said, for a test that failed on the way.
    if (HasFailure()) std::cerr << "vantrel-sim's standard error:\n" << contents(dir_->path() / "sim.err");
    jackd_.reset();
    dir_.reset();
  }
  [[nodiscard]] std::filesystem::path dir() const { return dir_->path(); }

  std::optional<util::TempDir> dir_;
  HostClient host_;
  std::optional<JackServerProcess> jackd_;
};

// The tool's JACK part in this process, on a loaded machine: libjack gives up waiting for the
// process thread of jack_activate, which starts later on the client, when the tool connects
// or when it activates its client again after hiding its ports. Either is the
// tool's error, and the client is left to that thread: the thread gets through libjack's
// start of it (closing the client under it ends in a crash), and a new client works.
class JackToolLateThread : public JackTool, public ::testing::WithParamInterface<bool> {};

TEST_P(JackToolLateThread, AProcessThreadThatStartsLateIsAnErrorAndTheClientStaysForIt) {
  const bool on_hiding = GetParam();
  Synth synth(pemrin_core::system_clock());
  std::unique_ptr<tool::JackMidi> jack;
  if (on_hiding) {
    auto opened = tool::JackMidi::open("Vantrel");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    jack = std::move(*opened);
    ASSERT_TRUE(jack->serve(synth).has_value());
    ASSERT_TRUE(host_.synth_ports_present());
    // The USB board boots into its boot drive: its MIDI ports go.
    synth.midi_receive(Bytes{0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x00, 0xF7});
    ASSERT_FALSE(synth.midi_present());
  }
  {
    LateActivationThread late;
    std::string error;
    if (on_hiding) {
      const auto served = jack->serve(synth);
      error = served.has_value() ? "" : served.error();
      jack.reset();
    } else {
      const auto opened = tool::JackMidi::open("Vantrel");
      error = opened.has_value() ? "" : opened.error();
    }
    EXPECT_EQ(error, "cannot activate the JACK client");
    EXPECT_EQ(late.held(), 1);
    EXPECT_FALSE(host_.synth_ports_present());
    EXPECT_TRUE(late.release_and_wait());
  }
  auto next = tool::JackMidi::open("Vantrel");
  ASSERT_TRUE(next.has_value()) << next.error();
  Synth fresh(pemrin_core::system_clock());
  EXPECT_TRUE((*next)->serve(fresh).has_value());
}

INSTANTIATE_TEST_SUITE_P(Rows, JackToolLateThread, ::testing::Bool(),
                         [](const auto& row) { return row.param ? "HidingThePorts" : "Connecting"; });

TEST_F(JackTool, AnswersOnJackAndTakesTheUf2FileThroughTheFolder) {
  const auto drive = dir() / "drive";
  ChildProcess sim({VANTREL_SIM_TOOL, "--drive", drive.string()}, (dir() / "sim.err").string());
  ASSERT_TRUE(sim.read_line(10s).has_value());
  ASSERT_TRUE(eventually([&] { return host_.synth_ports_present(); }, 10s));
  ASSERT_TRUE(eventually([&] { return host_.connect(); }, 10s));

  ASSERT_TRUE(host_.send({0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x04, 0xF7}));
  const auto reply = host_.receive(10s);
  ASSERT_TRUE(reply.has_value());
  ASSERT_GE(reply->size(), 38u);
  EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 7), (Bytes{0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x05}));
  EXPECT_EQ(reply->back(), 0xF7);

  ASSERT_TRUE(host_.send({0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x00, 0xF7}));
  ASSERT_TRUE(eventually([&] { return !host_.synth_ports_present(); }, 10s));
  // The tool writes the info file as the drive appears; wait until it is all there.
  const auto info_holds_board_id = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(drive / "INFO_UF2.TXT", ec);
    if (ec) return false;
    std::string text(size, '\0');
    std::ifstream(drive / "INFO_UF2.TXT", std::ios::binary).read(text.data(), static_cast<std::streamsize>(size));
    return text.find("Board-ID: RPI-RP2") != std::string::npos;
  };
  ASSERT_TRUE(eventually(info_holds_board_id, 10s));

  const auto uf2 = firmware::usb_firmware();
  std::ofstream(drive / "firmware.uf2", std::ios::binary)
      .write(reinterpret_cast<const char*>(uf2.data()), static_cast<std::streamsize>(uf2.size()));
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(drive / "INFO_UF2.TXT"); }, 10s));
  ASSERT_TRUE(eventually([&] { return host_.synth_ports_present(); }, 10s));

  sim.write_stdin("status\n");
  const auto status = sim.read_line(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("usb: program"), std::string::npos) << *status;
  EXPECT_NE(status->find("usb 6bb932f970"), std::string::npos) << *status;
  sim.close_stdin();
  EXPECT_EQ(sim.wait(10s), 0);
}

// The version text is given by either name: the tool's own and the demo's.
TEST_F(JackTool, TheVersionReplyCarriesTheTextGivenByEitherName) {
  for (const char* name : {"--version-text", "--synth-version"}) {
    SCOPED_TRACE(name);
    ChildProcess sim({VANTREL_SIM_TOOL, name, "V7.7"}, (dir() / "sim.err").string());
    ASSERT_TRUE(sim.read_line(10s).has_value());
    ASSERT_TRUE(eventually([&] { return host_.synth_ports_present(); }, 10s));
    ASSERT_TRUE(eventually([&] { return host_.connect(); }, 10s));
    ASSERT_TRUE(host_.send({0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x04, 0xF7}));
    const auto reply = host_.receive(10s);
    ASSERT_TRUE(reply.has_value());
    const std::string tail(reply->end() - 5, reply->end());
    EXPECT_EQ(tail, "V7.7\xF7");
    sim.close_stdin();
    EXPECT_EQ(sim.wait(10s), 0);
    ASSERT_TRUE(eventually([&] { return !host_.synth_ports_present(); }, 10s));
  }
}

TEST_F(JackTool, EveryMessageOfRandomSizeReachesTheSynthWholeAndInOrder) {
  ChildProcess sim({VANTREL_SIM_TOOL}, (dir() / "sim.err").string());
  ASSERT_TRUE(sim.read_line(10s).has_value());
  ASSERT_TRUE(eventually([&] { return host_.synth_ports_present(); }, 10s));
  ASSERT_TRUE(eventually([&] { return host_.connect(); }, 10s));

  // SysEx of a non-commercial id, so that none is a command of the synth; sent as fast as
  // the rings take them, so that the tool's reader often meets a message half written. JACK
  // MIDI has no flow control and the tool's main loop may be held off on a busy machine, so
  // no more than half the tool's input queue is in flight: when that is reached, the test
  // asks the tool how many it has taken.
  std::mt19937 random(20);
  std::uniform_int_distribution<std::size_t> length(1, 400);
  std::uniform_int_distribution<int> data(0, 0x7F);
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  const auto add = [&](std::uint8_t b) { digest = (digest ^ b) * 0x100000001b3ULL; };
  const auto digest_add = [&](const Bytes& message) {
    const auto size = static_cast<std::uint32_t>(message.size());
    for (unsigned k = 0; k < 4; ++k) add(static_cast<std::uint8_t>(size >> (8 * k)));
    for (const std::uint8_t b : message) add(b);
  };
  const Bytes request{0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x04, 0xF7};
  digest_add(request);
  ASSERT_TRUE(host_.send(request));
  ASSERT_TRUE(host_.receive(10s).has_value());
  std::deque<std::size_t> in_flight;  // the queue room of each message sent and not yet taken
  std::size_t in_flight_bytes = 0;
  std::uint64_t taken = 1;  // the request, answered
  const auto room_for = [&](std::size_t bytes) {
    if (in_flight_bytes + bytes <= tool::midi_queue_bytes / 2) return true;
    sim.write_stdin("midi\n");
    unsigned long long now_taken = 0;
    const auto line = sim.read_line(10s);
    if (!line || std::sscanf(line->c_str(), "midi: %llu messages", &now_taken) != 1) return false;
    for (; taken < now_taken && !in_flight.empty(); ++taken) {
      in_flight_bytes -= in_flight.front();
      in_flight.pop_front();
    }
    return in_flight_bytes + bytes <= tool::midi_queue_bytes / 2;
  };
  constexpr int count = 2001;
  for (int i = 1; i < count; ++i) {
    Bytes message{0xF0, 0x7D};
    for (std::size_t k = length(random); k > 0; --k) message.push_back(static_cast<std::uint8_t>(data(random)));
    message.push_back(0xF7);
    digest_add(message);
    const std::size_t bytes = sizeof(std::uint32_t) + message.size();
    ASSERT_TRUE(eventually([&] { return room_for(bytes); }, 10s)) << "the tool took " << taken << " messages";
    ASSERT_TRUE(eventually([&] { return host_.send(message); }, 10s));
    in_flight.push_back(bytes);
    in_flight_bytes += bytes;
  }
  char expected[96];
  std::snprintf(expected, sizeof expected, "midi: %d messages, digest %016llx", count,
                static_cast<unsigned long long>(digest));
  std::string last;
  EXPECT_TRUE(eventually(
      [&] {
        sim.write_stdin("midi\n");
        last = sim.read_line(10s).value_or("");
        return last == expected;
      },
      30s))
      << last << " instead of " << expected;
  sim.close_stdin();
  EXPECT_EQ(sim.wait(10s), 0);
  EXPECT_EQ(contents(dir() / "sim.err"), "");
}

}  // namespace
}  // namespace vantrel_sim::testing
