import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    width: 420
    height: 760
    minimumWidth: 360
    minimumHeight: 560
    visible: true
    title: "Kiv B2B"
    color: "#0D1117"

    Material.theme: Material.Dark
    Material.accent: Material.Green
    Material.primary: Material.Green
    Material.background: "#0D1117"

    Behavior on color { ColorAnimation { duration: 200 } }

    Loader {
        id: routeLoader
        objectName: "routeLoader"
        anchors.fill: parent
        property string route: appRouter.route
        source: {
            switch (route) {
            case "home": return "qrc:/kiv/screens/home_screen.qml"
            case "privacy": return "qrc:/kiv/screens/privacy_screen.qml"
            case "activation": return "qrc:/kiv/screens/activation_screen.qml"
            default: return "qrc:/kiv/qml/spinner.qml"
            }
        }
    }
}
