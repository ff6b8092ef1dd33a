import QtQuick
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
    enabled: available
    Layout.fillWidth: true
    padding: 12
    leftPadding: 16
    background: Rectangle { color: row.down ? "#1F2630" : "transparent"; radius: 12 }

    contentItem: RowLayout {
        spacing: 12
        Label {
            text: row.iconName === "bolt" ? "⚡" : "⤴"
            font.pixelSize: 20
            color: row.selected ? "#3FB950" : "#8B949E"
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
                color: row.selected ? "#FFFFFF" : "#8B949E"
            }
            Label {
                text: row.description
                font.pixelSize: 12
                color: "#8B949E"
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        // A check circle for the selected method, an empty radio circle otherwise.
        Rectangle {
            implicitWidth: 20
            implicitHeight: 20
            radius: 10
            color: row.selected ? "#3FB950" : "transparent"
            border.color: row.selected ? "#3FB950" : "#8B949E"
            border.width: 2
            Label {
                anchors.centerIn: parent
                visible: row.selected
                text: "✓"
                font.pixelSize: 12
                font.bold: true
                color: "#0D1117"
            }
        }
    }
}
