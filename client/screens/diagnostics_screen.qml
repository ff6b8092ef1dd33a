import QtQuick
import QtQuick.Controls
import Kiv

// Placeholder page until this screen is built.
Page {
    id: screen
    objectName: "diagnosticsScreen"
    background: Rectangle { color: "#0D1117" }
    header: TitleBar {
        title: "Diagnostics"
        onBackRequested: screen.StackView.view.pop()
    }
}
