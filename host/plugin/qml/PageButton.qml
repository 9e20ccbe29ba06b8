import QtQuick 2.15
import QtQuick.Controls 2.15
import ZELQML 1.0

// A toolbar button: an icon of the loader's set (by file name) over its text,
// with a tool tip.
ToolButton {
    id: button

    property string iconName
    property string tip

    display: AbstractButton.TextUnderIcon
    icon.source: "qrc:/icons/" + iconName
    icon.width: 22
    icon.height: 22
    font.family: Style.fontFamily
    font.pixelSize: Style.smallFontSize
    ToolTip.visible: hovered && tip !== ""
    ToolTip.delay: 500
    ToolTip.text: tip
}
