import QtQuick

// Scrolls `flickable` so that the item with the keyboard focus, when it lies inside, is in view:
// a Tab to a control below the fold brings it up.
Item {
    id: follower
    property var flickable: null  // a Flickable (a ScrollView's content item)
    readonly property Item focused: Window.window ? Window.window.activeFocusItem : null

    onFocusedChanged: {
        const f = follower.flickable
        const item = follower.focused
        if (!f || !item || !f.contentItem)
            return
        let inside = item.parent
        while (inside && inside !== f.contentItem)
            inside = inside.parent
        if (!inside)
            return
        const top = f.contentItem.mapFromItem(item, 0, 0).y
        const bottom = top + item.height
        if (top < f.contentY + 8)
            f.contentY = Math.max(0, top - 8)
        else if (bottom > f.contentY + f.height - 8)
            f.contentY = Math.min(Math.max(0, f.contentHeight - f.height), bottom - f.height + 8)
    }
}
