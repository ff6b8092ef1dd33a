import QtQuick
import QtQuick.Controls

Item {
    objectName: "spinnerRoute"
    BusyIndicator {
        anchors.centerIn: parent
        running: true
    }
}
