import QtQuick 2.15
import QtQuick.Controls 2.15

// A pill-shaped switch sized by size; the highlight colour when on. dark:
// dark colours for light backgrounds.
Switch {
    id: control

    property int size: Style.headerFontSize
    property bool dark: false
    readonly property color ink: dark ? Style.dark : Style.light

    font.family: Style.fontFamily
    font.pixelSize: Style.rowFontSize
    spacing: Math.round(size / 2)

    indicator: Rectangle {
        objectName: "indicator"
        implicitWidth: 2 * control.size
        implicitHeight: control.size
        x: control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: height / 2
        color: control.checked ? Style.highlight : (control.dark ? Style.bgdark : Style.dark)
        border.color: control.checked ? Style.highlight : control.ink
        opacity: control.enabled ? 1 : 0.4

        Rectangle {
            objectName: "knob"
            width: parent.height - 4
            height: width
            radius: width / 2
            y: 2
            x: control.checked ? parent.width - width - 2 : 2
            color: control.checked ? Style.light : control.ink
            Behavior on x {
                NumberAnimation { duration: 100 }
            }
        }
    }
    contentItem: Text {
        text: control.text
        font: control.font
        color: control.ink
        verticalAlignment: Text.AlignVCenter
        leftPadding: control.indicator.width + control.spacing
    }
}
