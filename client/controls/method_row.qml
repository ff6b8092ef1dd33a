import QtQuick
import Kiv
import QtQuick.Controls
import QtQuick.Layouts

// One connection method: icon, title, description and the selection mark. A method the
// subscription does not offer does not react.
// A radio delegate: screen readers get a radio button with its checked state.
RadioDelegate {
    id: row
    property string methodId: ""
    property string iconName: ""
    property string title: ""
    property string description: ""
    property bool available: true
    property bool selected: false

    objectName: "methodRow_" + methodId
    FocusRing {}
    // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
    Accessible.onPressAction: if (enabled) clicked()
    Accessible.onToggleAction: if (enabled) clicked()
    focusPolicy: Qt.StrongFocus
    activeFocusOnTab: true
    Accessible.name: title
    Accessible.description: description
    // The selection comes from the state object: a press asks for it, and the row goes back to
    // showing what is selected.
    autoExclusive: false
    checked: selected
    onClicked: row.checked = Qt.binding(() => row.selected)
    indicator: null
    enabled: available
    Layout.fillWidth: true
    padding: 12
    leftPadding: 16
    background: Rectangle { color: row.down ? Theme.surfacePressed : "transparent"; radius: 12 }

    contentItem: RowLayout {
        spacing: 12
        TintedIcon {
            objectName: "methodIcon"
            name: row.iconName === "bolt" ? "bolt" : "alt_route"
            color: row.selected ? Theme.green : Theme.textMuted
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                text: row.title
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: row.selected ? Theme.textStrong : Theme.textMuted
            }
            Label {
                text: row.description
                font.pixelSize: 12
                color: Theme.textMuted
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        // A check circle for the selected method, an empty radio circle otherwise.
        TintedIcon {
            objectName: "methodMark"
            name: row.selected ? "check_circle" : "radio_unchecked"
            color: row.selected ? Theme.green : Theme.textMuted
        }
    }
}
