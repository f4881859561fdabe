// vantrel-window-screenshots OUTDIR: renders the window in each of its states (connecting,
// idle, updating with a fill and with the busy segment, error, done, the info overlay), in the
// dark and in the light scheme, and writes one PNG per picture, named SCHEME-STATE.png. Runs
// on the offscreen platform unless QT_QPA_PLATFORM names another.
#include <cstdio>
#include <functional>
#include <string_view>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QString>

#include "main_window.hpp"

namespace {

using firmware_updater::ColorScheme;
using firmware_updater::MainWindow;
using firmware_updater::UpdateState;

const QString connection_error_message = QStringLiteral(
    "Error connecting to Vantrel.\nPlease ensure it is connected\nto the computer with a USB cable.\n\n"
    "Turn the synth off and on again,\ndetach the USB cable and attach it again\nthen try running the update again.");

// The name ends the file name; arrange changes only what differs from the state reset leaves.
struct Picture {
  std::string_view name;
  std::function<void(MainWindow&)> arrange;
};

// Restores every property the arrangements below change, so no picture depends on the one before
// it. An arrangement that writes a further property needs that property put back here too.
void reset(MainWindow& w) {
  w.window()->setProperty("showInfo", false);
  w.set_state(UpdateState::idle);
  w.set_stage(1);
  w.set_stage_count(4);
  w.set_status({});
  w.set_progress(0.0F);
  w.set_progress_indeterminate(false);
  w.set_error_message({});
  w.set_synth_version(QStringLiteral("V1.2"));
  w.set_target_version(QStringLiteral("V2.0"));
}

// Seven entries in two schemes give fourteen files, written in this order within each scheme.
const Picture pictures[] = {
    {"connecting", [](MainWindow& w) { w.set_synth_version({}); }},
    {"idle", [](MainWindow&) {}},
    {"updating",
     [](MainWindow& w) {
       w.set_state(UpdateState::updating);
       w.set_stage(3);
       w.set_status(QStringLiteral("Programming..."));
       // A jump from reset's 0 to 0.62 is drawn at once. A step smaller than a pixel would wait
       // for a pause in the posts and could miss the grab.
       w.set_progress(0.62F);
     }},
    {"updating-busy",
     [](MainWindow& w) {
       w.set_state(UpdateState::updating);
       w.set_stage(2);
       w.set_status(QStringLiteral("Erasing..."));
       w.set_progress_indeterminate(true);
     }},
    {"error",
     [](MainWindow& w) {
       w.set_error_message(connection_error_message);
       w.set_state(UpdateState::error);
     }},
    {"done", [](MainWindow& w) { w.set_state(UpdateState::done); }},
    {"info", [](MainWindow& w) { w.window()->setProperty("showInfo", true); }},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vantrel-window-screenshots OUTDIR\n", stderr);
    return 2;
  }
  // Must come before the QGuiApplication, which picks its platform plugin while it is constructed.
  // A variable set to nothing counts as unset.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const QGuiApplication app(argc, argv);
  const QDir out(QString::fromLocal8Bit(argv[1]));
  // Creates the folder itself with any missing parents, and succeeds if it already exists.
  if (!out.mkpath(QStringLiteral("."))) {
    std::fprintf(stderr, "vantrel-window-screenshots: cannot create %s\n", argv[1]);
    return 1;
  }

  // Needs the application above and, being declared after it, is destroyed before it.
  auto created = MainWindow::create(ColorScheme::dark);
  if (!created) {
    std::fprintf(stderr, "vantrel-window-screenshots: %s\n", created.error().c_str());
    return 1;
  }
  // The first dereference opens the expected, the second the unique_ptr; created keeps ownership
  // until main returns.
  MainWindow& window = **created;
  window.window()->show();

  for (const auto scheme : {ColorScheme::dark, ColorScheme::light}) {
    window.force_color_scheme(scheme);
    const QString scheme_name = scheme == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light");
    for (const auto& picture : pictures) {
      reset(window);
      picture.arrange(window);
      // Delivers the events queued by the property writes before the window is grabbed.
      QCoreApplication::processEvents();
      const QImage image = window.window()->grabWindow();
      // For example dark-updating-busy.png. The length is passed because a string_view does not
      // promise a terminator.
      const QString path =
          out.filePath(scheme_name + QLatin1Char('-') + QString::fromUtf8(picture.name.data(), static_cast<qsizetype>(picture.name.size())) + QStringLiteral(".png"));
      // The .png suffix selects the format. The first failure ends the run, leaving earlier
      // pictures in place.
      if (image.isNull() || !image.save(path)) {
        std::fprintf(stderr, "vantrel-window-screenshots: cannot write %s\n", qPrintable(path));
        return 1;
      }
      std::printf("%s\n", qPrintable(path));
    }
  }
  return 0;
}
