import QtQuick
import Kiv
import QtQuick.Controls

// A small grey section label with wide letter spacing.
Label {
    color: Theme.textMuted
    font.pixelSize: 12
    font.weight: Font.DemiBold
    font.letterSpacing: 1.5
    font.capitalization: Font.AllUppercase
    topPadding: 16
    bottomPadding: 6
    leftPadding: 4
}
