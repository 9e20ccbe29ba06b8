import QtQuick 2.15
import QtQuick.Controls 2.15

// A check box whose square sits at the right of its text. dark: dark box
// for light backgrounds; otherwise light box for dark backgrounds.
CheckBox {
    id: control

    property int boxSize: Style.headerFontSize
    property bool dark: false
    readonly property color ink: dark ? Style.dark : Style.light

    font.family: Style.fontFamily
    font.pixelSize: Style.rowFontSize
    spacing: Math.round(boxSize / 2)
    padding: 2

    indicator: Rectangle {
        objectName: "indicator"
        implicitWidth: control.boxSize
        implicitHeight: control.boxSize
        x: control.width - width - control.rightPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: width / 6
        color: "transparent"
        border.width: Math.max(1, Math.round(control.boxSize / 10))
        border.color: control.ink
        opacity: control.enabled ? 1 : 0.4

        Rectangle {
            objectName: "check"
            anchors.centerIn: parent
            width: Math.round(parent.width / 2)
            height: width
            radius: width / 6
            color: control.ink
            visible: control.checked
        }
    }
    contentItem: Text {
        text: control.text
        font: control.font
        color: control.ink
        verticalAlignment: Text.AlignVCenter
        rightPadding: control.text.length > 0 ? control.indicator.width + control.spacing : control.indicator.width
    }
}
