import QtQuick
import Kiv
import QtQuick.Controls

// The large round connect button: the application icon as its face, a glow that pulses while
// busy, and the label under it. It owns only its pulse.
AbstractButton {
    id: root

    property bool connected: false
    property bool busy: false
    property bool disconnecting: false
    property string labelOverride: ""

    // The text shown under the face (readable by scenarios).
    readonly property string label: labelOverride !== "" ? shownOverride(labelOverride)
                                                         : busy ? qsTr("Connecting...")
                                                         : disconnecting ? qsTr("Disconnecting...")
                                                         : connected ? qsTr("Connected") : qsTr("Connect")
    // The state object names its override in English; the button says it in the screen's language.
    function shownOverride(override: string): string {
        switch (override) {
        case "Switching...": return qsTr("Switching...")
        case "Cancel reconnect": return qsTr("Cancel reconnect")
        //: The connect button while a lost tunnel is brought back.
        case "Reconnecting": return qsTr("Reconnecting")
        case "Connect VPN": return qsTr("Connect VPN")
        default: return override
        }
    }
    readonly property bool working: busy || disconnecting
    readonly property int faceSize: 180
    readonly property color green: Theme.green
    readonly property color orange: Theme.orange
    readonly property color grey: Theme.textMuted

    // Drawn only while its window is on screen: a hidden or minimised window would still advance
    // the animations below with a timer, sixty times a second, for a picture nobody sees.
    readonly property bool onScreen: Window.visibility !== Window.Hidden && Window.visibility !== Window.Minimized
    // True while the pulse or the ring turns (readable by scenarios and tests).
    readonly property bool animating: pulseAnimation.running || ringTurn.running

    // Pulse value t, 0..1, forwards and backwards while busy.
    property real pulse
    SequentialAnimation on pulse {
        id: pulseAnimation
        running: root.busy && root.onScreen
        loops: Animation.Infinite
        NumberAnimation { from: 0; to: 1; duration: 1500; easing.type: Easing.InOutQuad }
        NumberAnimation { from: 1; to: 0; duration: 1500; easing.type: Easing.InOutQuad }
        // Settled without a glow left half grown.
        onRunningChanged: if (!running) root.pulse = 0
    }

    enabled: !busy && !disconnecting
    focusPolicy: Qt.StrongFocus
    implicitWidth: faceSize + 80
    implicitHeight: faceSize + 80 + labelText.implicitHeight

    Accessible.role: Accessible.Button
    Accessible.name: label
    // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
    Accessible.onPressAction: if (root.enabled) root.clicked()


    HoverHandler {
        cursorShape: root.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
    }

    background: null
    // The face, glow, ring and label sit directly in the button (not as its deferred content item).
    contentItem: null
    Item {
        anchors.fill: parent

        Item {
            id: faceArea
            width: root.faceSize + 80
            height: width
            anchors.horizontalCenter: parent.horizontalCenter

            // Glow: a few stacked translucent discs, from the face's edge plus the spread out to the
            // blur radius; the pulse only scales the stack, so nothing is repainted per frame.
            Item {
                id: glow
                anchors.fill: parent
                readonly property bool shown: root.connected || root.working
                readonly property color tint: root.connected ? Theme.green : Theme.orange
                readonly property real strength: root.connected ? 0.30 : 0.15
                readonly property real blur: root.connected ? 30 : 16
                readonly property real spread: root.connected ? 6 : 2
                visible: shown
                scale: 1 + (root.busy ? 0.04 * root.pulse : 0)
                // Six discs: the face grown by the spread and a sixth more of the blur each.
                function disc(step: int): var {
                    return { size: root.faceSize + 2 * (glow.spread + glow.blur * step / 6),
                             tint: glow.tint, alpha: glow.strength / 6 * 1.6 }
                }
                readonly property var discs: [glow.disc(1), glow.disc(2), glow.disc(3), glow.disc(4), glow.disc(5),
                                              glow.disc(6)]
                Repeater {
                    model: glow.discs
                    Rectangle {
                        id: disc
                        required property var modelData
                        anchors.centerIn: parent
                        width: disc.modelData.size
                        height: width
                        radius: width / 2
                        color: disc.modelData.tint
                        opacity: disc.modelData.alpha
                    }
                }
            }

            Image {
                id: face
                width: root.faceSize
                height: root.faceSize
                anchors.centerIn: parent
                // Logical size: the image provider is asked for it times the device pixel ratio already.
                sourceSize.width: root.faceSize
                sourceSize.height: root.faceSize
                source: "image://kivface/" + (root.connected ? "color" : root.working ? "dimmed" : "grey")
                opacity: root.connected ? 1.0 : root.working ? 0.6 : 0.4
                smooth: true
                mipmap: true
            }

            // Idle, the grey face alone would be too faint to find (under 3:1): an outline marks it.
            Rectangle {
                objectName: "idleOutline"
                anchors.centerIn: face
                width: root.faceSize + 4
                height: width
                radius: width / 2
                color: "transparent"
                border.width: 2
                border.color: root.grey
                visible: !root.connected && !root.working
            }

            // The keyboard focus mark, a circle just outside the face and its glow's start.
            Rectangle {
                objectName: "focusRing"
                anchors.centerIn: face
                width: root.faceSize + 20
                height: width
                radius: width / 2
                color: "transparent"
                border.width: Theme.focusWidth + 1
                border.color: Theme.focus
                visible: root.activeFocus && root.visualFocus
            }

            // Orange progress ring the size of the face, turning while busy or disconnecting.
            Canvas {
                id: ring
                anchors.centerIn: face
                width: root.faceSize
                height: root.faceSize
                visible: root.working
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    ctx.lineWidth = 4
                    ctx.lineCap = "round"
                    ctx.strokeStyle = Qt.rgba(0.94, 0.53, 0.24, 0.35)
                    ctx.beginPath()
                    ctx.arc(width / 2, height / 2, width / 2 - 2, 0, 2 * Math.PI)
                    ctx.stroke()
                    ctx.strokeStyle = root.orange
                    ctx.beginPath()
                    ctx.arc(width / 2, height / 2, width / 2 - 2, -Math.PI / 2, Math.PI)
                    ctx.stroke()
                }
                RotationAnimator on rotation {
                    id: ringTurn
                    running: ring.visible && root.onScreen
                    from: 0
                    to: 360
                    duration: 1200
                    loops: Animation.Infinite
                }
            }

            Rectangle {
                anchors.centerIn: face
                width: root.faceSize + 8
                height: width
                radius: width / 2
                color: "transparent"
                border.color: root.green
                border.width: 2
                visible: root.visualFocus
            }
        }

        Text {
            id: labelText
            anchors.top: faceArea.bottom
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.label
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: root.connected ? root.green : root.working ? root.orange : root.grey
            Behavior on color { ColorAnimation { duration: 300 } }
        }
    }
}
