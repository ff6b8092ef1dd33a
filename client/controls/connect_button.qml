import QtQuick
import QtQuick.Controls

// The large round connect button: the application icon as its face, a glow that pulses while
// busy, and the label under it. It owns only its pulse.
AbstractButton {
    id: root

    property bool connected: false
    property bool busy: false
    property bool disconnecting: false
    property string labelOverride: ""
    property var pressAction: null

    // The text shown under the face (readable by scenarios).
    readonly property string label: labelOverride !== "" ? labelOverride
                                                         : busy ? "Connecting..."
                                                         : disconnecting ? "Disconnecting..."
                                                         : connected ? "Connected" : "Connect"
    readonly property bool working: busy || disconnecting
    readonly property int faceSize: 180
    readonly property color green: "#2EA043"
    readonly property color orange: "#F0883E"
    readonly property color grey: "#8B949E"

    // Pulse value t, 0..1, forwards and backwards while busy.
    property real pulse: 0
    SequentialAnimation on pulse {
        id: pulseAnimation
        running: false
        loops: Animation.Infinite
        NumberAnimation { from: 0; to: 1; duration: 1500; easing.type: Easing.InOutQuad }
        NumberAnimation { from: 1; to: 0; duration: 1500; easing.type: Easing.InOutQuad }
    }
    onBusyChanged: {
        if (busy) {
            pulseAnimation.restart()
        } else {
            pulseAnimation.stop()
            pulse = 0
        }
    }
    Component.onCompleted: if (busy) pulseAnimation.start()

    enabled: !busy && !disconnecting
    focusPolicy: Qt.StrongFocus
    implicitWidth: faceSize + 80
    implicitHeight: faceSize + 80 + labelText.implicitHeight

    Accessible.role: Accessible.Button
    Accessible.name: label

    onClicked: if (root.pressAction) root.pressAction()
    Keys.onReturnPressed: if (root.enabled) root.clicked()
    Keys.onEnterPressed: if (root.enabled) root.clicked()

    HoverHandler {
        cursorShape: root.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
    }

    background: null
    contentItem: Item {
        implicitWidth: root.implicitWidth
        implicitHeight: root.implicitHeight

        Item {
            id: faceArea
            width: root.faceSize + 80
            height: width
            anchors.horizontalCenter: parent.horizontalCenter

            // Glow: the shadow of a circle the size of the face grown by the spread.
            Canvas {
                id: glow
                anchors.fill: parent
                readonly property bool shown: root.connected || root.working
                readonly property color tint: root.connected ? Qt.rgba(0.18, 0.63, 0.26, 0.30)
                                                             : Qt.rgba(0.94, 0.53, 0.24, 0.15)
                readonly property real blur: (root.connected ? 30 : 16) + (root.busy ? 6 * root.pulse : 0)
                readonly property real spread: (root.connected ? 6 : 2) + (root.busy ? 1.8 * root.pulse : 0)
                visible: shown
                onBlurChanged: requestPaint()
                onSpreadChanged: requestPaint()
                onTintChanged: requestPaint()
                onShownChanged: requestPaint()
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    if (!shown)
                        return
                    const far = 4 * width
                    ctx.shadowColor = tint
                    ctx.shadowBlur = blur
                    ctx.shadowOffsetX = far
                    ctx.fillStyle = "black"
                    ctx.beginPath()
                    ctx.arc(width / 2 - far, height / 2, root.faceSize / 2 + spread, 0, 2 * Math.PI)
                    ctx.fill()
                }
            }

            Image {
                id: face
                width: root.faceSize
                height: root.faceSize
                anchors.centerIn: parent
                sourceSize: Qt.size(root.faceSize * Screen.devicePixelRatio, root.faceSize * Screen.devicePixelRatio)
                source: "image://kivface/" + (root.connected ? "color" : root.working ? "dimmed" : "grey")
                opacity: root.connected ? 1.0 : root.working ? 0.6 : 0.4
                smooth: true
                mipmap: true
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
                    running: ring.visible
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
