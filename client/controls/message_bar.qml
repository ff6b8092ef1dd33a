import QtQuick
import Kiv
import QtQuick.Controls

// A short message at the bottom of a screen; `show` replaces the current one.
Rectangle {
    id: bar
    objectName: "messageBar"
    property string text: ""
    property int duration: 3000

    function show(message: string, milliseconds: int) {
        bar.text = message
        hideTimer.interval = milliseconds > 0 ? milliseconds : bar.duration
        // Appears anew for every message, so a screen reader announces each one.
        bar.visible = false
        bar.visible = true
        hideTimer.restart()
    }

    visible: false
    radius: 8
    color: Theme.border
    height: label.implicitHeight + 24
    anchors.left: parent ? parent.left : undefined
    anchors.right: parent ? parent.right : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    anchors.margins: 12
    z: 10

    // Read out when it appears.
    Accessible.role: Accessible.AlertMessage
    Accessible.name: bar.text

    Label {
        id: label
        anchors.verticalCenter: parent.verticalCenter
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16
        text: bar.text
        textFormat: Text.PlainText
        Accessible.ignored: true
        color: Theme.text
        wrapMode: Text.Wrap
    }

    Timer {
        id: hideTimer
        onTriggered: bar.visible = false
    }
}
