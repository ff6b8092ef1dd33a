#pragma once

#include <QStringList>

class QQuickWindow;

namespace kiv {

// What a user would see broken in the window now: a visible text cut off without an ellipsis, an
// enabled control partly outside the window (or its clipping container), or one control lying
// over another. Each entry names the item. Empty when the layout is sound.
QStringList layoutProblems(QQuickWindow* window);

}  // namespace kiv
