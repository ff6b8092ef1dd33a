pragma Singleton
import QtQuick

// The one place for the client's colours and sizes; screens and controls name them, never hex.
QtObject {
    // Surfaces, from the window back to raised chips.
    readonly property color background: "#0D1117"
    readonly property color surface: "#161B22"
    readonly property color surfacePressed: "#1F2630"
    readonly property color surfaceRaised: "#21262D"
    readonly property color border: "#30363D"
    // Texts.
    readonly property color text: "#E6EDF3"
    readonly property color textStrong: "#FFFFFF"
    readonly property color textMuted: "#8B949E"
    readonly property color textOnAccent: "#0D1117"
    // States: one green, one orange, one red.
    readonly property color green: "#3FB950"
    readonly property color greenFill: "#238636"       // behind white text
    readonly property color greenFillDisabled: "#1F3A28"
    readonly property color orange: "#F0883E"
    readonly property color red: "#F85149"
    // The keyboard focus mark: light blue, at least 3:1 against every surface and fill.
    readonly property color focus: "#A5D6FF"
    // A row dimmed while its change is applied keeps its texts readable (4.5:1).
    readonly property real busyOpacity: 0.9

    // Sizes.
    readonly property int radius: 12
    readonly property int margin: 16
    readonly property int iconSize: 24
    readonly property int flagWidth: 40
    readonly property int textSmall: 12
    readonly property int textBody: 14
    readonly property int textTitle: 16
    readonly property int focusWidth: 2
    readonly property int focusRadius: 8
}
