import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The title bar of every pushed screen: a back action and the screen's title.
ToolBar {
    id: bar
    property string title: ""
    signal backRequested()

    Material.background: "#161B22"

    RowLayout {
        anchors.fill: parent
        spacing: 4

        ToolButton {
            id: backButton
            objectName: "backButton"
            text: "‹"
            font.pixelSize: 28
            Accessible.name: "Back"
            onClicked: bar.backRequested()
        }

        Label {
            text: bar.title
            font.pixelSize: 20
            font.bold: true
            elide: Label.ElideRight
            Layout.fillWidth: true
        }
    }
}
