import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kiv

// The user's switches, the extended-bypass domains, the connection method, the way to the
// diagnostics screen and two information rows. Every control calls one operation of the state
// object; the screen keeps only the add-domain field's text and the version text.
Page {
    id: screen
    objectName: "settingsScreen"
    background: Rectangle { color: Theme.background }
    header: TitleBar {
        title: qsTr("Settings")
        onBackRequested: screen.StackView.view.pop()
    }

    SettingsScreenState {
        id: view
        state: VpnState
        onDomainAccepted: domainInput.text = ""
        onDomainRejected: (message) => messageBar.show(message, 3000)
    }
    Component.onCompleted: view.start()

    // Reading the language's code makes the rows' texts follow a change of it.
    readonly property var methodRows: Language.code !== "" ? view.methodRowsFor(VpnState.availableMethods, VpnState.bypassMethod) : []
    readonly property bool methodManaged: VpnState.methodManaged
    readonly property bool domainsManaged: VpnState.bypassDomainsManaged

    function addDomain() {
        view.addDomain(domainInput.text)
    }

    FocusFollower { flickable: scroll.contentItem }

    ScrollView {
        id: scroll
        objectName: "settingsScroll"
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            width: Math.min(scroll.availableWidth - 32, 640)
            x: (scroll.availableWidth - width) / 2
            spacing: 8

            SectionHeader { text: qsTr("VPN") }

            Card {
                Layout.fillWidth: true

                SettingSwitchRow {
                    id: killSwitchRow
                    objectName: "killSwitchRow"
                    Layout.fillWidth: true
                    title: qsTr("Kill Switch")
                    switchObjectName: "killSwitchSwitch"
                    checked: VpnState.killSwitch
                    managed: VpnState.killSwitchManaged
                    // Inert and dimmed while a change is being applied; its texts stay readable.
                    enabled: !VpnState.killSwitchBusy
                    opacity: enabled ? 1.0 : Theme.busyOpacity
                    subtitle: enabled ? "" : qsTr("Applying…")
                    onToggleRequested: (requested) => VpnState.requestSetKillSwitch(requested)
                }

                Button {
                    objectName: "openProtectionSettingsButton"
                    FocusRing {}
                    // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
                    Accessible.onPressAction: if (enabled) clicked()
                    visible: VpnState.protectionPhase === "requiresAction"
                    flat: true
                    text: qsTr("Open VPN settings")
                    Material.foreground: Theme.green
                    Layout.leftMargin: 8
                    onClicked: VpnState.requestOpenProtectionSettings()
                }

                Divider {}

                SettingSwitchRow {
                    objectName: "ruBypassRow"
                    Layout.fillWidth: true
                    title: qsTr("Russian IP Bypass")
                    subtitle: qsTr("Access Russian sites directly")
                    switchObjectName: "ruBypassSwitch"
                    checked: VpnState.ruBypass
                    managed: VpnState.ruBypassManaged
                    onToggleRequested: (requested) => VpnState.requestSetRuBypass(requested)
                }
            }

            // Extended bypass: the switch, and while it is on the domain list and the add field.
            Card {
                objectName: "extendedBypassCard"
                Layout.fillWidth: true

                SettingSwitchRow {
                    objectName: "aiBypassRow"
                    Layout.fillWidth: true
                    title: qsTr("Extended Bypass")
                    subtitle: qsTr("Route selected services directly, without VPN")
                    switchObjectName: "aiBypassSwitch"
                    checked: VpnState.aiBypass
                    managed: VpnState.aiBypassManaged
                    onToggleRequested: (requested) => VpnState.requestSetAiBypass(requested)
                }

                ColumnLayout {
                    objectName: "bypassDomainsSection"
                    visible: VpnState.aiBypass
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.bottomMargin: 12
                    spacing: 10

                    Divider {}

                    Label {
                        text: qsTr("Bypassed domains")
                        color: Theme.textMuted
                        font.pixelSize: 13
                    }

                    AlertLabel {
                        objectName: "emptyDomainsNotice"
                        visible: VpnState.bypassDomains.length === 0
                        text: qsTr("The list is empty — nothing will bypass the VPN.")
                        color: Theme.orange
                        font.pixelSize: 13
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }

                    Flow {
                        objectName: "bypassDomainChips"
                        visible: VpnState.bypassDomains.length > 0
                        Layout.fillWidth: true
                        spacing: 6
                        Repeater {
                            model: VpnState.bypassDomains
                            delegate: DomainChip {
                                required property string modelData
                                domain: modelData
                                // Read again when the policy changes (its domains are announced with it).
                                removable: VpnState.managedBypassDomains.length >= 0 && VpnState.canRemoveBypassDomain(modelData)
                                onRemoveRequested: VpnState.requestRemoveBypassDomain(domain)
                            }
                        }
                    }

                    Label {
                        objectName: "bypassDomainsManagedNote"
                        visible: screen.domainsManaged
                        text: qsTranslate("Kiv", "Managed by your organisation")
                        color: Theme.textMuted
                        font.pixelSize: 13
                    }

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        enabled: !screen.domainsManaged
                        TextField {
                            id: domainInput
                            objectName: "domainInput"
                            FocusRing { always: true }
                            Layout.fillWidth: true
                            placeholderText: qsTr("Add domain (e.g. example.com)")
                            placeholderTextColor: Theme.textMuted
                            Accessible.name: qsTr("Domain to bypass the VPN")
                            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhUrlCharactersOnly
                            onAccepted: screen.addDomain()
                        }
                        ToolButton {
                            objectName: "addDomainButton"
                            FocusRing {}
                            // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
                            Accessible.onPressAction: if (enabled) clicked()
                            icon.source: "image://kiv/images/icons/add_circle.png"
                            icon.width: 32
                            icon.height: 32
                            icon.color: Theme.green
                            ToolTip.visible: hovered
                            ToolTip.text: qsTr("Add domain")
                            Accessible.name: qsTr("Add domain")
                            onClicked: screen.addDomain()
                        }
                    }

                    Label {
                        text: qsTr("Synced to your account. Changes apply right away — the VPN reconnects briefly.")
                        color: Theme.textMuted
                        font.pixelSize: 12
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
            }

            Card {
                Layout.fillWidth: true
                SettingSwitchRow {
                    objectName: "adBlockRow"
                    Layout.fillWidth: true
                    title: qsTr("Ad Blocking")
                    subtitle: qsTr("Block ads at DNS level")
                    switchObjectName: "adBlockSwitch"
                    checked: VpnState.adBlock
                    managed: VpnState.adBlockManaged
                    onToggleRequested: (requested) => VpnState.requestSetAdBlock(requested)
                }
            }

            //: The settings section where the screens' language is chosen.
            SectionHeader { text: qsTr("Language") }

            // The language names are written in their own language, so a user who cannot read the
            // current one still finds theirs.
            Card {
                objectName: "languageCard"
                Layout.fillWidth: true
                ChoiceRow {
                    objectName: "languageRow_system"
                    //: The screen language choice that follows the operating system's language.
                    title: qsTr("System")
                    selected: Language.choice === "system"
                    onClicked: Language.choose("system")
                }
                Divider {}
                ChoiceRow {
                    objectName: "languageRow_en"
                    title: "English" // a language is named in itself
                    selected: Language.choice === "en"
                    onClicked: Language.choose("en")
                }
                Divider {}
                ChoiceRow {
                    objectName: "languageRow_ru"
                    title: "Русский" // a language is named in itself
                    selected: Language.choice === "ru"
                    onClicked: Language.choose("ru")
                }
            }

            SectionHeader { text: qsTr("Connection Method") }

            Card {
                objectName: "methodCard"
                Layout.fillWidth: true

                // At most one row per method the card knows (two), in the order of the rules.
                MethodRow {
                    readonly property var row: screen.methodRows.length > 0 ? screen.methodRows[0] : null
                    visible: row !== null
                    Layout.fillWidth: true
                    methodId: row ? row.id : ""
                    iconName: row ? row.icon : ""
                    title: row ? row.title : ""
                    description: row ? (screen.methodManaged ? row.description + " — " + qsTranslate("Kiv", "Managed by your organisation") : row.description) : ""
                    available: row ? row.available && !screen.methodManaged : false
                    selected: row ? row.selected : false
                    onClicked: view.selectMethod(methodId)
                }
                Divider { visible: screen.methodRows.length > 1 }
                MethodRow {
                    readonly property var row: screen.methodRows.length > 1 ? screen.methodRows[1] : null
                    visible: row !== null
                    Layout.fillWidth: true
                    methodId: row ? row.id : ""
                    iconName: row ? row.icon : ""
                    title: row ? row.title : ""
                    description: row ? (screen.methodManaged ? row.description + " — " + qsTranslate("Kiv", "Managed by your organisation") : row.description) : ""
                    available: row ? row.available && !screen.methodManaged : false
                    selected: row ? row.selected : false
                    onClicked: view.selectMethod(methodId)
                }

                Divider {}

                RowLayout {
                    Layout.fillWidth: true
                    Layout.margins: 12
                    Layout.leftMargin: 16
                    spacing: 8
                    TintedIcon { name: "science"; color: Theme.textMuted; implicitWidth: 16; implicitHeight: 16 }
                    Label {
                        objectName: "methodNote"
                        text: qsTr("For technical testing. Direct VLESS is recommended.")
                        color: Theme.textMuted
                        font.pixelSize: 12
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
            }

            SectionHeader { text: qsTr("Diagnostics") }

            // A plain button: a delegate would read as a list item.
            AbstractButton {
                id: diagnosticsRow
                objectName: "diagnosticsRow"
                FocusRing {}
                // A screen reader's press (Qt Quick's buttons ignore it) does what a click does.
                Accessible.onPressAction: if (enabled) clicked()
                Layout.fillWidth: true
                focusPolicy: Qt.StrongFocus
                activeFocusOnTab: true
                Accessible.name: qsTr("Connection Diagnostics")
                padding: 14
                leftPadding: 16
                background: Rectangle {
                    radius: 12
                    color: diagnosticsRow.down ? Theme.surfacePressed : Theme.surface
                    border.color: Theme.border
                }
                contentItem: RowLayout {
                    spacing: 12
                    TintedIcon { name: "analytics"; color: Theme.green }
                    Label {
                        text: qsTr("Connection Diagnostics")
                        font.pixelSize: 16
                        color: Theme.text
                        Layout.fillWidth: true
                    }
                    TintedIcon { name: "chevron_right"; color: Theme.textMuted }
                }
                onClicked: screen.StackView.view.push(Qt.resolvedUrl("diagnostics_screen.qml"))
            }

            SectionHeader { text: qsTr("Info") }

            Card {
                Layout.fillWidth: true
                Layout.bottomMargin: 24
                InfoRow {
                    Layout.fillWidth: true
                    label: qsTr("App Version")
                    value: view.versionDisplay
                    valueObjectName: "appVersionValue"
                }
                Divider {}
                InfoRow {
                    Layout.fillWidth: true
                    label: qsTr("VPN Backend")
                    value: qsTr("available")
                    valueObjectName: "vpnBackendValue"
                }
            }
        }
    }

    MessageBar { id: messageBar; objectName: "settingsMessageBar" }
}
