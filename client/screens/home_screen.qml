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
    background: Rectangle { color: Theme.background }

    readonly property connectButtonView button: VpnState.connectButton
    readonly property server server: VpnState.selectedServer
    // The country in the screen's language (reading the code makes the name follow a change).
    readonly property string country: Language.code !== "" ? Language.countryName(server.id, server.country) : server.country

    header: ToolBar {
        Material.background: Theme.background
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
                FocusRing {}
                // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
                Accessible.onPressAction: if (enabled) clicked()
                icon.source: "image://kiv/images/icons/settings.png"
                icon.width: Theme.iconSize
                icon.height: Theme.iconSize
                icon.color: Theme.text
                Accessible.name: qsTr("Settings")
                focusPolicy: Qt.StrongFocus
                onClicked: screen.StackView.view.push(Qt.resolvedUrl("settings_screen.qml"))
            }
        }
    }

    // The connection's state, spoken when it changes ("Connect" and "Connect VPN" only offer).
    StatusAnnouncer {
        objectName: "connectionAnnouncer"
        readonly property bool idle: !screen.button.connected && !screen.button.busy && !screen.button.disconnecting &&
                                     (screen.button.labelOverride === "" || screen.button.labelOverride === "Connect VPN")
        text: idle ? qsTr("Disconnected") : connectButton.label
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
            id: connectButton
            objectName: "connectButton"
            Layout.alignment: Qt.AlignHCenter
            connected: screen.button.connected
            busy: screen.button.busy
            disconnecting: screen.button.disconnecting
            labelOverride: screen.button.labelOverride
            onClicked: VpnState.toggleConnection()
        }

        AlertLabel {
            objectName: "internetBlockedNotice"
            Layout.alignment: Qt.AlignHCenter
            visible: VpnState.protectionPhase === "blocked"
            text: qsTr("Internet blocked")
            color: Theme.orange
            font.pixelSize: 14
        }

        // Why "Reconnecting" lasts: the guard does not answer, so its block stays in force.
        AlertLabel {
            objectName: "protectionUnconfirmedNotice"
            Layout.fillWidth: true
            visible: screen.button.labelOverride === "Reconnecting" && VpnState.protectionPhase === "unconfirmed"
            text: qsTr("Protection service is not answering. The kill switch keeps the internet blocked until it does.")
            color: Theme.orange
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }

        // What was wrong with the organisation's policy (the valid members still apply).
        AlertLabel {
            objectName: "policyProblemsNotice"
            Layout.fillWidth: true
            visible: text.length > 0
            text: VpnState.policyProblemsText
            color: Theme.orange
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
        }

        AlertLabel {
            objectName: "errorLine"
            Layout.fillWidth: true
            visible: VpnState.hasError
            text: VpnState.errorMessage
            color: Theme.red
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            maximumLineCount: 4
            elide: Text.ElideRight
        }

        Item { Layout.fillHeight: true }

        // Always enabled, also while connected. A plain button: a delegate would read as a list item.
        AbstractButton {
            id: locationBar
            objectName: "locationBar"
            FocusRing {}
            // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
            Accessible.onPressAction: if (enabled) clicked()
            Layout.fillWidth: true
            focusPolicy: Qt.StrongFocus
            activeFocusOnTab: true
            padding: 12
            //: A screen reader's name of the location bar: %1 is the server's city, %2 its country.
            Accessible.name: screen.country !== "" ? qsTr("Location: %1, %2").arg(screen.server.name).arg(screen.country)
                                                   : qsTr("Location: %1").arg(screen.server.name)
            Accessible.description: qsTr("Choose a location")
            onClicked: screen.StackView.view.push(Qt.resolvedUrl("locations_screen.qml"))
            background: Rectangle {
                radius: 12
                color: locationBar.down ? Theme.surfacePressed : Theme.surface
                border.color: Theme.border
            }
            contentItem: RowLayout {
                spacing: 12
                FlagImage { objectName: "locationFlag"; flag: screen.server.flag }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Label {
                        objectName: "locationName"
                        text: screen.server.name
                        textFormat: Text.PlainText
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    Label {
                        text: screen.country
                        textFormat: Text.PlainText
                        color: Theme.textMuted
                        font.pixelSize: 13
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                }
                TintedIcon { name: "chevron_right"; color: Theme.textMuted }
            }
        }
    }
}
