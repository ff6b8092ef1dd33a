import QtQuick
import QtQuick.Controls
import Kiv

// Placeholder page until this screen is built: the diagnostics row opens diagnostics.
Page {
    id: screen
    objectName: "settingsScreen"
    background: Rectangle { color: "#0D1117" }
    header: TitleBar {
        title: "Settings"
        onBackRequested: screen.StackView.view.pop()
    }

    ItemDelegate {
        objectName: "diagnosticsRow"
        width: parent.width
        text: "Diagnostics"
        onClicked: screen.StackView.view.push(Qt.resolvedUrl("diagnostics_screen.qml"))
    }
}
