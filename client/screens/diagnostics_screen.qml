import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kiv

// The running session, the debug-logging switch, the connectivity tests, the last sessions and
// the report for support staff. Live traffic is on while the screen is open and its window shown.
Page {
    id: screen
    objectName: "diagnosticsScreen"
    background: Rectangle { color: Theme.background }
    header: TitleBar {
        title: qsTr("Diagnostics")
        onBackRequested: screen.StackView.view.pop()
    }

    DiagnosticsScreenState {
        id: view
        objectName: "diagnosticsState"
        state: VpnState
        windowShown: screen.Window.visibility !== Window.Hidden && screen.Window.visibility !== Window.Minimized
        onCopied: (message) => messageBar.show(message, 4000)
    }
    Component.onCompleted: view.open()
    Component.onDestruction: view.close()

    FocusFollower { flickable: scroll.contentItem }

    ScrollView {
        id: scroll
        objectName: "diagnosticsScroll"
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            width: Math.min(scroll.availableWidth - 32, 640)
            x: (scroll.availableWidth - width) / 2
            spacing: 8

            SectionHeader { text: qsTr("Current Session") }

            Card {
                objectName: "currentSessionCard"
                Layout.fillWidth: true
                // One row per place, kept while the texts change: only a changed text is redrawn.
                Repeater {
                    model: view.sessionRowCount
                    delegate: InfoRow {
                        required property int index
                        readonly property var row: view.sessionRows[index] ?? ({ label: "", value: "" }) // qmllint disable unqualified
                        objectName: "sessionRow"
                        Layout.fillWidth: true
                        label: row.label
                        value: row.value
                        valueObjectName: "sessionValue_" + row.label
                    }
                }
                Label {
                    objectName: "notConnectedLabel"
                    visible: !view.connected
                    text: qsTr("Not connected")
                    color: Theme.textMuted
                    font.pixelSize: 14
                    Layout.margins: 16
                    Layout.topMargin: 4
                }
            }

            SectionHeader { text: qsTr("Debug") }

            Card {
                Layout.fillWidth: true
                SettingSwitchRow {
                    objectName: "debugLoggingRow"
                    Layout.fillWidth: true
                    title: qsTr("Debug Logging")
                    subtitle: qsTr("Verbose sing-box logs (reconnects VPN)")
                    switchObjectName: "debugLoggingSwitch"
                    checked: VpnState.debugLogging
                    onToggleRequested: (requested) => VpnState.requestSetDebugLogging(requested)
                }
                InfoRow {
                    objectName: "profileRow"
                    Layout.fillWidth: true
                    label: qsTr("Profile")
                    value: view.profileText
                    valueObjectName: "profileValue"
                }
            }

            SectionHeader { text: qsTr("Connectivity Tests") }

            Button {
                id: testButton
                objectName: "testConnectionButton"
                FocusRing {}
                // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
                Accessible.onPressAction: if (enabled) clicked()
                Layout.fillWidth: true
                enabled: !view.testing
                text: view.testing ? qsTr("Testing...") : qsTr("Test Connection")
                Material.background: Theme.greenFill
                Material.foreground: Theme.textStrong
                // No shadow layer: on the dark background it cannot be seen, and it would keep an offscreen
                // copy of the button (a texture, or a megabyte of pixmaps with the software renderer).
                background.layer.enabled: false
                onClicked: view.runTests()
                contentItem: RowLayout {
                    spacing: 8
                    Item { Layout.fillWidth: true }
                    BusySpinner {
                        objectName: "testSpinner"
                        active: view.testing
                        implicitWidth: 20
                        implicitHeight: 20
                        Material.accent: Theme.textStrong
                    }
                    TintedIcon {
                        visible: !view.testing
                        name: "speed"
                        color: Theme.textStrong
                        implicitWidth: 20
                        implicitHeight: 20
                    }
                    Label {
                        text: testButton.text
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        color: testButton.enabled ? Theme.textStrong : Theme.textMuted
                    }
                    Item { Layout.fillWidth: true }
                }
            }

            Card {
                objectName: "testResultsCard"
                visible: view.testRows.length > 0
                Layout.fillWidth: true
                Repeater {
                    model: view.testRows
                    delegate: Item {
                        id: resultRow
                        required property var modelData
                        objectName: "testResult_" + modelData.key
                        Layout.fillWidth: true
                        implicitHeight: 44
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 16
                            anchors.rightMargin: 16
                            spacing: 10
                            TintedIcon {
                                name: resultRow.modelData.success ? "check" : "close"
                                color: resultRow.modelData.success ? Theme.green : Theme.red
                                implicitWidth: 20
                                implicitHeight: 20
                            }
                            Label {
                                text: resultRow.modelData.title
                                color: Theme.text
                                font.pixelSize: 14
                                Layout.fillWidth: true
                            }
                            Label {
                                objectName: "testResultText_" + resultRow.modelData.key
                                text: resultRow.modelData.text
                                color: resultRow.modelData.success ? Theme.green : Theme.red
                                font.pixelSize: 13
                                elide: Text.ElideRight
                                Layout.maximumWidth: resultRow.width * 0.6
                            }
                        }
                    }
                }
            }

            SectionHeader { text: qsTr("Session History") }

            Card {
                objectName: "emptyHistoryCard"
                visible: view.historyCount === 0
                Layout.fillWidth: true
                Label {
                    text: qsTr("No session history yet")
                    color: Theme.textMuted
                    font.pixelSize: 14
                    Layout.margins: 16
                }
            }

            Repeater {
                objectName: "historyCards"
                model: view.historyCards
                delegate: Rectangle {
                    id: historyCard
                    required property var modelData
                    objectName: "historyCard"
                    Layout.fillWidth: true
                    implicitHeight: 60
                    radius: 12
                    color: Theme.surface
                    border.color: Theme.border
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 16
                        anchors.rightMargin: 16
                        spacing: 16
                        Label {
                            text: historyCard.modelData.date + "\n" + historyCard.modelData.time
                            color: Theme.textMuted
                            font.pixelSize: 12
                            Layout.preferredWidth: 44
                        }
                        ColumnLayout {
                            spacing: 2
                            Layout.fillWidth: true
                            Label { text: historyCard.modelData.method; color: Theme.text; font.pixelSize: 14 }
                            Label { text: historyCard.modelData.detail; color: Theme.textMuted; font.pixelSize: 12 }
                        }
                        ColumnLayout {
                            spacing: 2
                            Label {
                                text: historyCard.modelData.connectTime
                                color: Theme.text
                                font.pixelSize: 13
                                Layout.alignment: Qt.AlignRight
                            }
                            Label {
                                text: historyCard.modelData.duration
                                color: Theme.textMuted
                                font.pixelSize: 12
                                Layout.alignment: Qt.AlignRight
                            }
                        }
                    }
                }
            }

            Button {
                objectName: "copyDiagnosticsButton"
                FocusRing {}
                // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
                Accessible.onPressAction: if (enabled) clicked()
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.bottomMargin: 24
                id: copyButton
                flat: true
                text: qsTr("Copy Diagnostics Log")
                Material.foreground: Theme.text
                contentItem: RowLayout {
                    spacing: 10
                    Item { Layout.fillWidth: true }
                    TintedIcon {
                        name: "content_copy"
                        color: Theme.text
                        implicitWidth: 18
                        implicitHeight: 18
                    }
                    Label {
                        text: copyButton.text
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: Theme.text
                    }
                    Item { Layout.fillWidth: true }
                }
                background: Rectangle {
                    radius: 6
                    color: "transparent"
                    border.color: Theme.border
                }
                onClicked: view.copyReport()
            }
        }
    }

    MessageBar { id: messageBar; objectName: "diagnosticsMessageBar" }
}
