import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Placeholder page until this screen is built: the gear opens settings, the location bar opens
// the locations.
Page {
    id: screen
    objectName: "homeScreen"
    background: Rectangle { color: "#0D1117" }

    header: ToolBar {
        Material.background: "#0D1117"
        RowLayout {
            anchors.fill: parent
            Label {
                text: "Home"
                font.pixelSize: 22
                leftPadding: 16
                Layout.fillWidth: true
            }
            ToolButton {
                objectName: "settingsButton"
                text: "⚙"
                font.pixelSize: 22
                Accessible.name: "Settings"
                onClicked: screen.StackView.view.push(Qt.resolvedUrl("settings_screen.qml"))
            }
        }
    }

    Label {
        anchors.centerIn: parent
        text: "Kiv B2B"
        opacity: 0.6
    }

    ItemDelegate {
        objectName: "locationBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        text: "Locations"
        onClicked: screen.StackView.view.push(Qt.resolvedUrl("locations_screen.qml"))
    }
}
