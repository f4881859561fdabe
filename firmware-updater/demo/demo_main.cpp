// vantrel-firmware-update-demo: the updater's own application core and window, wired to the
// simulated Vantrel in-process on the real clock with the realistic link model, so that a
// whole update can be watched without the hardware.
//
//   --auto                press Start once the idle panel shows; exit 0 after the done state,
//                         1 after the error state or a fatal error of the update worker
//   --print-restore-count with --auto, a last line on standard output saying how many
//                         RestoreUsbMidi commands the simulated synth took (for tests)
//   --fault NAME          a named fault of the simulated synth; may be given more than once
//   --list-faults         lists the faults (also "--fault list")
//   --synth-version TEXT  the version text the simulated synth reports (also --version-text,
//                         vantrel-sim's name)
//   --state FILE          load the synth's boards and flash from FILE (when it exists) and
//                         save them back at the end, so that a second run meets the synth as
//                         the first left it; a state that could not be saved makes the exit
//                         status non-zero
//   --screenshots DIR     a PNG of the window at every change of the shown panel or status; a
//                         folder that is made, or is there and takes a file, else status 2;
//                         a picture that cannot be written is a line on standard error and
//                         makes the exit status 1
//   --close-at-stage N    close the window as soon as stage N (1 to 4) begins, as a user might
//   --no-delay            the simulated link answers at once (tests)
//   --color-scheme S      the window in the dark or light scheme instead of the system's
//
// A bad option or value ends it with status 2 and one line naming it, before anything starts.
// Without a display it uses Qt's offscreen platform.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <QCommandLineParser>
#include <QImage>
#include <QStringList>
#include <QQuickWindow>
#include <QTimer>

#include "app.hpp"
#include "firmware/images.hpp"
#include "main_window.hpp"
#include "pemrin_core/clock.hpp"
#include "util/fatal_error.hpp"
#include "vantrel_sim/faults.hpp"
#include "vantrel_sim/synth.hpp"

namespace {

constexpr const char* program = "vantrel-firmware-update-demo";

struct DemoOptions {
  bool auto_run = false;
  bool print_restore_count = false;
  bool no_delay = false;
  std::vector<vantrel_sim::Fault> faults;
  std::optional<std::string> synth_version;
  std::optional<std::filesystem::path> state_file;
  std::optional<std::filesystem::path> screenshots;
  std::optional<int> close_at_stage;
  std::optional<firmware_updater::ColorScheme> color_scheme;
};

// A bad option: one line naming it, status 2, before anything has started.
[[noreturn]] void refuse(const std::string& message) {
  std::cerr << program << ": " << message << " (--help lists the options)\n";
  std::exit(2);
}

// The pictures' folder: made when missing, and shown to take a file by writing one (which
// also holds for root, who may write where the mode says no, and for a read-only mount).
// Returns why not, or nothing.
std::optional<std::string> screenshot_folder_problem(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(dir, error);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) return dir.string() + " is not a folder";
  } else if (fs::create_directories(dir, error); error) {
    return "cannot make " + dir.string() + ": " + error.message();
  }
  std::string probe = (dir / ".vantrel-demo-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return "cannot write into " + dir.string() + ": " + std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

// Parses the options; exits on a bad one, on --help, --version and the list of faults.
DemoOptions parse_options(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "The updater's window and core against the simulated Vantrel, on the real clock. Without a display it "
      "uses Qt's offscreen platform.");
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  const QCommandLineOption auto_run("auto",
                                    "Press Start once the idle panel shows; exit status 0 after the done state, 1 "
                                    "after an error.");
  const QCommandLineOption print_restore_count("print-restore-count",
                                               "With --auto, print how many RestoreUsbMidi commands the simulated "
                                               "synth took, on the last line (for tests).");
  const QCommandLineOption fault("fault", "A named fault of the simulated synth; may be given more than once. "
                                          "--list-faults (or \"--fault list\") lists them.", "NAME[:VALUE]");
  const QCommandLineOption list_faults("list-faults", "List the faults and end.");
  const QCommandLineOption synth_version(QStringList{"synth-version", "version-text"},
                                         "The version text the simulated synth reports.", "TEXT");
  const QCommandLineOption state("state",
                                 "Load the synth's boards and flash from FILE (when it exists) and save them back "
                                 "at the end.",
                                 "FILE");
  const QCommandLineOption screenshots("screenshots", "A PNG of the window at every change of the panel or status.",
                                       "DIR");
  const QCommandLineOption close_at_stage("close-at-stage", "Close the window as soon as stage N (1 to 4) begins.",
                                          "N");
  const QCommandLineOption no_delay("no-delay", "The simulated link answers at once.");
  const QCommandLineOption color_scheme("color-scheme", "Show the window in this colour scheme instead of the "
                                                        "system's (the README's pictures are made in both).",
                                        "dark|light");
  parser.addOptions({auto_run, print_restore_count, fault, list_faults, synth_version, state, screenshots,
                     close_at_stage, no_delay, color_scheme});
  if (!parser.parse(arguments)) refuse(parser.errorText().toStdString());
  if (parser.isSet(help)) {
    std::cout << parser.helpText().replace("<executable_name>", program).toStdString();
    std::exit(0);
  }
  if (parser.isSet(version)) {
    std::cout << program << " " << VANTREL_VERSION << "\n";
    std::exit(0);
  }
  if (!parser.positionalArguments().isEmpty()) {
    refuse("unexpected argument '" + parser.positionalArguments().front().toStdString() + "'");
  }

  DemoOptions options;
  options.auto_run = parser.isSet(auto_run);
  options.print_restore_count = parser.isSet(print_restore_count);
  options.no_delay = parser.isSet(no_delay);
  if (parser.isSet(list_faults) || parser.values(fault).contains("list")) {
    std::fputs(vantrel_sim::fault_list_text().c_str(), stdout);
    std::exit(0);
  }
  for (const QString& name : parser.values(fault)) {
    auto parsed = vantrel_sim::parse_fault_option(name.toStdString());
    if (!parsed) refuse(parsed.error());
    options.faults.push_back(*parsed);
  }
  if (parser.isSet(synth_version)) options.synth_version = parser.value(synth_version).toStdString();
  if (parser.isSet(state)) options.state_file = std::filesystem::path(parser.value(state).toStdString());
  if (parser.isSet(screenshots)) {
    options.screenshots = std::filesystem::path(parser.value(screenshots).toStdString());
    if (options.screenshots->empty()) refuse("--screenshots takes a folder, not ''");
  }
  if (parser.isSet(close_at_stage)) {
    bool ok = false;
    const int stage = parser.value(close_at_stage).toInt(&ok);
    if (!ok || stage < 1 || stage > 4) {
      refuse("--close-at-stage takes a stage from 1 to 4, not '" + parser.value(close_at_stage).toStdString() + "'");
    }
    options.close_at_stage = stage;
  }
  if (parser.isSet(color_scheme)) {
    const QString scheme = parser.value(color_scheme);
    if (scheme != "dark" && scheme != "light") {
      refuse("--color-scheme takes dark or light, not '" + scheme.toStdString() + "'");
    }
    options.color_scheme = scheme == "dark" ? firmware_updater::ColorScheme::dark : firmware_updater::ColorScheme::light;
  }
  if (options.print_restore_count && !options.auto_run) refuse("--print-restore-count needs --auto");
  // The folder is made only once every option is good.
  if (options.screenshots) {
    if (auto problem = screenshot_folder_problem(*options.screenshots)) refuse("--screenshots " + *problem);
  }
  return options;
}

const char* state_name(firmware_updater::UpdateState state) {
  switch (state) {
    case firmware_updater::UpdateState::idle: return "idle";
    case firmware_updater::UpdateState::updating: return "updating";
    case firmware_updater::UpdateState::error: return "error";
    case firmware_updater::UpdateState::done: return "done";
  }
  return "unknown";
}

// Cleared by the first picture that could not be written; the exit status then says so.
std::atomic<bool> pictures_written{true};

// Writes a PNG of the window whenever what it shows changes: the panel (connecting, the
// state's panel) or the status line. Each picture is taken after the change has been drawn.
// The folder was made and tried when the options were read.
class Screenshots {
 public:
  Screenshots(firmware_updater::MainWindow& window, std::filesystem::path dir) : window_(window), dir_(std::move(dir)) {
    const auto changed = [this] { schedule(); };
    QObject::connect(&window, &firmware_updater::MainWindow::stateChanged, &window, changed);
    QObject::connect(&window, &firmware_updater::MainWindow::statusChanged, &window, changed);
    QObject::connect(&window, &firmware_updater::MainWindow::stageChanged, &window, changed);
    QObject::connect(&window, &firmware_updater::MainWindow::synthVersionChanged, &window, changed);
    schedule();
  }

 private:
  void schedule() {
    if (pending_) return;
    pending_ = true;
    // After the bindings have settled and the frame is drawn.
    QTimer::singleShot(50, &window_, [this] {
      pending_ = false;
      const std::string status = window_.status().toStdString();
      const std::string key = std::string(state_name(window_.state())) + "|" + window_.synth_version().toStdString() +
                              "|" + std::to_string(window_.stage()) + "|" + status;
      if (key == last_) return;
      last_ = key;
      const QImage image = window_.window()->grabWindow();
      char name[96];
      std::snprintf(name, sizeof name, "%03d-%s%s.png", ++count_,
                    window_.synth_version().isEmpty() ? "connecting" : state_name(window_.state()),
                    window_.state() == firmware_updater::UpdateState::updating
                        ? ("-stage" + std::to_string(window_.stage())).c_str()
                        : "");
      const std::filesystem::path path = dir_ / name;
      if (!image.save(QString::fromStdString(path.string()), "PNG")) {
        std::cerr << program << ": cannot write the picture " << path.string() << "\n";
        pictures_written = false;
      }
    });
  }

  firmware_updater::MainWindow& window_;
  std::filesystem::path dir_;
  bool pending_ = false;
  int count_ = 0;
  std::string last_;
};

// The realistic link, with the flash erases shortened so that a whole update stays well
// under a minute; the benchmarks use the full model.
vantrel_sim::LinkTiming demo_timing() {
  auto timing = vantrel_sim::LinkTiming::realistic();
  timing.voice_erase_per_page = std::chrono::milliseconds(300);
  timing.ui_erase_per_sector = std::chrono::milliseconds(15);
  return timing;
}

}  // namespace

int main(int argc, char** argv) {
  util::install_fatal_error_hook();
  const DemoOptions options = parse_options(argc, argv);

  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }

  vantrel_sim::SynthConfig config;
  config.timing = options.no_delay ? vantrel_sim::LinkTiming::none() : demo_timing();
  config.faults = options.faults;
  config.version_text = options.synth_version;
  // Never destroyed: the update worker may use it until the process ends.
  static auto* synth = new vantrel_sim::Synth(pemrin_core::system_clock(), config);
  if (options.state_file) {
    // A path that cannot hold the state is refused before anything starts (a FIFO there would
    // block the load, a missing folder would lose the save).
    if (auto usable = vantrel_sim::check_state_file(*options.state_file); !usable) {
      std::cerr << program << ": --state " << usable.error() << "\n";
      return 2;
    }
    if (std::filesystem::exists(*options.state_file)) {
      if (auto loaded = synth->load(*options.state_file); !loaded) {
        std::cerr << program << ": " << loaded.error() << "\n";
        return 2;
      }
    }
  }
  // True when there is nothing to save or the state was saved; the reason goes to stderr.
  const auto save_state = [&options]() -> bool {
    if (!options.state_file) return true;
    if (auto saved = synth->save(*options.state_file); !saved) {
      std::cerr << program << ": the state was not saved: " << saved.error() << "\n";
      return false;
    }
    return true;
  };

  if (firmware::carries_development_images()) {
    std::printf("%.*s\n", static_cast<int>(firmware::development_images_warning.size()),
                firmware::development_images_warning.data());
    std::fflush(stdout);
  }
  const pemrin_core::Platform platform{synth->midi(), synth->serial(), synth->volumes(), synth->clock()};
  std::unique_ptr<Screenshots> screenshots;
  firmware_updater::MainWindow* shown = nullptr;

  firmware_updater::AppOptions app;
  app.open_pages = !options.auto_run;
  app.before_exit = [save_state] {
    const bool saved = save_state();
    if (!saved || !pictures_written) util::exit_process(1);
  };
  app.on_window_created = [&](firmware_updater::MainWindow& window) {
    shown = &window;
    if (options.color_scheme) window.force_color_scheme(*options.color_scheme);
    if (options.screenshots) screenshots = std::make_unique<Screenshots>(window, *options.screenshots);
    if (options.close_at_stage) {
      // The stage number may be set before the state turns to updating (stage 1 is), so both
      // changes are watched.
      const auto close_at_stage = [&window, &options] {
        if (window.state() == firmware_updater::UpdateState::updating && window.stage() == *options.close_at_stage) {
          window.window()->close();
        }
      };
      QObject::connect(&window, &firmware_updater::MainWindow::stageChanged, &window, close_at_stage);
      QObject::connect(&window, &firmware_updater::MainWindow::stateChanged, &window, close_at_stage);
    }
    if (options.auto_run) {
      // Start once the idle panel shows, as a user would.
      QObject::connect(&window, &firmware_updater::MainWindow::synthVersionChanged, &window, [&window] {
        if (!window.synth_version().isEmpty() && window.state() == firmware_updater::UpdateState::idle) {
          QTimer::singleShot(300, &window, [&window] { window.startClicked(); });
        }
      });
    }
  };
  app.on_update_finished = [&] {
    if (!options.auto_run || shown == nullptr) return;
    const bool done = shown->state() == firmware_updater::UpdateState::done;
    // Let the last screenshot be taken, then end.
    QTimer::singleShot(200, shown, [done, save_state, print_restore_count = options.print_restore_count] {
      const bool saved = save_state();
      if (print_restore_count) {
        std::printf("RestoreUsbMidi taken: %llu\n", static_cast<unsigned long long>(synth->restore_usb_midi_count()));
        std::fflush(stdout);
      }
      util::exit_process(done && saved && pictures_written ? 0 : 1);
    });
  };

  int qt_argc = 1;
  const int status = firmware_updater::run_app(qt_argc, argv, platform, app);
  const bool saved = save_state();
  util::exit_process(status != 0 ? status : saved && pictures_written ? 0 : 1);
}
