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
}
