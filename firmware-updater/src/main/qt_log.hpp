// Qt's own messages (the QML engine's warnings, the platform plugin's notes) go into the
// program's log like every other record: target = the message's logging category, the same
// debug filter, nothing printed to a console.
#pragma once

namespace firmware_updater {

// Installs the process-wide Qt message handler; call once, before the QGuiApplication.
void install_qt_message_handler();

}  // namespace firmware_updater
