import QtQuick
import Kiv

// The keyboard focus mark of a control: a 2-pixel outline in the focus colour along the control's
// bounds (at least 3:1 against every surface it sits on). Put it inside the control; it shows
// while the control has the focus from the keyboard (Tab, Shift+Tab, a screen's first focus).
Rectangle {
    id: ring
    // The control it marks (its parent by default); a control's `visualFocus` says the focus came
    // from the keyboard.
    property var target: parent
    // A field shows it whenever it has the focus: typing goes there.
    property bool always: false
    readonly property bool shown: !!target && target.activeFocus &&
                                  (always || target.visualFocus === undefined || target.visualFocus)

    objectName: "focusRing"
    anchors.fill: target === parent ? parent : undefined
    color: "transparent"
    radius: Theme.focusRadius
    border.width: Theme.focusWidth
    border.color: Theme.focus
    visible: shown
    z: 1000
}
