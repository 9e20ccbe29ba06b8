import QtQuick 2.15
import QtGraphicalEffects 1.12

// The maker's blue, left to right across the item's width.
LinearGradient {
    start: Qt.point(0, 0)
    end: Qt.point(width, 0)
    gradient: Gradient {
        GradientStop { position: 0; color: Style.gradientStart }
        GradientStop { position: 1; color: Style.gradientStop }
    }
}
