// The window's push button: the toolkit's standard button, which a click or Space activates,
// also activated while focused by a key press whose text is a line feed (or by Return and
// Enter, which are what a keyboard's line feed key sends). Readers name it by its text, whether
// or not accessibility was active when it was made.
import QtQuick
import QtQuick.Controls.Basic

Button {
    Accessible.name: text
    Accessible.checkable: false
    Keys.onPressed: (event) => {
        if (event.text === "\n" || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            clicked()
        }
    }
}
