// The Qt message handler. Qt's levels map onto ours (critical is our error); a qFatal message
// is a fatal error of the program, written by the fatal error hook before the process ends
// with status 101, where Qt alone would abort. Categories Qt ships with debug output switched
// off (the qt.* ones) stay off: Qt decides that before a message exists, and turning them on
// would flood the log with per-frame records.
#include "qt_log.hpp"

#include <source_location>
#include <string>

#include <QString>
#include <QtGlobal>

#include "util/fatal_error.hpp"
#include "util/log.hpp"

namespace firmware_updater {
namespace {

spdlog::level::level_enum level_of(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return spdlog::level::debug;
    case QtInfoMsg:
      return spdlog::level::info;
    case QtWarningMsg:
      return spdlog::level::warn;
    case QtCriticalMsg:
    case QtFatalMsg:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

void handle_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    util::report_fatal_error(message.toStdString(), std::source_location::current());
    util::exit_process(util::fatal_exit_status);
  }
  const auto logger = util::log::get(context.category != nullptr ? context.category : "");
  const auto level = level_of(type);
  if (!logger->should_log(level)) return;
  const std::string text = message.toStdString();
  // Qt gives the location only in debug builds of the caller; spdlog takes a missing one.
  logger->log(spdlog::source_loc{context.file, context.line, context.function}, level,
              spdlog::string_view_t(text.data(), text.size()));
}

}  // namespace

void install_qt_message_handler() { qInstallMessageHandler(handle_qt_message); }

}  // namespace firmware_updater
