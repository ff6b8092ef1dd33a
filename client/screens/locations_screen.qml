import QtQuick
import QtQuick.Controls
import Kiv

// Placeholder page until this screen is built.
Page {
    id: screen
    objectName: "locationsScreen"
    background: Rectangle { color: "#0D1117" }
    header: TitleBar {
        title: "Locations"
        onBackRequested: screen.StackView.view.pop()
    }
}
