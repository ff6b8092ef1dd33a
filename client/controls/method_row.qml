import QtQuick
import Kiv
import QtQuick.Controls
import QtQuick.Layouts

// One connection method: icon, title, description and the selection mark. A method the
// subscription does not offer does not react.
ItemDelegate {
    id: row
    property string methodId: ""
    property string iconName: ""
    property string title: ""
    property string description: ""
    property bool available: true
    property bool selected: false

    objectName: "methodRow_" + methodId
    focusPolicy: Qt.StrongFocus
    activeFocusOnTab: true
    Accessible.role: Accessible.RadioButton
    Accessible.name: title
    Accessible.description: description
    Accessible.checkable: true
    Accessible.checked: selected
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    enabled: available
    Layout.fillWidth: true
    padding: 12
    leftPadding: 16
    background: Rectangle { color: row.down ? Theme.surfacePressed : "transparent"; radius: 12 }

    contentItem: RowLayout {
        spacing: 12
        Label {
            text: row.iconName === "bolt" ? "⚡" : "⤴"
            font.pixelSize: 20
            color: row.selected ? Theme.green : Theme.textMuted
            Layout.preferredWidth: 24
            horizontalAlignment: Text.AlignHCenter
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                text: row.title
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: row.selected ? Theme.textStrong : Theme.textMuted
            }
            Label {
                text: row.description
                font.pixelSize: 12
                color: Theme.textMuted
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        // A check circle for the selected method, an empty radio circle otherwise.
        Rectangle {
            implicitWidth: 20
            implicitHeight: 20
            radius: 10
            color: row.selected ? Theme.green : "transparent"
            border.color: row.selected ? Theme.green : Theme.textMuted
            border.width: 2
            Label {
                anchors.centerIn: parent
                visible: row.selected
                text: "✓"
                font.pixelSize: 12
                font.bold: true
                color: Theme.textOnAccent
            }
        }
    }
}
