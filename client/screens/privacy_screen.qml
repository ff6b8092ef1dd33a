import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Placeholder page until this screen is built.
Page {
    objectName: "privacyScreen"
    background: Rectangle { color: "#0D1117" }
    header: Label {
        text: "Privacy"
        font.pixelSize: 22
        padding: 16
    }
    Label {
        anchors.centerIn: parent
        text: "Kiv B2B"
        opacity: 0.6
    }
}
