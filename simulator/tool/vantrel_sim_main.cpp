// vantrel-sim: the simulated Vantrel on real OS objects, for system tests, benchmarks and
// general AN3155 tools. It serves the model's serial line on a pseudo-terminal (whose path is
// the first line on standard output), its MIDI on JACK ports, and optionally its boot drive
// as a folder; it runs until killed or until standard input closes. Lines on standard input:
// "timing" prints the programming phase's timing, "status" the boards' state.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "drive_folder.hpp"
#include "pemrin_core/clock.hpp"
#include "pty_line.hpp"
#include "vantrel_sim/synth.hpp"
#ifdef VANTREL_SIM_HAVE_JACK
#include "jack_midi.hpp"
#endif

namespace {

using namespace vantrel_sim;

constexpr std::string_view usage =
    "usage: vantrel-sim [options]\n"
    "  --bootloader          start with the voice processor in its system bootloader; no JACK needed\n"
    "  --jack                serve MIDI on JACK even with --bootloader\n"
    "  --jack-name NAME      JACK client name (default Vantrel)\n"
    "  --realistic           realistic link timing (reply delay, erase and write times)\n"
    "  --fault NAME[:VALUE]  inject a fault (repeatable); --list-faults lists them\n"
    "  --flash blank|carried|old   what every board's flash holds at start (default old)\n"
    "  --boot-drive          start with the USB board in boot drive mode\n"
    "  --drive DIR           show the boot drive as the folder DIR\n"
    "  --version-text TEXT   the text of the version reply\n"
    "  --state FILE          load the synth's state from FILE if it exists, save it there on exit\n"
    "  --timing              print the programming timing on exit\n";

std::atomic<bool> stop_requested = false;

void on_signal(int) { stop_requested = true; }

struct Options {
  SynthConfig config;
  bool bootloader = false;
  bool jack = false;
  std::string jack_name = "Vantrel";
  std::optional<std::filesystem::path> drive;
  std::optional<std::filesystem::path> state;
  bool timing = false;
};

std::optional<FlashContents> flash_of(std::string_view s) {
  if (s == "blank") return FlashContents::Blank;
  if (s == "carried") return FlashContents::Carried;
  if (s == "old") return FlashContents::Old;
  return std::nullopt;
}

// Nothing when the program should end at once with the returned status.
std::expected<Options, int> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--bootloader") {
      o.bootloader = true;
    } else if (a == "--jack") {
      o.jack = true;
    } else if (a == "--realistic") {
      o.config.timing = LinkTiming::realistic();
    } else if (a == "--boot-drive") {
      o.config.usb_mode = UsbMode::BootDrive;
    } else if (a == "--timing") {
      o.timing = true;
    } else if (a == "--list-faults") {
      for (const FaultInfo& f : fault_names()) {
        std::cout << f.name << (f.needs_value ? ":VALUE" : f.takes_value ? "[:VALUE]" : "") << "  " << f.description
                  << "\n";
      }
      return std::unexpected(0);
    } else if (a == "--help" || a == "-h") {
      std::cout << usage;
      return std::unexpected(0);
    } else if (auto v = (a == "--fault" || a == "--flash" || a == "--drive" || a == "--version-text" ||
                         a == "--state" || a == "--jack-name")
                            ? value()
                            : std::nullopt) {
      if (a == "--fault") {
        const auto fault = parse_fault(*v);
        if (!fault) {
          std::cerr << "vantrel-sim: " << fault.error() << "\n";
          return std::unexpected(2);
        }
        o.config.faults.push_back(*fault);
      } else if (a == "--flash") {
        const auto f = flash_of(*v);
        if (!f) {
          std::cerr << "vantrel-sim: --flash takes blank, carried or old\n";
          return std::unexpected(2);
        }
        o.config.usb_flash = o.config.ui_flash = o.config.voice_flash = *f;
      } else if (a == "--drive") {
        o.drive = *v;
      } else if (a == "--version-text") {
        o.config.version_text = *v;
      } else if (a == "--state") {
        o.state = *v;
      } else {
        o.jack_name = *v;
      }
    } else {
      std::cerr << "vantrel-sim: unknown or incomplete option " << a << "\n" << usage;
      return std::unexpected(2);
    }
  }
  if (o.bootloader) o.config.voice_mode = VoiceMode::Bootloader;
  if (!o.bootloader) o.jack = true;
  return o;
}

void print_timing(Synth& synth) {
  const ProgrammingTiming t = synth.programming_timing();
  const auto d = t.duration();
  std::printf("programming: %llu chunks, %llu bytes in %.6f s\n", static_cast<unsigned long long>(t.chunks),
              static_cast<unsigned long long>(t.bytes),
              d ? std::chrono::duration<double>(*d).count() : 0.0);
  std::fflush(stdout);
}

void print_status(Synth& synth) {
  const VersionHashes h = synth.version_hashes();
  std::printf("usb: %s, voice: %s%s, hashes: ui %llx usb %llx voice %llx\n",
              synth.usb_mode() == UsbMode::Program ? "program" : "boot drive",
              synth.voice_mode() == VoiceMode::Program ? "program" : "bootloader",
              synth.ui_peer_running() ? " (UI-update peer)" : "", static_cast<unsigned long long>(h.ui),
              static_cast<unsigned long long>(h.usb), static_cast<unsigned long long>(h.voice));
  std::fflush(stdout);
}

int run(const Options& options) {
  pemrin_core::Clock& clock = pemrin_core::system_clock();
  Synth synth(clock, options.config);
  if (options.state && std::filesystem::exists(*options.state)) {
    if (const auto loaded = synth.load(*options.state); !loaded) {
      std::cerr << "vantrel-sim: " << loaded.error() << "\n";
      return 1;
    }
    if (options.bootloader) synth.midi_receive(std::vector<std::uint8_t>{0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x01, 0xF7});
  }

  auto pty = tool::PtyLine::open();
  if (!pty) {
    std::cerr << "vantrel-sim: " << pty.error() << "\n";
    return 1;
  }
#ifdef VANTREL_SIM_HAVE_JACK
  std::unique_ptr<tool::JackMidi> jack;
  if (options.jack) {
    auto opened = tool::JackMidi::open(options.jack_name);
    if (!opened) {
      std::cerr << "vantrel-sim: " << opened.error() << "\n";
      return 1;
    }
    jack = std::move(*opened);
  }
#else
  if (options.jack) {
    std::cerr << "vantrel-sim: built without JACK; use --bootloader\n";
    return 1;
  }
#endif
  std::optional<tool::DriveFolder> folder;
  if (options.drive) folder.emplace(*options.drive, options.config.boot_drive_root);

  struct sigaction action{};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::printf("%s\n", pty->path().c_str());
  std::fflush(stdout);
  synth.line_open();

  std::string input;
  bool stdin_open = true;
  while (!stop_requested) {
    // Sleep until the client writes, a line comes on stdin, the next reply is due, or the
    // next look at JACK and the folder (every 10 ms).
    int wait_ms = 10;
    if (const auto next = synth.line_next_ready()) {
      const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*next - clock.now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(until, 0, wait_ms));
    }
    pollfd fds[2] = {{pty->master_fd(), POLLIN, 0}, {STDIN_FILENO, static_cast<short>(stdin_open ? POLLIN : 0), 0}};
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (fds[0].revents & POLLIN) != 0 && !pty->receive(synth)) break;
    if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buf[256];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;  // standard input closed: the caller is done with us
      input.append(buf, static_cast<std::size_t>(n));
      for (auto nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
        const std::string line = input.substr(0, nl);
        input.erase(0, nl + 1);
        if (line == "timing") print_timing(synth);
        if (line == "status") print_status(synth);
      }
    }
    pty->send_ready(synth);
#ifdef VANTREL_SIM_HAVE_JACK
    if (jack) jack->serve(synth);
#endif
    if (folder) folder->serve(synth);
  }

  if (options.timing) print_timing(synth);
  if (options.state) {
    if (const auto saved = synth.save(*options.state); !saved) {
      std::cerr << "vantrel-sim: " << saved.error() << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) return options.error();
  return run(*options);
}
