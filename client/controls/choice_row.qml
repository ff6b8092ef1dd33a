import QtQuick
import Kiv
import QtQuick.Controls
import QtQuick.Layouts

// One choice of a set (the screen language): its title and the selection mark. Screen readers get
// a radio button with its checked state; the selection comes from its owner.
RadioDelegate {
    id: row
    property string title: ""
    property bool selected: false

    FocusRing {}
    // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
    Accessible.onPressAction: if (enabled) clicked()
    Accessible.onToggleAction: if (enabled) clicked()
    focusPolicy: Qt.StrongFocus
    activeFocusOnTab: true
    Accessible.name: title
    autoExclusive: false
    checked: selected
    onClicked: row.checked = Qt.binding(() => row.selected)
    indicator: null
    Layout.fillWidth: true
    padding: 12
    leftPadding: 16
    background: Rectangle { color: row.down ? Theme.surfacePressed : "transparent"; radius: 12 }

    contentItem: RowLayout {
        spacing: 12
        Label {
            text: row.title
            font.pixelSize: 15
            color: row.selected ? Theme.textStrong : Theme.text
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        TintedIcon {
            name: row.selected ? "check_circle" : "radio_unchecked"
            color: row.selected ? Theme.green : Theme.textMuted
        }
    }
}
