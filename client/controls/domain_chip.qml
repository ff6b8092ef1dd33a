import QtQuick
import Kiv
import QtQuick.Controls
import QtQuick.Layouts

// One bypassed domain with a small close button. A long domain is elided in the middle (its
// start and its suffix stay readable) so the chip never outgrows its row and its × stays reachable.
Rectangle {
    id: chip
    property string domain: ""
    // The widest the chip may grow: its row's width.
    property real maximumWidth: parent ? parent.width : 10000
    // False for a domain the organisation's policy adds: it cannot be removed.
    property bool removable: true
    signal removeRequested()

    objectName: "bypassDomainChip"
    radius: 14
    color: Theme.surfaceRaised
    border.color: Theme.border
    implicitHeight: 30
    // Whole pixels: the layout rounds, and a label a fraction short of its text would elide it.
    width: Math.min(Math.ceil(chipRow.implicitWidth) + 16, chip.maximumWidth)
    height: implicitHeight

    RowLayout {
        id: chipRow
        anchors.verticalCenter: parent.verticalCenter
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 10
        anchors.rightMargin: 6
        spacing: 2
        Label {
            objectName: "domainText"
            text: chip.domain
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: Theme.text
            elide: Text.ElideMiddle
            Layout.fillWidth: true
            Layout.maximumWidth: Math.ceil(implicitWidth)
            Accessible.description: chip.removable ? "" : qsTranslate("Kiv", "Managed by your organisation")
        }
        ToolButton {
            objectName: "removeDomainButton_" + chip.domain
            visible: chip.removable
            FocusRing {}
            // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
            Accessible.onPressAction: if (enabled) clicked()
            icon.source: "image://kiv/images/icons/close.png"
            icon.width: 16
            icon.height: 16
            icon.color: Theme.text
            implicitWidth: 26
            implicitHeight: 26
            padding: 0
            //: A screen reader's name of a bypassed domain's remove button.
            Accessible.name: qsTr("Remove %1").arg(chip.domain)
            onClicked: chip.removeRequested()
        }
    }
}
