// Qt's messages in the program's log: the category as the target, Qt's levels on ours, the
// QML engine's warnings included, and nothing on the console.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTemporaryFile>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "qt_log.hpp"
#include "util/log_capture.hpp"

namespace firmware_updater {
namespace {

using Lines = std::vector<std::string>;

Q_LOGGING_CATEGORY(window_test_category, "vantrel.window_test")

// Installs the handler for one test and puts Qt's default back afterwards.
class QtLogTest : public ::testing::Test {
 protected:
  void SetUp() override { install_qt_message_handler(); }
  void TearDown() override { qInstallMessageHandler(nullptr); }
};

TEST_F(QtLogTest, MessagesCarryTheirCategoryAndLevel) {
  const util::log::ScopedCapture capture;
  qCDebug(window_test_category) << "a debug note";
  qCInfo(window_test_category) << "an info";
  qCWarning(window_test_category) << "careful";
  qCCritical(window_test_category) << "broken";
  qWarning("no category of its own");
  EXPECT_EQ(capture.lines(), (Lines{
                                 "DEBUG [vantrel.window_test] a debug note",
                                 "INFO [vantrel.window_test] an info",
                                 "WARN [vantrel.window_test] careful",
                                 "ERROR [vantrel.window_test] broken",
                                 "WARN [default] no category of its own",
                             }));
}

TEST_F(QtLogTest, QmlEngineWarningsReachTheLog) {
  const util::log::ScopedCapture capture;
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import QtQml\nQtObject { property int width: missing_name }", QUrl(QStringLiteral("file:probe.qml")));
  const std::unique_ptr<QObject> object(component.create());
  ASSERT_NE(object, nullptr);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("WARN [")) << lines[0];
  EXPECT_NE(lines[0].find("probe.qml:2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("missing_name is not defined"), std::string::npos) << lines[0];
}

#if defined(_WIN32)
int duplicate(int fd) { return ::_dup(fd); }
int duplicate_to(int fd, int to) { return ::_dup2(fd, to); }
int close_fd(int fd) { return ::_close(fd); }
#else
int duplicate(int fd) { return ::dup(fd); }
int duplicate_to(int fd, int to) { return ::dup2(fd, to); }
int close_fd(int fd) { return ::close(fd); }
#endif

// Standard error is pointed at a file while `body` runs; returns what arrived there.
std::string stderr_during(const std::function<void()>& body) {
  QTemporaryFile file;
  EXPECT_TRUE(file.open());
  const int stderr_fd = fileno(stderr);
  std::fflush(stderr);
  const int saved = duplicate(stderr_fd);
  duplicate_to(file.handle(), stderr_fd);
  body();
  std::fflush(stderr);
  duplicate_to(saved, stderr_fd);
  close_fd(saved);
  file.seek(0);
  return file.readAll().toStdString();
}

TEST_F(QtLogTest, NothingReachesTheConsole) {
  const util::log::ScopedCapture capture;
  EXPECT_EQ(stderr_during([] { qCWarning(window_test_category) << "quiet"; }), "");
  EXPECT_EQ(capture.lines(), Lines{"WARN [vantrel.window_test] quiet"});
  // Without the handler the same message does reach the console, so the check above can fail.
  qInstallMessageHandler(nullptr);
  EXPECT_NE(stderr_during([] { qCWarning(window_test_category) << "loud"; }).find("loud"), std::string::npos);
}

}  // namespace
}  // namespace firmware_updater
