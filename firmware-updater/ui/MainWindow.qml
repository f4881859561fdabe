// The updater's only window: a fixed 400 × 300 window that shows the connecting text until
// the synth's version is known, then the panel of the update's state above Start and Exit,
// and on demand the info overlay with the two web buttons and the Qt credit. Every value comes
// from the C++ face `face` through bindings; the one piece of state kept here is whether the
// info overlay is open. Positions are bindings rather than Qt Quick Layouts, because the
// window's box rules (a centred run of cells, Start and Exit sharing the row's leftover
// width equally) are not what Layouts compute; bindings also settle at once, without waiting
// for a polish pass.
import QtQuick
import QtQuick.Controls.Basic
import Vantrel.Ui

Window {
    id: root
    objectName: "mainWindow"

    required property MainWindowFace face

    // Whether the info overlay is open; only the help button changes it.
    property bool showInfo: false
    readonly property bool connecting: face.synthVersion === ""
    readonly property bool mainContentShown: !showInfo && !connecting
    readonly property color foreground: face.darkScheme ? "#FFFFFFFF" : "#E6000000"

    width: 400
    height: 300
    minimumWidth: 400
    maximumWidth: 400
    minimumHeight: 300
    maximumHeight: 300
    title: "Vantrel Firmware Update"
    color: face.darkScheme ? "#FF1C1C1C" : "#FFFAFAFA"

    // The standard controls (the Basic style) draw with this palette, one per scheme: buttons
    // in the scheme's colours with their labels well clear of them, a disabled button flatter
    // and its label fainter (still legible), the progress bar's fill (`dark`) the prominent
    // colour on the subdued track (`midlight`). The light one keeps the style's own colours
    // but for disabled buttons, whose labels the style draws too faint to read.
    readonly property color buttonColor: face.darkScheme ? "#FF3A3A3A" : "#FFE0E0E0"
    readonly property color buttonTextColor: face.darkScheme ? "#FFFFFFFF" : "#FF26282A"
    palette {
        window: root.color
        windowText: root.foreground
        base: face.darkScheme ? "#FF2B2B2B" : "#FFFFFFFF"
        text: root.foreground
        brightText: face.darkScheme ? "#FF1C1C1C" : "#FFFFFFFF"
        light: face.darkScheme ? "#FF5A5A5A" : "#FFF6F6F6"
        midlight: face.darkScheme ? "#FF4A4A4A" : "#FFE4E4E4"
        mid: face.darkScheme ? "#FF5A5A5A" : "#FFBDBDBD"
        dark: face.darkScheme ? "#FFE0E0E0" : "#FF353637"
        shadow: face.darkScheme ? "#FF000000" : "#FF28282A"
        highlight: face.darkScheme ? "#FF5CA8FF" : "#FF0066FF"
        highlightedText: face.darkScheme ? "#FF1C1C1C" : "#FFFFFFFF"
        toolTipBase: face.darkScheme ? "#FF2B2B2B" : "#FFFFFFFF"
        toolTipText: root.foreground
        // Set group by group: a colour set for all groups and one set for the disabled group
        // are two bindings, evaluated in no fixed order.
        active.button: root.buttonColor
        inactive.button: root.buttonColor
        disabled.button: face.darkScheme ? "#FF2A2A2A" : "#FFEBEBEB"
        active.buttonText: root.buttonTextColor
        inactive.buttonText: root.buttonTextColor
        disabled.buttonText: face.darkScheme ? "#FFA0A0A0" : "#FF5F5F5F"
    }

    PushButton {
        id: helpButton
        objectName: "helpButton"
        x: 350
        y: 0
        width: 50
        height: 30
        visible: !root.connecting
        display: AbstractButton.IconOnly
        icon.source: root.showInfo ? "icons/cross.svg" : "icons/help_circle.svg"
        icon.width: 20
        icon.height: height - 10
        // The icons are stroked in the current colour: the button's label colour.
        icon.color: palette.buttonText
        // It shows only an icon: a reader names it by what it does.
        Accessible.name: root.showInfo ? "Close information" : "Show information"
        onClicked: root.showInfo = !root.showInfo
    }

    WindowText {
        id: connectingText
        objectName: "connectingText"

        // Milliseconds of the animation clock; the dots follow it, the trailing spaces keep
        // the text's length constant.
        property real clock: 0
        readonly property real phase: clock % 1500

        free: true
        room: Qt.size(root.width, root.height)
        x: (parent.width - width) / 2
        y: (parent.height - height) / 2
        visible: root.connecting
        text: "Connecting." + (phase > 1000 ? ".." : phase > 500 ? ". " : "  ")
        // Without the dots, which change with every frame and would be read again each time.
        Accessible.name: "Connecting"
        font.pixelSize: 20
        font.weight: 600
        color: root.foreground

        FrameAnimation {
            objectName: "connectingClock"
            running: connectingText.visible
            onTriggered: connectingText.clock = elapsedTime * 1000
        }
    }

    Item {
        id: infoOverlay
        objectName: "infoOverlay"
        anchors.fill: parent
        visible: root.showInfo

        Item {
            id: infoRow
            objectName: "infoRow"
            x: 0
            y: 115
            width: 400
            height: 70

            // The two fixed-size buttons and their spacing, centred inside the padding.
            readonly property real runStart: 8 + (width - 16 - (websiteButton.width + 8 + releaseNotesButton.width)) / 2

            PushButton {
                id: websiteButton
                objectName: "websiteButton"
                x: infoRow.runStart
                y: 8
                width: 120
                height: 50
                text: "Kestrune\nWebsite"
                onClicked: root.face.websiteClicked()
            }
            PushButton {
                id: releaseNotesButton
                objectName: "releaseNotesButton"
                x: websiteButton.x + websiteButton.width + 8
                y: 8
                width: 120
                height: 50
                text: "Release Notes"
                onClicked: root.face.releaseNotesClicked()
            }
        }

        QtCredit {
            objectName: "qtCredit"
            x: 300
            y: 200
            width: 100
            height: 100
            dark: root.face.darkScheme
            version: root.face.qtVersion
        }
    }

    Item {
        id: mainContent
        objectName: "mainContent"
        anchors.fill: parent
        visible: root.mainContentShown

        Item {
            id: panelArea
            objectName: "panelArea"
            x: 8
            // The panel area, the spacing and the button row, centred inside the padding.
            y: 8 + (mainContent.height - 16 - (height + 8 + buttonRow.height)) / 2
            width: 384
            height: 170

            Item {
                id: idlePanel
                objectName: "idlePanel"
                anchors.fill: parent
                visible: root.face.state === MainWindowFace.Idle

                // The rows' sizes shrink together when their lines, at the given sizes, need
                // more height than the padding leaves (a font with tall lines). A shrunk line's
                // height rounds up to whole pixels: one pixel per text row is kept for that.
                readonly property real fit: Math.min(1, (height - 16 - 10 - 5 * 8 - 5)
                                                     / (line20.height + 2 * line16.height + 2 * line16Bold.height))
                FontMetrics { id: line20; font.pixelSize: 20; font.weight: 600 }
                FontMetrics { id: line16; font.pixelSize: 16 }
                FontMetrics { id: line16Bold; font.pixelSize: 16; font.weight: 800 }

                // Six rows and five spacings, centred inside the padding.
                readonly property real runHeight: pressStartText.height + idleSpacer.height + updatingVersionText.height
                                                  + synthVersionText.height + toText.height + targetVersionText.height + 5 * 8

                WindowText {
                    id: pressStartText
                    objectName: "pressStartText"
                    x: 8
                    y: 8 + (idlePanel.height - 16 - idlePanel.runHeight) / 2
                    width: 368
                    horizontalAlignment: Text.AlignHCenter
                    text: "Press Start to update Vantrel"
                    font.pixelSize: Math.floor(20 * idlePanel.fit)
                    font.weight: 600
                    color: root.foreground
                }
                Item {
                    id: idleSpacer
                    x: 8
                    y: pressStartText.y + pressStartText.height + 8
                    width: 368
                    height: 10
                }
                WindowText {
                    id: updatingVersionText
                    x: 8
                    y: idleSpacer.y + idleSpacer.height + 8
                    width: 368
                    horizontalAlignment: Text.AlignHCenter
                    text: "Updating version"
                    font.pixelSize: Math.floor(16 * idlePanel.fit)
                    color: root.foreground
                }
                WindowText {
                    id: synthVersionText
                    objectName: "synthVersionText"
                    x: 8
                    y: updatingVersionText.y + updatingVersionText.height + 8
                    width: 368
                    horizontalAlignment: Text.AlignHCenter
                    textFormat: Text.PlainText
                    // The synth's text, up to 986 bytes: one line, elided in the middle, whole
                    // for readers, and in a tooltip on hover when it is elided (a tooltip over a
                    // text shown whole would only hide the row above).
                    text: root.face.synthVersion.replace(/[\r\n\u2028\u2029]+/g, " ")
                    fontSizeMode: Text.FixedSize
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                    Accessible.name: root.face.synthVersion
                    ToolTip.text: root.face.synthVersion
                    ToolTip.visible: versionHover.hovered && synthVersionText.truncated
                    font.pixelSize: Math.floor(16 * idlePanel.fit)
                    font.weight: 800
                    color: root.foreground

                    HoverHandler { id: versionHover }
                }
                WindowText {
                    id: toText
                    x: 8
                    y: synthVersionText.y + synthVersionText.height + 8
                    width: 368
                    horizontalAlignment: Text.AlignHCenter
                    text: "to"
                    font.pixelSize: Math.floor(16 * idlePanel.fit)
                    color: root.foreground
                }
                WindowText {
                    id: targetVersionText
                    objectName: "targetVersionText"
                    x: 8
                    y: toText.y + toText.height + 8
                    width: 368
                    horizontalAlignment: Text.AlignHCenter
                    textFormat: Text.PlainText
                    text: root.face.targetVersion
                    font.pixelSize: Math.floor(16 * idlePanel.fit)
                    font.weight: 800
                    color: root.foreground
                }
            }

            Item {
                id: updatingPanel
                objectName: "updatingPanel"
                anchors.fill: parent
                visible: root.face.state === MainWindowFace.Updating

                WindowText {
                    id: statusText
                    objectName: "statusText"
                    x: 8
                    y: 8 + (updatingPanel.height - 16 - (height + 8 + progressBar.height)) / 2
                    width: 368
                    textFormat: Text.PlainText
                    text: root.face.stage + "/" + root.face.stageCount + " " + root.face.status
                    // The status comes from outside: one line, elided at the right.
                    fontSizeMode: Text.FixedSize
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 20
                    font.weight: 600
                    color: root.foreground
                }
                ProgressBar {
                    id: progressBar
                    objectName: "progressBar"
                    x: 8
                    y: statusText.y + statusText.height + 8
                    width: 368
                    height: 25
                    // Its value, range and busy state come from accessible_items.cpp.
                    Accessible.role: Accessible.ProgressBar
                    from: 0
                    to: 1
                    value: Math.min(Math.max(root.face.progress, 0), 1)
                    indeterminate: root.face.progressIndeterminate
                }
            }

            WindowText {
                id: errorText
                objectName: "errorText"
                free: true
                room: Qt.size(panelArea.width, panelArea.height)
                x: (panelArea.width - width) / 2
                y: (panelArea.height - height) / 2
                visible: root.face.state === MainWindowFace.Error
                textFormat: Text.PlainText
                text: root.face.errorMessage
                font.pixelSize: 18
                font.weight: 600
                color: root.foreground
            }

            WindowText {
                id: doneText
                objectName: "doneText"
                free: true
                room: Qt.size(panelArea.width, panelArea.height)
                x: (panelArea.width - width) / 2
                y: (panelArea.height - height) / 2
                visible: root.face.state === MainWindowFace.Done
                text: "All done, bleep away!"
                font.pixelSize: 20
                font.weight: 600
                color: root.foreground
            }
        }

        Item {
            id: buttonRow
            objectName: "buttonRow"
            x: 8
            y: panelArea.y + panelArea.height + 8
            width: 384
            height: 60

            // Both buttons start at their natural widths and share what is left equally.
            readonly property real available: width - 16 - 8

            PushButton {
                id: startButton
                objectName: "startButton"
                x: 8
                y: 8
                width: (buttonRow.available + implicitWidth - exitButton.implicitWidth) / 2
                height: 44
                text: "Start"
                enabled: root.face.state === MainWindowFace.Idle
                onClicked: root.face.startClicked()
            }
            PushButton {
                id: exitButton
                objectName: "exitButton"
                x: startButton.x + startButton.width + 8
                y: 8
                width: buttonRow.available - startButton.width
                height: 44
                text: "Exit"
                enabled: root.face.state !== MainWindowFace.Updating
                onClicked: root.face.exitClicked()
            }
        }
    }
}
