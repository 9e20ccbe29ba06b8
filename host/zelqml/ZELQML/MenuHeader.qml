import QtQuick 2.12

// A bar across its parent: an icon from the icon font, then a text.
Item {
    id: header

    property alias text: label.text
    property alias icon: iconText.text
    property alias elide: label.elide
    // Whether the text is cut short (shown whole in a tool tip by users).
    readonly property bool truncated: label.truncated
    property color textcolor: Style.light
    property color iconcolor: Style.light
    property color color: Style.dark

    width: parent ? parent.width : implicitWidth
    height: Style.headerHeight
    implicitWidth: iconText.width + label.implicitWidth
    implicitHeight: Style.headerHeight

    Rectangle {
        objectName: "background"
        anchors.fill: parent
        anchors.bottomMargin: 1
        color: header.color
    }
    Text {
        id: iconText
        objectName: "icon"
        width: 2 * Style.headerFontSize
        height: parent.height
        font.family: Style.iconFont
        font.pixelSize: Style.headerFontSize
        font.bold: true
        color: header.iconcolor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    Text {
        id: label
        objectName: "text"
        anchors.left: iconText.right
        anchors.right: parent.right
        height: parent.height
        font.family: Style.fontFamily
        font.pixelSize: Style.headerFontSize
        color: header.textcolor
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
