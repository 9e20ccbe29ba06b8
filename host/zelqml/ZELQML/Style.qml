pragma Singleton
import QtQuick 2.12

// The look of every loader and plug-in screen. The header font sets the
// scale; the other sizes follow from it.
QtObject {
    id: style

    readonly property string fontFamily: "Roboto"
    readonly property string monoFontFamily: "Roboto Mono"

    readonly property FontMetrics headerFontMetrics: FontMetrics {
        font.family: style.fontFamily
        font.pixelSize: 15
    }
    readonly property FontMetrics rowFontMetrics: FontMetrics {
        font.family: style.fontFamily
        font.pixelSize: Math.round(0.8 * style.headerFontSize)
    }
    readonly property FontMetrics smallFontMetrics: FontMetrics {
        font.family: style.fontFamily
        font.pixelSize: Math.round(0.8 * style.rowFontSize)
    }

    readonly property int headerFontSize: headerFontMetrics.font.pixelSize
    readonly property int rowFontSize: rowFontMetrics.font.pixelSize
    readonly property int smallFontSize: smallFontMetrics.font.pixelSize

    readonly property int headerHeight: Math.round(2.4 * headerFontSize)
    readonly property int rowHeight: Math.round(2 * rowFontMetrics.height)
    readonly property int rowMargin: Math.ceil(rowFontMetrics.maximumCharacterWidth)

    readonly property color dark: "#2a323f"
    readonly property color light: "#FFFFFF"
    readonly property color highlight: "#00afe6"
    readonly property color bglight: "#f2f3fa"
    readonly property color bgdark: "#e2e5f4"
    readonly property color gradientStart: "#2468b0"
    readonly property color gradientStop: "#00afe6"

    // The Font Awesome 4.6.3 icon font: one string property per icon.
    readonly property Icons icons: Icons {}
    readonly property string iconFont: icons.name
}
