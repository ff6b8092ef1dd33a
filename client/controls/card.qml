import QtQuick
import Kiv
import QtQuick.Layouts

// A rounded dark card; its children are laid out in one column.
Rectangle {
    id: card
    default property alias content: column.data
    property alias spacing: column.spacing
    radius: 12
    color: Theme.surface
    border.color: Theme.border
    implicitHeight: column.implicitHeight + 8

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: 4
        spacing: 0
    }
}
