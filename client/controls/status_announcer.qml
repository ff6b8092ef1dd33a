import QtQuick

// Speaks a short status (the connection's) to screen readers each time it changes. It draws
// nothing (an item without content; a transparent one would be hidden from screen readers too)
// and appears anew with every text, as an alert would.
Item {
    id: announcer
    property string text: ""

    width: 1
    height: 1
    Accessible.role: Accessible.AlertMessage
    Accessible.name: announcer.text
    onTextChanged: {
        announcer.visible = false
        reappear.restart()
    }
    Timer {
        id: reappear
        interval: 0
        onTriggered: announcer.visible = announcer.text !== ""
    }
}
