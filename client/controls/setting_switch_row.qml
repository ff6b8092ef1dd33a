import QtQuick
import Kiv
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A title, an optional subtitle and a switch that shows a value held elsewhere: a press asks for
// the opposite value through `toggleRequested`, and the switch follows the value when it changes.
Item {
    id: row
    property string title: ""
    property string subtitle: ""
    property bool checked: false
    property string switchObjectName: ""
    // Locked by the organisation's policy: the switch does not react, and says why.
    property bool managed: false
    signal toggleRequested(bool requested)

    implicitHeight: Math.max(56, texts.implicitHeight + 20)

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 12

        ColumnLayout {
            id: texts
            spacing: 2
            Layout.fillWidth: true
            // The switch carries the title and subtitle for screen readers.
            Label {
                Accessible.ignored: true
                text: row.title
                font.pixelSize: 16
                color: Theme.text
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
            Label {
                objectName: row.objectName + "ManagedNote"
                visible: row.managed
                text: qsTranslate("Kiv", "Managed by your organisation")
                font.pixelSize: 13
                color: Theme.textMuted
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
            Label {
                Accessible.ignored: true
                visible: row.subtitle.length > 0
                text: row.subtitle
                font.pixelSize: 13
                color: Theme.textMuted
                Layout.fillWidth: true
                wrapMode: Text.Wrap
            }
        }

        Switch {
            id: toggle
            objectName: row.switchObjectName
            FocusRing {}
            // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
            Accessible.onPressAction: if (enabled) clicked()
            Accessible.onToggleAction: if (enabled) clicked()
            // Checkable, so screen readers get a toggle with its state; the value comes from the
            // state object: a press asks for the change and the switch goes back to showing the value.
            checkable: true
            checked: row.checked
            enabled: row.enabled && !row.managed
            Material.accent: Theme.green
            Accessible.name: row.title
            Accessible.description: row.managed ? qsTranslate("Kiv", "Managed by your organisation") : row.subtitle
            onClicked: {
                row.toggleRequested(!row.checked)
                toggle.checked = Qt.binding(() => row.checked)
            }
        }
    }
}
