import QtQuick 2.15
import QtQuick.Controls 2.15

Button {
    id: control

    font.family: Style.fontFamily
    font.pixelSize: Style.rowFontSize
    padding: Math.round(Style.rowFontSize / 2)
    leftPadding: Style.rowFontSize
    rightPadding: Style.rowFontSize

    contentItem: Text {
        text: control.text
        font: control.font
        color: Style.light
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        objectName: "background"
        implicitHeight: Style.rowHeight
        implicitWidth: 4 * Style.rowHeight
        radius: 25
        color: control.checked ? Style.highlight : control.enabled ? Style.gradientStart : Style.bgdark
        // Pressing darkens the face a little so a click can be seen.
        opacity: control.down ? 0.8 : 1
    }
}
