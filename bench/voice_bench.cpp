// Benchmark 1: our AN3155 writer beside a public one. vantrel-sim plays the voice processor's
// bootloader on a pseudo-terminal; our update_voice writes the 722893-byte voice firmware
// through the real Qt Serial Port adapter on a QThread, and Debian's stm32flash writes the same
// image at 0x08000000, alternately, each run against a fresh simulated bootloader. The
// simulator times the programming phase of both itself (first Write Memory to the last ACK).
// Rounds run once with no device delay and once with the realistic link model (about 1 ms per
// reply); without delay it also counts CPU time and system calls per chunk.
//
//   vantrel-bench-voice [--rounds N]
//
// The figures and the ratios ours / stm32flash are the last lines of its output.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "host_share.hpp"
#include "firmware/images.hpp"
#include "pemrin_core/firmware_update.hpp"
#include "pemrin_core/midi_connection.hpp"
#include "pemrin_core/platform/qt_serial_library.hpp"
#include "pemrin_core/serial_connection.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Child = vantrel_sim::testing::ChildProcess;

// The MIDI side of update_voice: with --bootloader the simulated voice processor already runs
// its bootloader, so StartVoiceBootloader and StartVoice only have to be taken.
class AcceptingMidi final : public pemrin_core::MidiPortLibrary {
  class Input final : public pemrin_core::MidiInputConnection {};
  class Output final : public pemrin_core::MidiOutputConnection {
   public:
    std::expected<void, pemrin_core::MidiSendError> send(std::span<const std::uint8_t>) override { return {}; }
  };

 public:
  std::vector<pemrin_core::MidiPort> list_input_ports() override { return {{0}}; }
  std::vector<pemrin_core::MidiPort> list_output_ports() override { return {{0}}; }
  std::optional<std::string> input_port_name(pemrin_core::MidiPort) override { return "Vantrel bench"; }
  std::optional<std::string> output_port_name(pemrin_core::MidiPort) override { return "Vantrel bench"; }
  std::expected<std::unique_ptr<pemrin_core::MidiInputConnection>, pemrin_core::MidiConnectError> connect_input(
      pemrin_core::MidiPort, std::string_view, pemrin_core::MidiInputHandler) override {
    return std::make_unique<Input>();
  }
  std::expected<std::unique_ptr<pemrin_core::MidiOutputConnection>, pemrin_core::MidiConnectError> connect_output(
      pemrin_core::MidiPort, std::string_view) override {
    return std::make_unique<Output>();
  }
};

class NoPosts final : public pemrin_core::PostSink {
 public:
  void set_status(std::string_view) override {}
  void set_busy(bool) override {}
  void set_progress(float) override {}
};

std::chrono::microseconds thread_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return vantrel_sim::testing::cpu_of(usage);
}

// Our writer against the bootloader on the pty: the CPU time of update_voice on its thread,
// or nothing when the update failed.
std::optional<std::chrono::microseconds> run_ours(const std::string& pty) {
  pemrin_core::QtSerialLibrary library(
      [pty]() -> std::expected<std::vector<pemrin_core::SerialPortInfo>, std::string> {
        return std::vector{pemrin_core::SerialPortInfo{pty, pemrin_core::SerialPortType::Usb,
                                                       pemrin_core::synth_usb_vendor_id,
                                                       pemrin_core::synth_usb_product_id}};
      });
  std::optional<std::chrono::microseconds> cpu;
  QThread* worker = QThread::create([&] {
    auto serial = pemrin_core::SerialConnection::connect(library, pemrin_core::system_clock());
    if (!serial) return;
    AcceptingMidi midi_library;
    auto midi = pemrin_core::MidiConnection::connect(midi_library, [](std::uint64_t, std::span<const std::uint8_t>) {});
    if (!midi) return;
    NoPosts posts;
    const auto before = thread_cpu();
    const auto result =
        pemrin_core::update_voice(firmware::voice_firmware(), *midi, *serial, posts, pemrin_core::Duration::from_secs(10));
    if (result) {
      cpu = thread_cpu() - before;
    } else {
      std::fprintf(stderr, "vantrel-bench-voice: update_voice failed: %s\n", result.error().text().c_str());
    }
  });
  worker->start();
  worker->wait();
  delete worker;
  return cpu;
}

struct Paths {
  fs::path dir;
  fs::path image;
  std::string self;
};

std::vector<std::string> stm32flash_args(const Paths& paths, const std::string& pty) {
  return {VANTREL_STM32FLASH, "-m", "8n1", "-w", paths.image.string(), "-S", "0x08000000", pty};
}

// stm32flash against the bootloader on the pty: its CPU time, or nothing when it failed.
std::optional<std::chrono::microseconds> run_peer(const Paths& paths, const std::string& pty) {
  Child tool(stm32flash_args(paths, pty), (paths.dir / "stm32flash.err").string());
  tool.close_stdin();
  const std::string out = tool.read_rest(600s);
  const auto ended = tool.wait(10s);
  if (!ended || *ended != 0 || out.find("(100.00%) Done.") == std::string::npos) {
    std::fprintf(stderr, "vantrel-bench-voice: stm32flash failed:\n%s\n", out.c_str());
    return std::nullopt;
  }
  return tool.cpu_time();
}

// One fresh simulated bootloader on a pty, for one writer.
class Simulator {
 public:
  Simulator(const Paths& paths, bool realistic) {
    std::vector<std::string> args{VANTREL_SIM_TOOL, "--bootloader"};
    if (realistic) args.emplace_back("--realistic");
    sim_ = std::make_unique<Child>(args, (paths.dir / "sim.err").string());
    if (auto line = sim_->read_line(10s); line && line->starts_with("/dev/")) pty_ = *line;
  }
  [[nodiscard]] const std::string& pty() const { return pty_; }

  // The programming phase the simulator measured, in seconds, after checking it covered the
  // whole image.
  std::optional<double> programming_seconds() {
    sim_->write_stdin("timing\n");
    const auto line = sim_->read_line(10s);
    unsigned long long chunks = 0;
    unsigned long long bytes = 0;
    double seconds = 0;
    if (!line || std::sscanf(line->c_str(), "programming: %llu chunks, %llu bytes in %lf s", &chunks, &bytes,
                             &seconds) != 3) {
      return std::nullopt;
    }
    // stm32flash pads its last chunk to a multiple of four bytes.
    if (chunks != chunk_count() || bytes < firmware::voice_firmware().size() ||
        bytes > firmware::voice_firmware().size() + 3) {
      std::fprintf(stderr, "vantrel-bench-voice: the simulator saw %llu chunks of %llu bytes\n", chunks, bytes);
      return std::nullopt;
    }
    return seconds;
  }
  static std::size_t chunk_count() { return (firmware::voice_firmware().size() + 255) / 256; }

  ~Simulator() {
    sim_->close_stdin();
    (void)sim_->wait(10s);
  }
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

 private:
  std::unique_ptr<Child> sim_;
  std::string pty_;
};

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Series {
  std::vector<double> seconds;
  std::vector<double> cpu_us;
  std::vector<double> steal_ms;  // taken from the benchmark's cores by the hypervisor
};

struct Syscalls {
  unsigned long long total = 0;
  std::vector<std::pair<unsigned long long, std::string>> top;  // calls, name; most first
};

// strace -c -f's table: the total and the most frequent calls.
std::optional<Syscalls> parse_strace(const fs::path& table) {
  std::ifstream in(table);
  Syscalls out;
  bool found_total = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    if (f.size() < 5 || f[0].find('.') == std::string::npos) continue;
    const std::string& name = f.back();
    const unsigned long long calls = std::strtoull(f[3].c_str(), nullptr, 10);
    if (name == "total") {
      out.total = calls;
      found_total = true;
    } else {
      out.top.emplace_back(calls, name);
    }
  }
  if (!found_total) return std::nullopt;
  std::ranges::sort(out.top, std::greater<>{});
  if (out.top.size() > 4) out.top.resize(4);
  return out;
}

// Runs argv under strace -f -c against a fresh simulator without delay.
std::optional<Syscalls> count_syscalls(const Paths& paths, const std::vector<std::string>& writer) {
  Simulator sim(paths, false);
  if (sim.pty().empty()) return std::nullopt;
  const fs::path table = paths.dir / "strace.txt";
  std::vector<std::string> args{"strace", "-f", "-c", "-o", table.string()};
  for (const auto& a : writer) args.push_back(a == "PTY" ? sim.pty() : a);
  Child traced(args, (paths.dir / "strace.err").string());
  traced.close_stdin();
  (void)traced.read_rest(600s);
  const auto ended = traced.wait(10s);
  if (!ended || *ended != 0 || !sim.programming_seconds()) return std::nullopt;
  return parse_strace(table);
}

std::string describe(const Syscalls& s) {
  std::string out = std::to_string(s.total) + " in all:";
  for (const auto& [calls, name] : s.top) out += " " + name + " " + std::to_string(calls);
  return out;
}

int run_rounds(int rounds) {
  Paths paths;
  paths.dir = fs::temp_directory_path() / ("vantrel-bench-voice-" + std::to_string(::getpid()));
  fs::create_directories(paths.dir);
  paths.image = paths.dir / "voice.bin";
  const auto image = firmware::voice_firmware();
  std::ofstream(paths.image, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  paths.self = fs::read_symlink("/proc/self/exe").string();
  const auto chunks = static_cast<double>(Simulator::chunk_count());

  std::map<bool, std::pair<Series, Series>> results;  // realistic → (ours, stm32flash)
  const std::vector<int> cpus = vantrel_bench::allowed_cpus();
  for (const bool realistic : {false, true}) {
    auto& [ours, peer] = results[realistic];
    for (int round = 1; round <= rounds; ++round) {
      for (const bool our_turn : {true, false}) {
        Simulator sim(paths, realistic);
        if (sim.pty().empty()) {
          std::fprintf(stderr, "vantrel-bench-voice: vantrel-sim gave no pseudo-terminal\n");
          return 1;
        }
        const double steal_before = vantrel_bench::steal_seconds(cpus);
        const auto cpu = our_turn ? run_ours(sim.pty()) : run_peer(paths, sim.pty());
        const auto seconds = sim.programming_seconds();
        if (!cpu || !seconds) return 1;
        Series& series = our_turn ? ours : peer;
        series.seconds.push_back(*seconds);
        series.cpu_us.push_back(static_cast<double>(cpu->count()) / chunks);
        series.steal_ms.push_back(1000 * (vantrel_bench::steal_seconds(cpus) - steal_before));
        std::printf("%s round %d, %s: programming %.3f s, CPU %.1f us per chunk, steal %.0f ms\n",
                    realistic ? "realistic link" : "no delay", round, our_turn ? "ours      " : "stm32flash", *seconds,
                    series.cpu_us.back(), series.steal_ms.back());
        std::fflush(stdout);
      }
    }
  }

  std::optional<Syscalls> our_calls;
  std::optional<Syscalls> peer_calls;
  if (std::system("command -v strace > /dev/null 2>&1") == 0) {
    our_calls = count_syscalls(paths, {paths.self, "--ours-once", "PTY"});
    peer_calls = count_syscalls(paths, stm32flash_args(paths, "PTY"));
  }
  fs::remove_all(paths.dir);

  std::printf("\nAN3155 writer beside stm32flash: %zu bytes in %.0f chunks, %d rounds each, alternately, a fresh\n"
              "simulated bootloader per run; the simulator times first Write Memory to last ACK. Run on\n"
              "cores %s; steal is the time the hypervisor gave those cores to others during a run.\n",
              image.size(), chunks, rounds, vantrel_bench::cpu_list(cpus).c_str());
  for (const bool realistic : {false, true}) {
    const auto& [ours, peer] = results[realistic];
    const double o = median(ours.seconds);
    const double p = median(peer.seconds);
    if (!realistic) {
      std::printf("no delay: CPU per chunk: ours %.1f us, stm32flash %.1f us (medians)\n", median(ours.cpu_us),
                  median(peer.cpu_us));
      if (our_calls && peer_calls) {
        std::printf("no delay: system calls per chunk (whole process, strace -f -c): ours %.1f (%s), stm32flash %.1f (%s)\n",
                    static_cast<double>(our_calls->total) / chunks, describe(*our_calls).c_str(),
                    static_cast<double>(peer_calls->total) / chunks, describe(*peer_calls).c_str());
      } else {
        std::printf("no delay: system calls not counted (strace is missing or failed)\n");
      }
    }
    std::printf("%s: steal per run (medians): ours %.0f ms, stm32flash %.0f ms\n",
                realistic ? "realistic link (1 ms per reply)" : "no delay", median(ours.steal_ms), median(peer.steal_ms));
    // The shortest run of each is the least disturbed by the rest of the machine.
    const double best_o = std::ranges::min(ours.seconds);
    const double best_p = std::ranges::min(peer.seconds);
    std::printf("%s: best ours %.3f s, stm32flash %.3f s, ratio of the best runs %.3f\n",
                realistic ? "realistic link (1 ms per reply)" : "no delay", best_o, best_p, best_o / best_p);
    std::printf("%s: median ours %.3f s, stm32flash %.3f s, ratio ours / stm32flash %.3f\n",
                realistic ? "realistic link (1 ms per reply)" : "no delay", o, p, o / p);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The simulator answers by sleeping until a reply is due; without the kernel's default
  // 50 us of timer slack (inherited by every process started from here) it answers at the
  // modelled times. Both writers meet the same simulator.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  QCoreApplication app(argc, argv);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--ours-once") return run_ours(std::string(args[1])) ? 0 : 1;
  int rounds = 5;
  if (args.size() == 2 && args[0] == "--rounds") rounds = std::max(1, std::atoi(std::string(args[1]).c_str()));
  else if (!args.empty()) {
    std::fprintf(stderr, "usage: vantrel-bench-voice [--rounds N]\n");
    return 2;
  }
  return run_rounds(rounds);
}
