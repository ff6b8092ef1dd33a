import QtQuick
import QtQuick.Controls
import Kiv

// The navigation stack under the home route: home at the bottom, pushed screens above it
// (home → locations, home → settings → diagnostics); every pushed screen's title bar pops it.
StackView {
    id: navStack
    objectName: "navStack"
    // The top page's name for automation: "home", "locations", "settings" or "diagnostics".
    readonly property string currentPage: currentItem ? currentItem.objectName.replace(/Screen$/, "") : ""

    initialItem: HomeScreen {}

    // Escape goes back, as the title bar's back action does; one pressed while a page is still
    // sliding in goes back once it has arrived instead of being lost.
    property bool backPending: false
    Shortcut {
        sequence: "Esc"
        enabled: navStack.depth > 1
        onActivated: {
            if (navStack.busy)
                navStack.backPending = true
            else
                navStack.pop()
        }
    }
    onBusyChanged: {
        if (!busy && backPending) {
            backPending = false
            if (depth > 1)
                pop()
        }
    }
    // The page on top takes the keyboard focus, so Tab starts inside it.
    onCurrentItemChanged: if (currentItem) currentItem.forceActiveFocus()
}
