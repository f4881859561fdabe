// The small panel of the info overlay that credits Qt and names the version the program runs
// on. Our own drawing, in a light and a dark variant.
import QtQuick

Rectangle {
    id: credit

    required property bool dark
    required property string version

    readonly property color ink: dark ? "#FFF2F2F2" : "#FF262626"

    // One image on the accessibility tree, named by the text it shows.
    Accessible.role: Accessible.Graphic
    Accessible.name: "Made with Qt, Qt " + version

    radius: 10
    color: dark ? "#FF2B2B2B" : "#FFFFFFFF"
    border.width: 1
    border.color: dark ? "#FF454545" : "#FFD4D4D4"

    Text {
        id: madeWith
        objectName: "qtCreditCaption"
        x: (credit.width - width) / 2
        y: 12
        text: "Made with"
        font.pixelSize: 11
        color: credit.ink
    }

    // A rounded badge carrying the toolkit's name.
    Rectangle {
        id: badge
        x: (credit.width - width) / 2
        y: madeWith.y + madeWith.height + 4
        width: 44
        height: 34
        radius: 8
        // Dark enough behind its white name for 4.5:1.
        color: credit.dark ? "#FF23803F" : "#FF1F7A3A"

        Text {
            anchors.centerIn: parent
            text: "Qt"
            font.pixelSize: 22
            font.weight: 700
            color: "#FFFFFFFF"
        }
    }

    Text {
        objectName: "qtCreditVersion"
        x: (credit.width - width) / 2
        y: badge.y + badge.height + 4
        textFormat: Text.PlainText
        text: "Qt " + credit.version
        font.pixelSize: 11
        color: credit.ink
    }
}
