import QtQuick 2.12
import QtQuick.Layouts 1.12

// A labelled row: the label, then the row's own children, pushed to the
// right unless rightJustifyContent is false (for a child that fills the row).
RowLayout {
    id: row

    property alias text: label.text
    property color textCol: Style.dark
    property bool rightJustifyContent: true

    width: parent ? parent.width : implicitWidth
    height: Style.rowHeight
    Layout.fillWidth: true
    // A layout fills its parent layout's height unless told otherwise.
    Layout.fillHeight: false
    Layout.preferredHeight: Style.rowHeight

    Text {
        id: label
        objectName: "label"
        Layout.fillHeight: true
        font.family: Style.fontFamily
        font.pixelSize: Style.rowFontSize
        color: row.textCol
        verticalAlignment: Text.AlignVCenter
    }
    Item {
        Layout.fillWidth: row.rightJustifyContent
        Layout.preferredWidth: 0
    }
}
