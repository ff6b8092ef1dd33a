import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kiv

// Until the state object has started. A failed start shows its error and a way to try again.
Item {
    id: spinnerRoute
    objectName: "spinnerRoute"
    // The state object may not exist yet: the router answers for it.
    readonly property bool failed: AppRouter.startError !== ""

    BusyIndicator {
        anchors.centerIn: parent
        running: !spinnerRoute.failed
        visible: running
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 360)
        spacing: 16
        visible: spinnerRoute.failed

        Label {
            objectName: "spinnerErrorLabel"
            Layout.fillWidth: true
            text: AppRouter.startError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.red
        }
        Button {
            objectName: "spinnerRetryButton"
            Layout.alignment: Qt.AlignHCenter
            text: "Try again"
            onClicked: AppRouter.retryStart()
        }
    }
}
