// A text of the window, in the window's foreground colour. Qt Quick gives a plain Text no
// accessible object, so each one is put on the accessibility tree here as a label whose name
// is what it shows; a change of the text is a change of the name, which readers announce.
import QtQuick

Text {
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
