import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kiv

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    width: 420
    height: 760
    minimumWidth: 360
    minimumHeight: 560
    visible: true
    title: "Kiv B2B"
    color: Theme.background

    Material.theme: Material.Dark
    Material.accent: Material.Green
    Material.primary: Material.Green
    Material.background: Theme.background

    Behavior on color { ColorAnimation { duration: 200 } }

    // The routed root: one screen per state of the state object; the home route carries the
    // navigation stack of the pushed screens.
    Loader {
        id: routeLoader
        objectName: "routeLoader"
        anchors.fill: parent
        property string route: AppRouter.route
        source: {
            switch (route) {
            case "home": return Qt.resolvedUrl("home_stack.qml")
            case "privacy": return Qt.resolvedUrl("../screens/privacy_screen.qml")
            case "activation": return Qt.resolvedUrl("../screens/activation_screen.qml")
            default: return Qt.resolvedUrl("spinner.qml")
            }
        }
    }
}
