// vantrel-update: the updater for a terminal, on the OS's MIDI, serial and volume services and
// Qt Core alone, so that it runs with no display. Ctrl-C and a hang-up are taken by a thread of
// their own (sigwait): while the boards are written the first one says which board is being
// written and the second stops the update; at any other time the first one ends the program.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include <QCoreApplication>
#include <QtGlobal>

#include "commands.hpp"
#include "firmware/images.hpp"
#include "library_messages.hpp"
#include "logging.hpp"
#include "options.hpp"
#include "pemrin_core/clock.hpp"
#include "pemrin_core/platform/qt_serial_library.hpp"
#include "pemrin_core/platform/rtmidi_library.hpp"
#include "pemrin_core/platform/volumes.hpp"
#if defined(__linux__)
#include "pemrin_core/platform/udisks_volumes.hpp"
#endif
#include "util/exit_hook.hpp"
#include "util/fatal_error.hpp"
#include "util/log.hpp"

namespace {

using namespace firmware_updater::cli;
using namespace std::chrono_literals;

// The log file of a terminal run, beside the window's, so that it never empties the window's.
constexpr const char* log_file_name = "Vantrel Firmware Update CLI.log";
// Held for the run: a second vantrel-update refuses while it is taken.
constexpr const char* lock_file_name = "Vantrel Firmware Update CLI.lock";

// Never destroyed: the signal thread and the writers may use them until the process ends.
DescriptorSink* out = nullptr;
DescriptorSink* err = nullptr;

const auto& logger() {
  static const auto log = util::log::get("firmware_updater::cli");
  return log;
}

// Ends the process once what was written has reached its reader or a bound has passed.
[[noreturn]] void finish(int status) {
  if (out != nullptr) (void)out->drain(2s);
  if (err != nullptr) (void)err->drain(2s);
  util::exit_process(status);
}

// Qt's own messages go into the log, never onto the terminal.
void qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const auto log = util::log::get(context.category != nullptr ? context.category : "qt");
  const auto text = message.toUtf8().toStdString();
  switch (type) {
    case QtDebugMsg: VLOG_DEBUG(log, "{}", text); break;
    case QtInfoMsg: VLOG_INFO(log, "{}", text); break;
    case QtWarningMsg: VLOG_WARN(log, "{}", text); break;
    case QtCriticalMsg:
    case QtFatalMsg: VLOG_ERROR(log, "{}", text); break;
  }
}

// Creates the missing folders of `folder`, 0700, as the log file's are made.
bool make_folders(const std::filesystem::path& folder) {
  std::filesystem::path path;
  for (const auto& part : folder) {
    path /= part;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The run's lock: an open file with flock held until the process ends; why not, on failure.
std::optional<std::string> take_lock(const std::filesystem::path& file) {
  if (!make_folders(file.parent_path())) return "cannot create " + file.parent_path().string() + ": " + std::strerror(errno);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return "cannot open the lock file " + file.string() + ": " + std::strerror(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return "another vantrel-update is running (it holds " + file.string() + ")";
    return "cannot lock " + file.string() + ": " + std::strerror(error);
  }
  return std::nullopt;  // the descriptor stays open, and the lock held, for the whole run
}

// A yes from the terminal; the question on standard error.
bool ask(std::string_view question) {
  err->write(question);
  (void)err->drain(2s);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

struct Run {
  StopControl stop;
  std::atomic<bool> writing{false};
  std::atomic<bool> warned{false};
  TerminalView* view = nullptr;
  std::atomic<WatchTally*> watch{nullptr};
};

void take_signals(const sigset_t& interrupts, Run& run) {
  for (;;) {
    int signal = 0;
    if (::sigwait(&interrupts, &signal) != 0) continue;
    const char* name = signal == SIGHUP ? "SIGHUP" : "SIGINT";
    if (!run.writing.load()) {
      VLOG_WARN(logger(), "{}: ending", name);
      err->write("\n");
      if (const WatchTally* tally = run.watch.load()) {
        // --watch between synths: the count is the result.
        const std::string counts = watch_counts(*tally);
        VLOG_INFO(logger(), "Watch ended: {}", counts);
        run.view->say("Watch ended: " + counts + ".");
        run.view->json("{\"type\":\"result\",\"command\":\"watch\",\"status\":" +
                       std::to_string(tally->failed.load() == 0 ? exit_ok : exit_error) +
                       ",\"result\":\"watched\",\"done\":" + std::to_string(tally->done.load()) +
                       ",\"failed\":" + std::to_string(tally->failed.load()) + "}");
        finish(tally->failed.load() == 0 ? exit_ok : exit_error);
      }
      finish(exit_stopped);
    }
    if (!run.warned.exchange(true)) {
      const std::string notice = first_interrupt_notice(run.view->stage());
      VLOG_WARN(logger(), "{}: {}", name, notice);
      err->write("\n" + notice + "\n");
    } else if (!run.stop.requested()) {
      VLOG_WARN(logger(), "{} again: stopping the update", name);
      err->write("\nStopping the update...\n");
      run.stop.request();
    }
  }
}

int run_program(const Options& options, const pemrin_core::Platform& platform, Run& run) {
  const auto folders = firmware_updater::base_folders();
  if (!folders) {
    err->write("vantrel-update: cannot find the user's local application data folder\n");
    return exit_error;
  }
  const auto folder = firmware_updater::log_file_path(*folders).parent_path();
  if (auto refused = take_lock(folder / lock_file_name)) {
    err->write("vantrel-update: " + *refused + "\n");
    return exit_error;
  }
  auto log_path = options.log.value_or(folder / log_file_name);
  if (log_path.is_relative()) log_path = std::filesystem::absolute(log_path);
  auto sink = firmware_updater::open_log_file(log_path);
  if (!sink) {
    err->write("vantrel-update: --log: " + sink.error() + "\n");
    return exit_usage;
  }
  util::log::add_sink(std::move(*sink));
  qInstallMessageHandler(qt_message);
  route_library_messages_to_log();
  VLOG_INFO(util::log::get("firmware_updater"), "Firmware version {}", firmware::firmware_version);
  if (firmware::carries_development_images()) {
    VLOG_WARN(util::log::get("firmware_updater"), "{}", firmware::development_images_warning);
  }
  VLOG_INFO(logger(), "Command: {}{}{}{}{}", options.command == Command::Check ? "check" : "update",
            options.yes ? " --yes" : "", options.verify ? " --verify" : "", options.watch ? " --watch" : "",
            options.json ? " --json" : "");

  TerminalView view(*out, options.json ? OutputMode::Json : out->is_terminal() ? OutputMode::Redraw : OutputMode::Plain);
  run.view = &view;
  const Streams streams{view, *err};
  int status = exit_error;
  if (options.command == Command::Check) {
    status = run_check(platform, streams);
  } else {
    UpdateOptions update;
    update.verify = options.verify;
    if (!options.yes && !options.watch) {
      if (::isatty(STDIN_FILENO) != 1) {
        err->write("vantrel-update: standard input is not a terminal: give --yes to update without asking\n");
        return exit_usage;
      }
      update.confirm = ask;
    }
    if (options.watch) {
      static WatchTally tally;
      static const StopControl never;  // a Ctrl-C between synths ends the process itself
      run.watch.store(&tally);
      status = run_watch(platform, streams, update, UpdateControl{run.stop, run.writing}, tally, never);
    } else {
      status = run_update_command(platform, streams, update, UpdateControl{run.stop, run.writing});
    }
  }
  // An output that went away never cut the update short; it is reported now.
  (void)out->drain(2s);
  if (const auto lost = out->failure()) {
    VLOG_WARN(logger(), "Standard output failed during the run: {}", *lost);
    err->write("vantrel-update: standard output failed during the run: " + *lost + "\n");
  }
  VLOG_INFO(logger(), "Exit status {}", status);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked here, before any thread starts, so every thread inherits the mask and only the
  // signal thread takes them.
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
  // A reader that went away is a failed write, remembered; never the end of the update.
  ::signal(SIGPIPE, SIG_IGN);

  util::install_fatal_error_hook();
  out = new DescriptorSink(STDOUT_FILENO);
  err = new DescriptorSink(STDERR_FILENO);
  const QCoreApplication application(argc, argv);
  const auto options = parse_options(QCoreApplication::arguments());
  if (!options) {
    err->write("vantrel-update: " + options.error() + "\n");
    finish(exit_usage);
  }
  if (options->help) {
    out->write(help_text());
    finish(exit_ok);
  }
  if (options->version) {
    out->write("vantrel-update " VANTREL_VERSION ", carried firmware " + std::string(firmware::firmware_version) + "\n");
    finish(exit_ok);
  }

  // Never destroyed: the process ends with _Exit.
  static auto* midi = new pemrin_core::RtMidiLibrary;
  static auto* serial = new pemrin_core::QtSerialLibrary;
#if defined(__linux__)
  static auto* volumes = pemrin_core::make_udisks_volumes().release();
#else
  static auto* volumes = &pemrin_core::system_volumes();
#endif
  const pemrin_core::Platform platform{*midi, *serial, *volumes, pemrin_core::system_clock()};
  // Drives mounted for a search are unmounted however the run ends: its end, a stop, Ctrl-C
  // between synths (all through finish), a fatal error, or SIGTERM. SIGINT and SIGHUP stay
  // with the signal thread, which ends through finish; the hook is set before it starts.
  util::set_exit_hook([] { volumes->close_drives(); });
  util::run_exit_hook_on_signals({SIGTERM});
  static Run run;
  try {
    std::thread([&interrupts] { take_signals(interrupts, run); }).detach();
  } catch (const std::system_error& e) {
    err->write(std::string("vantrel-update: cannot start the signal thread: ") + e.what() + "\n");
    finish(exit_error);
  }

  finish(util::run_main([&] { return run_program(*options, platform, run); }));
}
