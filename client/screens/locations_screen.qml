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
    background: Rectangle { color: Theme.background }

    property bool offerLatencyTest: false

    // A tap chooses the server without waiting and leaves the screen.
    function chooseServer(serverId: string) {
        VpnState.requestSelectServer(serverId)
        screen.StackView.view.pop()
    }
    // While a latency test runs: its action shows progress and takes no second press. It ends
    // with the next catalog change (the results) or, at the latest, after the test's own limit.
    property bool latencyTesting: false
    Connections {
        target: VpnState
        function onCatalogChanged() { screen.latencyTesting = false }
    }
    Timer {
        id: latencyTestLimit
        interval: 15000
        onTriggered: screen.latencyTesting = false
    }
    Component.onCompleted: offerLatencyTest = VpnState.offersLatencyTest()

    header: TitleBar {
        title: qsTr("Locations")
        onBackRequested: screen.StackView.view.pop()

        ToolButton {
            objectName: "testLatencyAction"
            FocusRing {}
            // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
            Accessible.onPressAction: if (enabled) clicked()
            visible: screen.offerLatencyTest
            enabled: !screen.latencyTesting
            Accessible.name: qsTr("Test latency")
            Accessible.description: screen.latencyTesting ? qsTr("Testing") : ""
            focusPolicy: Qt.StrongFocus
            icon.source: "image://kiv/images/icons/speed.png"
            icon.width: Theme.iconSize
            icon.height: Theme.iconSize
            icon.color: Theme.text
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Test latency")
            onClicked: {
                if (screen.latencyTesting)
                    return
                screen.latencyTesting = true
                latencyTestLimit.restart()
                VpnState.requestTestAllLatencies()
            }
            BusySpinner {
                objectName: "latencyTestProgress"
                anchors.centerIn: parent
                width: 28
                height: 28
                active: screen.latencyTesting
            }
        }
    }

    ListView {
        id: serverList
        objectName: "serverList"
        anchors.fill: parent
        Accessible.role: Accessible.List
        Accessible.name: qsTr("Locations")
        clip: true
        model: VpnState.serverModel
        // Latencies line up: their digits come from the system's fixed-width font.
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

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
            onClicked: screen.chooseServer(row.serverId) // qmllint disable unqualified
            // The focused tile scrolls into view.
            onActiveFocusChanged: if (activeFocus) row.ListView.view.positionViewAtIndex(row.index, ListView.Contain)

            // Thin divider, indented past the flag column.
            Rectangle {
                visible: row.index < row.ListView.view.count - 1
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.leftMargin: 72
                height: 1
                color: Theme.surfaceRaised
            }
        }
    }
}
