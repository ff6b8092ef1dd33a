import QtQuick
import QtQuick.Controls

// A busy indicator shown while `active`, turning only while its window is on screen too: a hidden
// or minimised window would still advance it with a timer, for a picture nobody sees.
BusyIndicator {
    property bool active: false
    running: active && Window.visibility !== Window.Hidden && Window.visibility !== Window.Minimized
    visible: active
}
