// vantrel-sim: the simulated Vantrel on real OS objects, for system tests, benchmarks and
// general AN3155 tools. It serves the model's serial line on a pseudo-terminal (whose path is
// the first line on standard output), its MIDI on JACK ports, and optionally its boot drive
// as a folder; it runs until SIGTERM, SIGINT or SIGHUP (within a poll bound, whatever its
// clients do, and whether or not anybody reads its output) or until standard input closes, and
// saves its state on the way out. Lines on standard input:
// "timing" prints the programming phase's timing, "status" the boards' state, "line" the
// bytes that crossed the pseudo-terminal, "midi" what came in on MIDI.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCommandLineParser>
#include <QStringList>

#include "drive_folder.hpp"
#include "output.hpp"
#include "pemrin_core/clock.hpp"
#include "pty_line.hpp"
#include "vantrel_sim/faults.hpp"
#include "vantrel_sim/synth.hpp"
#ifdef VANTREL_SIM_HAVE_JACK
#include "jack_midi.hpp"
#endif

namespace {

using namespace vantrel_sim;

constexpr const char* program = "vantrel-sim";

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

std::optional<FlashContents> flash_of(const QString& s) {
  if (s == "blank") return FlashContents::Blank;
  if (s == "carried") return FlashContents::Carried;
  if (s == "old") return FlashContents::Old;
  return std::nullopt;
}

// A bad option or value: one line naming it, status 2, before anything has started.
std::unexpected<int> refuse(const std::string& message) {
  std::cerr << program << ": " << message << " (--help lists the options)\n";
  return std::unexpected(2);
}

// Nothing when the program should end at once with the returned status.
std::expected<Options, int> parse(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "The simulated Vantrel on a pseudo-terminal (its path is the first line on standard output), JACK MIDI "
      "ports and a boot drive folder. It serves until SIGTERM, SIGINT or the end of standard input; the lines "
      "\"timing\", \"status\", \"line\" and \"midi\" on standard input print the programming timing, the boards' "
      "state, what crossed the pseudo-terminal and what came in on MIDI.");
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  const QCommandLineOption bootloader("bootloader", "Start with the voice processor in its system bootloader; no JACK needed.");
  const QCommandLineOption jack("jack", "Serve MIDI on JACK even with --bootloader.");
  const QCommandLineOption jack_name("jack-name", "The JACK client name (default Vantrel).", "NAME");
  const QCommandLineOption realistic("realistic", "Realistic link timing (reply delay, erase and write times).");
  const QCommandLineOption no_delay("no-delay", "The link answers at once (the default; the opposite of --realistic).");
  const QCommandLineOption fault("fault", "Inject a fault (repeatable); \"--fault list\" or --list-faults lists them.",
                                 "NAME[:VALUE]");
  const QCommandLineOption list_faults("list-faults", "List the faults and end (as \"--fault list\").");
  const QCommandLineOption flash("flash", "What every board's flash holds at start: blank, carried or old (default).",
                                 "CONTENTS");
  const QCommandLineOption boot_drive("boot-drive", "Start with the USB board in boot drive mode.");
  const QCommandLineOption drive("drive", "Show the boot drive as the folder DIR (new or empty).", "DIR");
  const QCommandLineOption version_text(QStringList{"version-text", "synth-version"}, "The text of the version reply.",
                                        "TEXT");
  const QCommandLineOption state("state", "Load the synth's state from FILE if it exists; save it there at the end.",
                                 "FILE");
  const QCommandLineOption timing("timing", "Print the programming timing at the end.");
  parser.addOptions(
      {bootloader, jack, jack_name, realistic, no_delay, fault, list_faults, flash, boot_drive, drive, version_text, state,
       timing});
  if (!parser.parse(arguments)) return refuse(parser.errorText().toStdString());
  if (parser.isSet(help)) {
    std::cout << parser.helpText().replace("<executable_name>", program).toStdString();
    return std::unexpected(0);
  }
  if (parser.isSet(version)) {
    std::cout << program << " " << VANTREL_VERSION << "\n";
    return std::unexpected(0);
  }
  if (parser.isSet(list_faults) || parser.values(fault).contains("list")) {
    std::cout << fault_list_text();
    return std::unexpected(0);
  }
  if (!parser.positionalArguments().isEmpty()) {
    return refuse("unexpected argument '" + parser.positionalArguments().front().toStdString() + "'");
  }

  Options o;
  o.bootloader = parser.isSet(bootloader);
  o.jack = parser.isSet(jack) || !o.bootloader;
  o.timing = parser.isSet(timing);
  if (parser.isSet(realistic) && parser.isSet(no_delay)) return refuse("--realistic and --no-delay exclude each other");
  if (parser.isSet(realistic)) o.config.timing = LinkTiming::realistic();
  if (parser.isSet(boot_drive)) o.config.usb_mode = UsbMode::BootDrive;
  if (o.bootloader) o.config.voice_mode = VoiceMode::Bootloader;
  for (const QString& name : parser.values(fault)) {
    const auto parsed = parse_fault_option(name.toStdString());
    if (!parsed) return refuse(parsed.error());
    o.config.faults.push_back(*parsed);
  }
  if (parser.isSet(flash)) {
    const auto f = flash_of(parser.value(flash));
    if (!f) return refuse("--flash takes blank, carried or old, not '" + parser.value(flash).toStdString() + "'");
    o.config.usb_flash = o.config.ui_flash = o.config.voice_flash = *f;
  }
  if (parser.isSet(jack_name)) {
    o.jack_name = parser.value(jack_name).toStdString();
    if (o.jack_name.empty()) return refuse("--jack-name takes a name");
  }
  if (parser.isSet(drive)) o.drive = parser.value(drive).toStdString();
  if (parser.isSet(version_text)) o.config.version_text = parser.value(version_text).toStdString();
  if (parser.isSet(state)) {
    o.state = parser.value(state).toStdString();
    // A path that cannot hold the state is refused now: a FIFO there would block the load,
    // a missing folder would lose the save.
    if (const auto usable = check_state_file(*o.state); !usable) return refuse("--state " + usable.error());
  }
  return o;
}

void print_timing(Synth& synth) {
  const ProgrammingTiming t = synth.programming_timing();
  const auto d = t.duration();
  char text[128];
  std::snprintf(text, sizeof text, "programming: %llu chunks, %llu bytes in %.6f s",
                static_cast<unsigned long long>(t.chunks), static_cast<unsigned long long>(t.bytes),
                d ? std::chrono::duration<double>(*d).count() : 0.0);
  tool::standard_output().line(text);
}

void print_status(Synth& synth) {
  const VersionHashes h = synth.version_hashes();
  char text[160];
  std::snprintf(text, sizeof text, "usb: %s, voice: %s%s, hashes: ui %llx usb %llx voice %llx",
                synth.usb_mode() == UsbMode::Program ? "program" : "boot drive",
                synth.voice_mode() == VoiceMode::Program ? "program" : "bootloader",
                synth.ui_peer_running() ? " (UI-update peer)" : "", static_cast<unsigned long long>(h.ui),
                static_cast<unsigned long long>(h.usb), static_cast<unsigned long long>(h.voice));
  tool::standard_output().line(text);
}

// What is still queued for the output is written, each within a bound of its own; lines that
// nobody took are counted on standard error.
void finish_output() {
  using namespace std::chrono_literals;
  if (const std::uint64_t dropped = tool::standard_output().finish(1s); dropped > 0) {
    tool::standard_error().line(std::string(program) + ": " + std::to_string(dropped) +
                                " lines of standard output dropped: nobody read them");
  }
  tool::standard_error().finish(1s);
}

int run(const Options& options) {
  // First of all, so that SIGTERM and SIGINT end the tool in every state from here on: the
  // main loop below never blocks for longer than its poll bound. SIGHUP (its terminal closed)
  // ends it the same way, with the state saved and the drive folder emptied.
  struct sigaction action{};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  pemrin_core::Clock& clock = pemrin_core::system_clock();
  Synth synth(clock, options.config);
  if (options.state && std::filesystem::exists(*options.state)) {
    if (const auto loaded = synth.load(*options.state); !loaded) {
      std::cerr << program << ": " << loaded.error() << "\n";
      return 1;
    }
    if (options.bootloader) synth.midi_receive(std::vector<std::uint8_t>{0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x01, 0xF7});
  }

  std::unique_ptr<tool::DriveFolder> folder;
  if (options.drive) {
    auto opened = tool::DriveFolder::open(*options.drive, options.config.boot_drive_root);
    if (!opened) {
      std::cerr << program << ": --drive " << opened.error() << "\n";
      return 2;
    }
    folder = std::move(*opened);
  }
  auto pty = tool::PtyLine::open();
  if (!pty) {
    std::cerr << program << ": " << pty.error() << "\n";
    return 1;
  }
#ifdef VANTREL_SIM_HAVE_JACK
  std::unique_ptr<tool::JackMidi> jack;
  if (options.jack) {
    auto opened = tool::JackMidi::open(options.jack_name);
    if (!opened) {
      std::cerr << program << ": " << opened.error() << "\n";
      return 1;
    }
    jack = std::move(*opened);
  }
#else
  if (options.jack) {
    std::cerr << program << ": built without JACK; use --bootloader\n";
    return 1;
  }
#endif

  tool::standard_output().line(pty->path());
  synth.line_open();

  std::string input;
  std::vector<char> read_buffer(64 * 1024);
  bool stdin_open = true;
  int status = 0;  // 1 once JACK or the line failed on the way: the tool ends, saving the state first
  while (!stop_requested) {
    // Sleep until the client writes, a line comes on stdin, the next reply is due, or the
    // next look at JACK and the folder (every 10 ms).
    int wait_ms = 10;
    if (const auto next = synth.line_next_ready()) {
      const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*next - clock.now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(until, 0, wait_ms));
    }
    const auto pty_events = static_cast<short>(POLLIN | (pty->has_output() ? POLLOUT : 0));
    pollfd fds[2] = {{pty->master_fd(), pty_events, 0}, {STDIN_FILENO, static_cast<short>(stdin_open ? POLLIN : 0), 0}};
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR) {
      tool::standard_error().line(std::string(program) + ": poll failed: " + std::strerror(errno));
      status = 1;
      break;
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0 && !pty->receive(synth)) {
      tool::standard_error().line(std::string(program) + ": reading the pseudo-terminal failed: " + std::strerror(errno));
      status = 1;
      break;
    }
    if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      // All that waits, up to a pipe's worth: the lines' answers only queue up.
      const ssize_t n = ::read(STDIN_FILENO, read_buffer.data(), read_buffer.size());
      if (n <= 0) break;  // standard input closed: the caller is done with us
      input.append(read_buffer.data(), static_cast<std::size_t>(n));
      if (input.size() > 4096 && input.find('\n') == std::string::npos) input.clear();  // no command is this long
      for (auto nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
        const std::string line = input.substr(0, nl);
        input.erase(0, nl + 1);
        if (line == "timing") print_timing(synth);
        if (line == "status") print_status(synth);
        if (line == "line") tool::standard_output().line(pty->summary());
#ifdef VANTREL_SIM_HAVE_JACK
        if (line == "midi" && jack) tool::standard_output().line(jack->received_summary());
#endif
      }
    }
    pty->send_ready(synth);
#ifdef VANTREL_SIM_HAVE_JACK
    if (jack) {
      if (const auto served = jack->serve(synth); !served) {
        tool::standard_error().line(std::string(program) + ": " + served.error());
        status = 1;
        break;
      }
    }
#endif
    if (folder) folder->serve(synth);
    // Nobody reads the model's records here; they would grow for as long as the tool runs.
    synth.clear_traffic_records();
  }

  if (options.state) {
    if (const auto saved = synth.save(*options.state); !saved) {
      tool::standard_error().line(std::string(program) + ": the state was not saved: " + saved.error());
      status = 1;
    }
  }
  // The drive folder emptied as the state is saved: what could not be removed fails the end.
  if (folder && !folder->close()) status = 1;
  if (options.timing) print_timing(synth);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) return options.error();
  const int status = run(*options);
  finish_output();
  return status;
}
