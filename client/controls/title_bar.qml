import QtQuick
import Kiv
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The title bar of every pushed screen: a back action, the screen's title, and the screen's own
// actions (children placed inside the bar) at the trailing end.
ToolBar {
    id: bar
    property string title: ""
    default property alias actions: actionRow.data
    signal backRequested()

    Material.background: Theme.surface

    RowLayout {
        anchors.fill: parent
        spacing: 4

        ToolButton {
            id: backButton
            objectName: "backButton"
            FocusRing {}
            // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
            Accessible.onPressAction: if (enabled) clicked()
            icon.source: "image://kiv/images/icons/back.png"
            icon.width: Theme.iconSize
            icon.height: Theme.iconSize
            icon.color: Theme.text
            Accessible.name: qsTr("Back")
            focusPolicy: Qt.StrongFocus
            onClicked: bar.backRequested()
        }

        Label {
            text: bar.title
            font.pixelSize: 20
            font.bold: true
            elide: Label.ElideRight
            Layout.fillWidth: true
        }

        Row {
            id: actionRow
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
