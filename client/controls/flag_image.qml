import QtQuick
import Kiv

// A server's flag as a bundled image (no system draws flag emoji alike; Windows draws none): the
// emoji's two regional-indicator letters name the PNG. Anything else, or a code without an image,
// shows a grey globe.
Item {
    id: flagImage
    property string flag: ""

    // "🇳🇱" -> "nl"; "" when the text is not exactly one regional-indicator pair.
    readonly property string code: {
        const f = flagImage.flag
        if (f.length !== 4)
            return ""
        const a = f.codePointAt(0)
        const b = f.codePointAt(2)
        const first = 0x1F1E6
        if (a < first || a > first + 25 || b < first || b > first + 25)
            return ""
        return String.fromCharCode(97 + a - first, 97 + b - first)
    }

    implicitWidth: Theme.flagWidth
    implicitHeight: Theme.flagWidth * 3 / 4

    Image {
        id: picture
        objectName: "flagPicture"
        anchors.fill: parent
        visible: flagImage.code !== "" && status === Image.Ready
        source: flagImage.code !== "" ? "image://kiv/images/flags/" + flagImage.code + ".png" : ""
        sourceSize.width: 80
        sourceSize.height: 60
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
        asynchronous: false
    }
    TintedIcon {
        objectName: "flagFallback"
        anchors.centerIn: parent
        width: parent.height
        height: parent.height
        visible: !picture.visible
        name: "public"
        color: Theme.textMuted
    }
}
