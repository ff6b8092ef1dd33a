import QtQuick
import Kiv
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// One server of the locations list: flag, name, grey country, the latency (tabular figures, in
// the colour of its quality) and a green check on the selected server.
// A radio delegate in the list: screen readers get a radio button, checked for the selected server.
RadioDelegate {
    id: tile
    property string serverId: ""
    property string name: ""
    property string flag: ""
    property string country: ""
    property bool selected: false
    property string latencyText: ""     // empty: no latency known
    property color latencyColor: "transparent"
    property string figureFont: ""      // a family with fixed-width digits

    objectName: "serverTile_" + serverId
    FocusRing {}
    // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
    Accessible.onPressAction: if (enabled) clicked()
    Accessible.onToggleAction: if (enabled) clicked()
    width: ListView.view ? ListView.view.width : implicitWidth
    padding: 0
    leftPadding: 16
    rightPadding: 16
    topPadding: 10
    bottomPadding: 10
    Accessible.name: name + (latencyText !== "" ? ", " + latencyText : "")
    Accessible.description: country
    autoExclusive: false
    checked: selected
    onClicked: tile.checked = Qt.binding(() => tile.selected)
    indicator: null
    focusPolicy: Qt.StrongFocus
    activeFocusOnTab: true
    // Up and Down walk the list as Tab and Shift+Tab do.
    Keys.onDownPressed: { const next = nextItemInFocusChain(true); if (next) next.forceActiveFocus(Qt.TabFocusReason) }
    Keys.onUpPressed: { const prev = nextItemInFocusChain(false); if (prev) prev.forceActiveFocus(Qt.BacktabFocusReason) }

    contentItem: RowLayout {
        spacing: 16

        FlagImage {
            objectName: "serverFlag"
            flag: tile.flag
            Layout.preferredWidth: Theme.flagWidth
            Layout.preferredHeight: Theme.flagWidth * 3 / 4
        }

        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                objectName: "serverName"
                text: tile.name
                textFormat: Text.PlainText
                font.pixelSize: 16
                elide: Label.ElideRight
                Layout.fillWidth: true
            }
            Label {
                text: tile.country
                textFormat: Text.PlainText
                font.pixelSize: 13
                color: Theme.textMuted
                elide: Label.ElideRight
                Layout.fillWidth: true
            }
        }

        Label {
            objectName: "latencyText"
            visible: tile.latencyText !== ""
            text: tile.latencyText
            color: tile.latencyColor
            font.pixelSize: 14
            font.family: tile.figureFont
        }

        // The check-circle of the selected server.
        TintedIcon {
            objectName: "selectedMark"
            visible: tile.selected
            name: "check_circle"
            color: Theme.green
        }
    }
}
