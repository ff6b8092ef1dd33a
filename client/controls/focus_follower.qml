import QtQuick

// Scrolls `flickable` so that the item with the keyboard focus, when it lies inside, is in view:
// a Tab to a control below the fold brings it up.
Item {
    id: follower
    property Flickable flickable: null
    readonly property Item focused: Window.window ? Window.window.activeFocusItem : null

    onFocusedChanged: {
        const f = follower.flickable
        const item = follower.focused
        if (!f || !item || !f.contentItem || !f.contentItem.contains(f.contentItem.mapFromItem(item, 0, 0)))
            return
        const top = f.contentItem.mapFromItem(item, 0, 0).y
        const bottom = top + item.height
        if (top < f.contentY + 8)
            f.contentY = Math.max(0, top - 8)
        else if (bottom > f.contentY + f.height - 8)
            f.contentY = Math.min(Math.max(0, f.contentHeight - f.height), bottom - f.height + 8)
    }
}
