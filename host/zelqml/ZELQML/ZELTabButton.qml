import QtQuick 2.15
import QtQuick.Controls 2.15

// Dark tab with light text; checked or highlighted the other way round.
// dark swaps the two.
TabButton {
    id: control

    property bool dark: false
    // Controls 2 buttons have highlighted; TabButton does not take it over.
    property bool highlighted: false
    readonly property bool lit: checked || highlighted
    readonly property bool lightFace: lit !== dark

    font.family: Style.fontFamily
    font.pixelSize: Style.headerFontSize

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.lightFace ? Style.dark : Style.light
        opacity: control.enabled ? 1 : 0.4
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        objectName: "background"
        implicitHeight: Style.headerHeight
        color: control.lightFace ? Style.light : Style.dark
    }
}
