import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kiv

// The server list: one tile per selectable server in catalog order; a tap chooses the server
// without waiting and closes the screen. The latency test is offered when the screen opens over a
// settled VLESS Reality connection, and stays as it was while the screen is open.
Page {
    id: screen
    objectName: "locationsScreen"
    background: Rectangle { color: "#0D1117" }

    property bool offerLatencyTest: false
    Component.onCompleted: offerLatencyTest = VpnState.offersLatencyTest()

    header: TitleBar {
        title: "Locations"
        onBackRequested: screen.StackView.view.pop()

        ToolButton {
            objectName: "testLatencyAction"
            visible: screen.offerLatencyTest
            Accessible.name: "Test latency"
            // A speed icon: a gauge with its needle.
            contentItem: Canvas {
                implicitWidth: 24
                implicitHeight: 24
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    ctx.strokeStyle = "#E6EDF3"
                    ctx.lineWidth = 2
                    ctx.lineCap = "round"
                    ctx.beginPath()
                    ctx.arc(12, 15, 9, Math.PI * 0.85, Math.PI * 2.15)
                    ctx.stroke()
                    ctx.beginPath()
                    ctx.moveTo(12, 15)
                    ctx.lineTo(17, 9)
                    ctx.stroke()
                }
            }
            ToolTip.visible: hovered
            ToolTip.text: "Test latency"
            onClicked: VpnState.requestTestAllLatencies()
        }
    }

    ListView {
        id: serverList
        objectName: "serverList"
        anchors.fill: parent
        clip: true
        model: VpnState.serverModel
        // Latencies line up: their digits come from the system's fixed-width font.
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        // A tap chooses the server without waiting and leaves the screen.
        signal tileChosen(string serverId)
        onTileChosen: (serverId) => {
            VpnState.requestSelectServer(serverId)
            screen.StackView.view.pop()
        }

        delegate: ServerTile {
            id: row
            required property var model
            required property int index

            serverId: row.model.id
            name: row.model.name
            flag: row.model.flag
            country: row.model.country
            selected: row.model.selected
            latencyText: row.model.latencyText
            latencyColor: row.model.latencyColor
            figureFont: VpnState.serverModel.figureFontFamily()
            onClicked: row.ListView.view.tileChosen(row.serverId)

            // Thin divider, indented past the flag column.
            Rectangle {
                visible: row.index < row.ListView.view.count - 1
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.leftMargin: 72
                height: 1
                color: "#21262D"
            }
        }
    }
}
