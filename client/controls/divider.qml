import QtQuick
import Kiv
import QtQuick.Layouts

// A thin horizontal line between rows.
Rectangle {
    Layout.fillWidth: true
    implicitHeight: 1
    color: Theme.border
}
