import QtQuick
import QtQuick.Controls

// A text that screen readers announce when it appears (an alert): the role sits on this plain
// item, because Qt Quick's Label resets its own role to static text when accessibility starts.
Item {
    id: alert
    property alias text: label.text
    property alias color: label.color
    property alias font: label.font
    property alias wrapMode: label.wrapMode
    property alias horizontalAlignment: label.horizontalAlignment
    property alias maximumLineCount: label.maximumLineCount
    property alias elide: label.elide

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight
    Accessible.role: Accessible.AlertMessage
    Accessible.name: label.text

    Label {
        id: label
        width: alert.width
        textFormat: Text.PlainText
        Accessible.ignored: true
    }
}
