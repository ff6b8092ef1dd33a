import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One bypassed domain with a small close button.
Rectangle {
    id: chip
    property string domain: ""
    signal removeRequested()

    objectName: "bypassDomainChip"
    radius: 14
    color: "#21262D"
    border.color: "#30363D"
    implicitHeight: 30
    implicitWidth: chipRow.implicitWidth + 16

    RowLayout {
        id: chipRow
        anchors.verticalCenter: parent.verticalCenter
        anchors.left: parent.left
        anchors.leftMargin: 10
        spacing: 2
        Label {
            text: chip.domain
            font.pixelSize: 13
            color: "#E6EDF3"
        }
        ToolButton {
            objectName: "removeDomainButton_" + chip.domain
            text: "×"
            font.pixelSize: 16
            implicitWidth: 26
            implicitHeight: 26
            padding: 0
            Accessible.name: "Remove " + chip.domain
            onClicked: chip.removeRequested()
        }
    }
}
