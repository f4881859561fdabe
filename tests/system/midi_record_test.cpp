// Every MIDI command of a whole update reaches the synth once. The shipped program updates
// vantrel-sim through a recording peer of the test's own, in the middle of the JACK graph: the
// peer's ports are the only ones named "Vantrel", so the program connects to them, and the peer
// hands each event on to the simulated synth (JACK name "Synth") and its replies back, in the
// same cycle. It records every event the program's ports put out with the frame time of its
// cycle, so that a command seen twice is told apart: twice in the record, our ports sent it
// twice; once in the record but counted twice by the synth, the path behind our ports did.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pemrin_core/clock.hpp"
#include "system_fixture.hpp"
#include "vantrel_sim/synth.hpp"

namespace vantrel_system {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes request_version = {0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x04, 0xF7};

// One event the program put out: the frame time of its cycle plus its offset, and its bytes.
struct Recorded {
  std::uint64_t frame = 0;
  Bytes bytes;
};

// The recording peer. Its ports are registered in the order in which the program is to find
// them first: the program's output meets "midi_in", its input "midi_out".
class RecordingPeer {
 public:
  explicit RecordingPeer(const std::string& synth_client) : synth_(synth_client) {
    ring_ = jack_ringbuffer_create(1 << 20);
    client_ = jack_client_open("Vantrel Peer", static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
                               nullptr);
    if (client_ == nullptr || ring_ == nullptr) throw std::runtime_error("no JACK client for the recording peer");
    from_program_ = jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    to_program_ = jack_port_register(client_, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    to_synth_ = jack_port_register(client_, "synth_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    from_synth_ = jack_port_register(client_, "synth_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, &RecordingPeer::process, this);
    if (jack_activate(client_) != 0) throw std::runtime_error("the recording peer did not activate");
  }
  ~RecordingPeer() {
    jack_client_close(client_);  // deactivates first
    jack_ringbuffer_free(ring_);
  }
  RecordingPeer(const RecordingPeer&) = delete;
  RecordingPeer& operator=(const RecordingPeer&) = delete;

  // Connects the peer to the synth's ports once they are there and their client is active
  // (JACK refuses to connect the ports of an inactive client); bounded.
  bool connect_synth(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    const std::string synth_in = synth_ + ":MIDI 1 in";
    const std::string synth_out = synth_ + ":MIDI 1 out";
    const auto made = [](int result) { return result == 0 || result == EEXIST; };
    while (!made(jack_connect(client_, jack_port_name(to_synth_), synth_in.c_str())) ||
           !made(jack_connect(client_, synth_out.c_str(), jack_port_name(from_synth_)))) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Everything recorded so far.
  std::vector<Recorded> record() {
    const std::lock_guard lock(mutex_);
    for (;;) {
      std::uint64_t frame = 0;
      std::uint32_t size = 0;
      if (jack_ringbuffer_read_space(ring_) < sizeof frame + sizeof size) break;
      jack_ringbuffer_read(ring_, reinterpret_cast<char*>(&frame), sizeof frame);
      jack_ringbuffer_read(ring_, reinterpret_cast<char*>(&size), sizeof size);
      Bytes bytes(size);
      jack_ringbuffer_read(ring_, reinterpret_cast<char*>(bytes.data()), size);
      record_.push_back({frame, std::move(bytes)});
    }
    return record_;
  }

 private:
  // On JACK's process thread: each event goes on within its cycle, and the program's are
  // recorded (a whole record is written or none).
  static int process(jack_nframes_t frames, void* self) {
    auto& peer = *static_cast<RecordingPeer*>(self);
    const jack_nframes_t cycle_start = jack_last_frame_time(peer.client_);
    const auto forward = [frames](jack_port_t* from, jack_port_t* to, const auto& each) {
      void* in = jack_port_get_buffer(from, frames);
      void* out = jack_port_get_buffer(to, frames);
      jack_midi_clear_buffer(out);
      const std::uint32_t count = jack_midi_get_event_count(in);
      for (std::uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event{};
        if (jack_midi_event_get(&event, in, i) != 0) continue;
        each(event);
        (void)jack_midi_event_write(out, event.time, event.buffer, event.size);
      }
    };
    forward(peer.from_program_, peer.to_synth_, [&](const jack_midi_event_t& event) {
      const std::uint64_t frame = static_cast<std::uint64_t>(cycle_start) + event.time;
      const auto size = static_cast<std::uint32_t>(event.size);
      if (jack_ringbuffer_write_space(peer.ring_) < sizeof frame + sizeof size + size) return;
      jack_ringbuffer_write(peer.ring_, reinterpret_cast<const char*>(&frame), sizeof frame);
      jack_ringbuffer_write(peer.ring_, reinterpret_cast<const char*>(&size), sizeof size);
      jack_ringbuffer_write(peer.ring_, reinterpret_cast<const char*>(event.buffer), size);
    });
    forward(peer.from_synth_, peer.to_program_, [](const jack_midi_event_t&) {});
    return 0;
  }

  std::string synth_;
  jack_client_t* client_ = nullptr;
  jack_port_t* from_program_ = nullptr;
  jack_port_t* to_program_ = nullptr;
  jack_port_t* to_synth_ = nullptr;
  jack_port_t* from_synth_ = nullptr;
  jack_ringbuffer_t* ring_ = nullptr;
  std::mutex mutex_;  // the reading side of the ring, and record_
  std::vector<Recorded> record_;
};

std::string describe(const std::vector<Recorded>& record) {
  std::ostringstream out;
  for (const auto& r : record) {
    out << "frame " << r.frame << ":";
    for (const std::uint8_t b : r.bytes) out << ' ' << std::hex << static_cast<int>(b) << std::dec;
    out << "\n";
  }
  return out.str();
}

TEST(MidiRecordTest, EveryCommandOfAWholeUpdateReachesTheSynthOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding the pty over a tty node needs root";
  ASSERT_TRUE(std::filesystem::exists(std::string("/dev/") + bound_tty)) << "no tty node to bind the pty over";
  const TempDir dir{"vantrel-system"};
  const Display display(dir.path());
  const JackServer jack(dir.path());
  const auto state = dir.path() / "synth.state";
  {
    pemrin_core::VirtualClock clock;
    vantrel_sim::SynthConfig config;
    config.usb_flash = vantrel_sim::FlashContents::Carried;  // stage 1 is skipped
    vantrel_sim::Synth synth(clock, std::move(config));
    ASSERT_TRUE(synth.save(state).has_value());
  }
  RecordingPeer peer("Synth");
  Simulator sim(jack, dir.path(), state, {"--jack-name", "Synth"});
  ASSERT_TRUE(peer.connect_synth(30s)) << "the simulated synth's ports did not show";

  UpdaterRun run;
  run.dir = dir.path();
  run.display = display.name();
  run.jack_server = jack.name();
  run.bind_pty = sim.pty();
  ChildProcess program(run.command(VANTREL_UPDATER),
                       ChildOptions{(dir.path() / "program.err").string(), (dir.path() / "program.out").string(),
                                    run.environment()});
  const auto window = find_window(display.name(), "Vantrel Firmware Update", 60s);
  ASSERT_TRUE(window.has_value()) << program_report(program, dir.path() / "program.err");
  ASSERT_TRUE(wait_for_line(run.log_file(), "Requesting version from synth", 60s));
  // Start, once the idle panel shows it (the check ends within about 5 s of its request); Exit
  // once the done panel shows (Exit as in the idle panel, Start not).
  const auto wait_for = [&](const auto& shown) -> std::optional<WindowImage> {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto image = capture(display.name(), *window);
      if (image && image->width == 400 && image->height == 300 && shown(*image)) return image;
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(200ms);
    }
  };
  const auto idle = wait_for([](const WindowImage& image) {
    return image.share_unlike(20, 221, 160, 36, image.at(2, image.height - 3)) > 0.5;
  });
  ASSERT_TRUE(idle.has_value()) << "the idle panel did not show";
  click(display.name(), *window, 100, 239);
  // On failure the record is still compared below: it tells what went out.
  EXPECT_TRUE(wait_for_line(run.log_file(), "Restoring USB MIDI", 240s)) << "the update did not reach its end";
  const auto same = [](const WindowImage& a, const WindowImage& b, int x0) {
    for (int y = 221; y < 257; ++y) {
      for (int x = x0; x < x0 + 150; ++x) {
        if (a.at(x, y) != b.at(x, y)) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(wait_for([&](const WindowImage& image) { return same(image, *idle, 220) && !same(image, *idle, 20); }))
      << "no done panel";
  click(display.name(), *window, 300, 239);
  EXPECT_EQ(program.wait(30s), 0);

  // Every message our ports put out has gone through the peer by now (the program closes its
  // connection only after its last message's cycle). The synth's count, asked last.
  const auto record = peer.record();
  EXPECT_EQ(std::ranges::count(record, request_version, &Recorded::bytes), 1) << describe(record);
  const auto lines = read_lines(run.log_file());
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.find("Requesting version from synth") != std::string::npos; }), 1);
  const auto counted = sim.ask("midi", 10s);
  ASSERT_TRUE(counted.has_value());
  EXPECT_TRUE(counted->starts_with("midi: " + std::to_string(record.size()) + " messages"))
      << *counted << "\n" << describe(record);
  EXPECT_EQ(sim.stop(), 0);
}

}  // namespace
}  // namespace vantrel_system
