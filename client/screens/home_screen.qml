import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kiv

// The main screen: the connect button with its label, the "Internet blocked" notice, the error
// line and the location bar. It keeps no state of its own.
Page {
    id: screen
    objectName: "homeScreen"
    background: Rectangle { color: "#0D1117" }

    readonly property connectButtonView button: VpnState.connectButton
    readonly property server server: VpnState.selectedServer

    header: ToolBar {
        Material.background: "#0D1117"
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            Label {
                text: "Kiv B2B"
                font.pixelSize: 20
                font.weight: Font.DemiBold
                leftPadding: 16
                Layout.fillWidth: true
            }
            ToolButton {
                objectName: "settingsButton"
                text: "⚙"
                font.pixelSize: 22
                Accessible.name: "Settings"
                onClicked: screen.StackView.view.push(Qt.resolvedUrl("settings_screen.qml"))
            }
        }
    }

    ColumnLayout {
        width: VpnState.homeContentWidth(screen.width)
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        spacing: 12

        Item { Layout.fillHeight: true }

        ConnectButton {
            objectName: "connectButton"
            Layout.alignment: Qt.AlignHCenter
            connected: screen.button.connected
            busy: screen.button.busy
            disconnecting: screen.button.disconnecting
            labelOverride: screen.button.labelOverride
            pressAction: function() { VpnState.toggleConnection() }
        }

        Label {
            objectName: "internetBlockedNotice"
            Layout.alignment: Qt.AlignHCenter
            visible: VpnState.protectionPhase === "blocked"
            text: "Internet blocked"
            color: "#F0883E"
            font.pixelSize: 14
        }

        Label {
            objectName: "errorLine"
            Layout.fillWidth: true
            visible: VpnState.hasError
            text: VpnState.errorMessage
            color: "#F85149"
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            maximumLineCount: 4
            elide: Text.ElideRight
        }

        Item { Layout.fillHeight: true }

        // Always enabled, also while connected.
        ItemDelegate {
            id: locationBar
            objectName: "locationBar"
            Layout.fillWidth: true
            Accessible.name: "Location " + screen.server.name
            onClicked: screen.StackView.view.push(Qt.resolvedUrl("locations_screen.qml"))
            background: Rectangle {
                radius: 12
                color: locationBar.down ? "#1F2630" : "#161B22"
                border.color: "#30363D"
            }
            contentItem: RowLayout {
                spacing: 12
                Label { text: screen.server.flag; font.pixelSize: 30 }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Label { text: screen.server.name; font.pixelSize: 16; font.weight: Font.DemiBold }
                    Label { text: screen.server.country; color: "#8B949E"; font.pixelSize: 13 }
                }
                Label { text: "›"; font.pixelSize: 26; color: "#8B949E" }
            }
        }
    }
}
