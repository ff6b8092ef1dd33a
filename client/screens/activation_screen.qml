import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kiv

// Enrollment: the organisation's code is exchanged at the service; the screen only reads the code
// and shows progress and the failure text.
Page {
    id: screen
    objectName: "activationScreen"
    background: Rectangle { color: Theme.background }

    function activate() {
        // Trimmed and upper-cased by the state object; an empty code sends nothing.
        VpnState.requestActivate(codeField.text)
    }

    // A plain column: the first screen a new user sees loads no layout module.
    Column {
        id: column
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 380)
        spacing: 14

        Image {
            objectName: "activationIcon"
            source: "image://kiv/assets/icon.png"
            sourceSize.width: 80
            sourceSize.height: 80
            width: 80
            height: 80
            anchors.horizontalCenter: parent.horizontalCenter
        }

        Label {
            text: "Kiv B2B"
            font.pixelSize: 30
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            width: column.width
        }

        Label {
            text: qsTr("Enter the enrollment code from your administrator")
            color: Theme.textMuted
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            width: column.width
            bottomPadding: 12
        }

        TextField {
            id: codeField
            objectName: "codeField"
            FocusRing { always: true }
            width: column.width
            horizontalAlignment: TextInput.AlignHCenter
            font.pixelSize: 24
            font.letterSpacing: 4
            placeholderText: "A1B2C3D4"
            placeholderTextColor: Theme.textMuted
            inputMethodHints: Qt.ImhUppercaseOnly | Qt.ImhPreferUppercase | Qt.ImhNoPredictiveText
            // Every edit shows in upper case at once; the cursor and selection stay where they were.
            onTextChanged: {
                const upper = VpnState.upperCaseCode(text)
                if (upper !== text) {
                    const start = selectionStart
                    const end = selectionEnd
                    const cursor = cursorPosition
                    text = upper
                    if (start !== end) select(start, end)
                    else cursorPosition = cursor
                }
            }
            onAccepted: screen.activate()
            // The first thing a new user does: type the code.
            focus: true
            Component.onCompleted: forceActiveFocus()
            Accessible.name: qsTr("Enrollment code")
        }

        AlertLabel {
            objectName: "activationErrorLabel"
            visible: VpnState.activationError !== ""
            text: VpnState.activationError
            color: Theme.red
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            width: column.width
        }

        Button {
            id: activateButton
            objectName: "activateButton"
            FocusRing {}
            // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
            Accessible.onPressAction: if (enabled) clicked()
            width: column.width
            height: 52
            enabled: !VpnState.isActivating
            text: VpnState.isActivating ? "" : qsTr("Activate")
            Material.background: enabled ? Theme.greenFill : Theme.greenFillDisabled
            Material.foreground: "white"
            onClicked: screen.activate()
            // No shadow layer: on the dark background it cannot be seen, and it would keep an offscreen
            // copy of the button (a texture, or a megabyte of pixmaps with the software renderer).
            background.layer.enabled: false
            // The name stays while the text gives way to the spinner.
            Accessible.name: qsTr("Activate")
            Accessible.description: VpnState.isActivating ? qsTr("Activating") : ""

            BusySpinner {
                anchors.centerIn: parent
                width: 26
                height: 26
                active: VpnState.isActivating
                Material.accent: "white"
            }
        }
    }
}
