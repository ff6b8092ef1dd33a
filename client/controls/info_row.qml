import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A label on the left and its value on the right.
Item {
    id: row
    property string label: ""
    property string value: ""
    property string valueObjectName: ""
    implicitHeight: 44

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        Label {
            text: row.label
            color: "#8B949E"
            font.pixelSize: 14
            Layout.fillWidth: true
        }
        Label {
            objectName: row.valueObjectName
            text: row.value
            color: "#E6EDF3"
            font.pixelSize: 14
        }
    }
}
