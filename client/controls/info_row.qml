import QtQuick
import Kiv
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
            color: Theme.textMuted
            font.pixelSize: 14
            Layout.fillWidth: true
        }
        Label {
            objectName: row.valueObjectName
            text: row.value
            textFormat: Text.PlainText
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignRight
            Layout.maximumWidth: row.width * 0.6
            color: Theme.text
            font.pixelSize: 14
        }
    }
}
