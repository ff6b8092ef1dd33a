import QtQuick
import QtQuick.Controls
import Kiv

// Until the state object has started. A failed start shows its error and a way to try again.
Item {
    id: spinnerRoute
    objectName: "spinnerRoute"
    // The state object may not exist yet: the router answers for it.
    readonly property bool failed: AppRouter.startError !== ""

    BusySpinner {
        anchors.centerIn: parent
        active: !spinnerRoute.failed
    }

    // Made only when the start failed: the first frame needs no button.
    Loader {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 360)
        active: spinnerRoute.failed
        sourceComponent: Column {
            spacing: 16

            Label {
                objectName: "spinnerErrorLabel"
                width: parent.width
                text: AppRouter.startError
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: Theme.red
            }
            Button {
                objectName: "spinnerRetryButton"
                FocusRing {}
                // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
                Accessible.onPressAction: if (enabled) clicked()
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("Try again")
                onClicked: AppRouter.retryStart()
            }
        }
    }
}
