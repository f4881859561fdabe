// MainWindow: the C++ face of the updater's window. The host reads and writes the window's
// properties and installs the four button handlers through it; MainWindow.qml binds to the
// same properties, so a write shows before the next frame. Everything here belongs to the UI
// thread: workers reach the window only by posting (window_handle.hpp, posts.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QtQmlIntegration>

class QQmlEngine;
class QQuickWindow;
class QTimer;

namespace firmware_updater {

// The state of the update, selecting the panel and the enabled buttons.
enum class UpdateState : std::uint8_t {
  idle = 0,      // the versions are shown and Start can be pressed
  updating = 1,  // the update worker is running
  error = 2,     // the update stopped; error_message holds the text to show
  done = 3,      // every board has been updated
};

enum class ColorScheme : std::uint8_t { light, dark };

class MainWindow final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(MainWindowFace)
  QML_UNCREATABLE("The host creates the window through MainWindow::create.")

  // MainWindow.qml reads these; only the host writes them.
  Q_PROPERTY(State state READ qml_state NOTIFY stateChanged)
  Q_PROPERTY(int stage READ stage NOTIFY stageChanged)
  Q_PROPERTY(int stageCount READ stage_count NOTIFY stageCountChanged)
  Q_PROPERTY(QString status READ status NOTIFY statusChanged)
  Q_PROPERTY(float progress READ progress NOTIFY progressChanged)
  Q_PROPERTY(bool progressIndeterminate READ progress_indeterminate NOTIFY progressIndeterminateChanged)
  Q_PROPERTY(QString errorMessage READ error_message NOTIFY errorMessageChanged)
  Q_PROPERTY(QString synthVersion READ synth_version NOTIFY synthVersionChanged)
  Q_PROPERTY(QString targetVersion READ target_version NOTIFY targetVersionChanged)
  Q_PROPERTY(bool darkScheme READ dark_scheme NOTIFY darkSchemeChanged)
  Q_PROPERTY(QString qtVersion READ qt_version CONSTANT)

 public:
  // UpdateState under the names QML can reach (QML looks up only capitalised enumerators).
  enum State {
    Idle = static_cast<std::uint8_t>(UpdateState::idle),
    Updating = static_cast<std::uint8_t>(UpdateState::updating),
    Error = static_cast<std::uint8_t>(UpdateState::error),
    Done = static_cast<std::uint8_t>(UpdateState::done),
  };
  Q_ENUM(State)

  using Handler = std::function<void()>;

  // Builds the window from MainWindow.qml, hidden, with every property at its default.
  // Needs a QGuiApplication on the calling thread, which becomes the window's UI thread.
  // The colour scheme follows the OS unless one is forced.
  static std::expected<std::unique_ptr<MainWindow>, std::string> create(
      std::optional<ColorScheme> forced_scheme = std::nullopt);

  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  [[nodiscard]] UpdateState state() const;
  void set_state(UpdateState state);
  [[nodiscard]] std::int32_t stage() const;
  void set_stage(std::int32_t stage);
  [[nodiscard]] std::int32_t stage_count() const;
  void set_stage_count(std::int32_t count);
  [[nodiscard]] QString status() const;
  void set_status(const QString& status);
  // The latest progress at once. What the bar draws follows each change that moves it by a
  // pixel or more at once; smaller steps are drawn together once the posts pause.
  [[nodiscard]] float progress() const;
  void set_progress(float progress);
  [[nodiscard]] bool progress_indeterminate() const;
  void set_progress_indeterminate(bool indeterminate);
  [[nodiscard]] QString error_message() const;
  void set_error_message(const QString& message);
  [[nodiscard]] QString synth_version() const;
  void set_synth_version(const QString& version);
  [[nodiscard]] QString target_version() const;
  void set_target_version(const QString& version);

  // The handlers of the four callbacks; an empty or never installed handler does nothing.
  void set_start_clicked_handler(Handler handler);
  void set_exit_clicked_handler(Handler handler);
  void set_website_clicked_handler(Handler handler);
  void set_release_notes_clicked_handler(Handler handler);

  // The scheme in use. Forcing one (tests, screenshots) stops following the OS; nullopt
  // follows it again.
  [[nodiscard]] ColorScheme color_scheme() const;
  void force_color_scheme(std::optional<ColorScheme> scheme);

  // The Qt window itself: to show, hide and grab it (QQuickWindow::grabWindow). Owned here.
  [[nodiscard]] QQuickWindow* window() const;

  // Raised by MainWindow.qml when a button is activated.
  Q_INVOKABLE void startClicked();
  Q_INVOKABLE void exitClicked();
  Q_INVOKABLE void websiteClicked();
  Q_INVOKABLE void releaseNotesClicked();

 signals:
  void stateChanged();
  void stageChanged();
  void stageCountChanged();
  void statusChanged();
  void progressChanged();
  void progressIndeterminateChanged();
  void errorMessageChanged();
  void synthVersionChanged();
  void targetVersionChanged();
  void darkSchemeChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit MainWindow(std::optional<ColorScheme> forced_scheme);
  std::expected<void, std::string> load();
  void require_ui_thread() const;
  void apply_color_scheme();
  void keep_fixed_size();
  [[nodiscard]] State qml_state() const;
  [[nodiscard]] bool dark_scheme() const;
  [[nodiscard]] static QString qt_version();
  void raise(const Handler& handler) const;
  [[nodiscard]] bool moves_the_bar(float progress) const;
  void draw_progress();

  UpdateState state_ = UpdateState::idle;
  std::int32_t stage_ = 1;
  std::int32_t stage_count_ = 4;
  QString status_;
  float progress_ = 0.0F;
  float drawn_progress_ = 0.0F;  // the progress the bar last read
  std::unique_ptr<QTimer> progress_settle_;
  bool progress_indeterminate_ = false;
  QString error_message_;
  QString synth_version_;
  QString target_version_;

  std::optional<ColorScheme> forced_scheme_;
  ColorScheme scheme_ = ColorScheme::light;

  Handler start_clicked_;
  Handler exit_clicked_;
  Handler website_clicked_;
  Handler release_notes_clicked_;

  // Declared before the window so that the window, whose bindings read this object, goes first.
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
};

static_assert(sizeof(UpdateState) == 1);

}  // namespace firmware_updater
