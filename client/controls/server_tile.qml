import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// One server of the locations list: flag, name, grey country, the latency (tabular figures, in
// the colour of its quality) and a green check on the selected server.
ItemDelegate {
    id: tile
    property string serverId: ""
    property string name: ""
    property string flag: ""
    property string country: ""
    property bool selected: false
    property string latencyText: ""     // empty: no latency known
    property color latencyColor: "transparent"
    property string figureFont: ""      // a family with fixed-width digits

    objectName: "serverTile_" + serverId
    width: ListView.view ? ListView.view.width : implicitWidth
    padding: 0
    leftPadding: 16
    rightPadding: 16
    topPadding: 10
    bottomPadding: 10
    Accessible.name: name + (selected ? ", selected" : "") + (latencyText !== "" ? ", " + latencyText : "")

    contentItem: RowLayout {
        spacing: 16

        Label {
            text: tile.flag
            font.pixelSize: 30
            horizontalAlignment: Text.AlignHCenter
            Layout.preferredWidth: 40
        }

        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                text: tile.name
                font.pixelSize: 16
                elide: Label.ElideRight
                Layout.fillWidth: true
            }
            Label {
                text: tile.country
                font.pixelSize: 13
                color: "#8B949E"
                elide: Label.ElideRight
                Layout.fillWidth: true
            }
        }

        Label {
            objectName: "latencyText"
            visible: tile.latencyText !== ""
            text: tile.latencyText
            color: tile.latencyColor
            font.pixelSize: 14
            font.family: tile.figureFont
        }

        // The check-circle of the selected server.
        Rectangle {
            objectName: "selectedMark"
            visible: tile.selected
            width: 22
            height: 22
            radius: 11
            color: "#3FB950"
            Label {
                anchors.centerIn: parent
                text: "✓"
                color: "#0D1117"
                font.pixelSize: 14
                font.bold: true
            }
        }
    }
}
