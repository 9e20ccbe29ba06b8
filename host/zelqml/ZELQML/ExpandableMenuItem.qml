import QtQuick 2.12

// A header that opens and closes the column of content below it.
Rectangle {
    id: item

    property bool expanded: false
    property alias text: header.text
    property alias header: header
    default property alias content: column.data

    width: parent ? parent.width : implicitWidth
    height: expanded ? header.height + column.implicitHeight : header.height
    color: Style.bglight
    clip: true

    Behavior on height {
        NumberAnimation { duration: 100 }
    }

    MenuHeader {
        id: header
        objectName: "header"
        icon: item.expanded ? Style.icons.caret_down : Style.icons.caret_right

        MouseArea {
            anchors.fill: parent
            onClicked: item.expanded = !item.expanded
        }
    }
    Column {
        id: column
        objectName: "content"
        anchors.top: header.bottom
        width: parent.width
    }
}
