// A text of the window, in the window's foreground colour. Qt Quick gives a plain Text no
// accessible object, so each one is put on the accessibility tree here as a label whose name
// is what it shows; a change of the text is a change of the name, which readers announce.
//
// It keeps its font size where it fits and shrinks to fit where it does not (another
// platform's font is wider), down to a floor: never cut at an edge, never wrapped otherwise
// than its own line breaks. A text with a width of its own shrinks to that width; a free
// text (`free` true) takes its natural size, bounded by `room`.
import QtQuick

Text {
    property bool free: false
    property size room: Qt.size(0, 0)

    Accessible.role: Accessible.StaticText
    Accessible.name: text

    fontSizeMode: free ? Text.Fit : Text.HorizontalFit
    minimumPixelSize: 10
    width: free ? Math.min(implicitWidth, room.width) : undefined
    height: free ? Math.min(implicitHeight, room.height) : undefined
}
