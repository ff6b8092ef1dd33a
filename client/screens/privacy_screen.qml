import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kiv

// The privacy notice a new installation accepts before the home screen; uploads start only after.
Page {
    id: screen
    objectName: "privacyScreen"
    background: Rectangle { color: Theme.background }

    property bool saving: false
    property string errorText: ""

    header: ToolBar {
        Material.background: Theme.surface
        Label {
            anchors.centerIn: parent
            text: "Kiv B2B"
            font.pixelSize: 20
            font.bold: true
        }
    }

    Connections {
        target: VpnState
        function onPrivacyAcceptFailed(message) {
            screen.saving = false
            screen.errorText = message
        }
    }

    FocusFollower { flickable: scroll.contentItem }

    ScrollView {
        id: scroll
        objectName: "privacyScroll"
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            width: Math.min(560, scroll.availableWidth - 40)
            x: (scroll.availableWidth - width) / 2
            spacing: 16

            Item { Layout.preferredHeight: 8 }

            // Green shield with a check drawn in the background colour over it.
            Item {
                objectName: "privacyShield"
                Layout.preferredWidth: 64
                Layout.preferredHeight: 64
                Layout.alignment: Qt.AlignHCenter
                TintedIcon { anchors.fill: parent; name: "shield"; color: Theme.green }
                TintedIcon { anchors.centerIn: parent; width: 30; height: 30; name: "check"; color: Theme.background }
            }

            Label {
                text: qsTr("Before you connect")
                font.pixelSize: 24
                font.bold: true
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }

            Label {
                text: qsTr("Kiv B2B routes this computer’s traffic through the servers your organization assigns. Traffic included in your bypass settings connects directly.")
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }

            Label {
                text: qsTr("To diagnose connection problems, the app sends technical events to KIV: app version, operating system, connection method, network type, timings and error categories. This upload starts after you agree.")
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }

            Label {
                text: qsTr("Diagnostic uploads exclude browsing content, VPN configurations, account identifiers and access tokens. Diagnostics stay on servers operated by KIV and are not forwarded to third-party analytics or error monitoring services. Your access token is used separately to authenticate requests to KIV.")
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }

            // The address stays selectable and copyable; the button opens it in the browser.
            TextEdit {
                objectName: "privacyPolicyLine"
                text: qsTr("Privacy policy: %1").arg(VpnState.privacyPolicyUrl())
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                color: Theme.text
                selectionColor: Material.accent
                font.pixelSize: 13
                Layout.fillWidth: true
                Accessible.name: text
            }

            Button {
                objectName: "openPrivacyPolicyButton"
                FocusRing {}
                // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
                Accessible.onPressAction: if (enabled) clicked()
                text: qsTr("Read the privacy policy")
                flat: true
                Material.foreground: Theme.green
                Layout.leftMargin: -8
                Accessible.description: VpnState.privacyPolicyUrl()
                onClicked: Qt.openUrlExternally(VpnState.privacyPolicyUrl())
            }

            AlertLabel {
                objectName: "privacyErrorLabel"
                visible: screen.errorText !== ""
                text: screen.errorText
                color: Theme.red
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }

            Button {
                id: acceptButton
                objectName: "acceptPrivacyButton"
                FocusRing {}
                // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
                Accessible.onPressAction: if (enabled) clicked()
                text: screen.saving ? qsTr("Saving…") : qsTr("Agree and continue")
                enabled: !screen.saving
                Material.background: enabled ? Theme.greenFill : Theme.greenFillDisabled
                Material.foreground: "white"
                Layout.fillWidth: true
                Layout.preferredHeight: 52
                // No shadow layer: on the dark background it cannot be seen, and it would keep an offscreen
                // copy of the button (a texture, or a megabyte of pixmaps with the software renderer).
                background.layer.enabled: false
                onClicked: {
                    screen.saving = true
                    VpnState.requestAcceptPrivacy()
                }
                // The one thing to do here: Return or Space agrees at once.
                Component.onCompleted: forceActiveFocus(Qt.TabFocusReason)
            }

            // The way out without agreeing: nothing has been sent and the VPN is off.
            Button {
                objectName: "declinePrivacyButton"
                FocusRing {}
                // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
                Accessible.onPressAction: if (enabled) clicked()
                text: qsTr("Not now")
                flat: true
                enabled: !screen.saving
                Material.foreground: Theme.text
                Layout.fillWidth: true
                onClicked: Qt.quit()
            }

            Label {
                text: qsTr("Nothing is sent and the VPN stays off until you agree. “Not now” closes Kiv B2B; this screen comes back the next time you open it.")
                color: Theme.textMuted
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
                Layout.bottomMargin: 16
            }
        }
    }
}
