import QtQuick 2.12
import QtQuick.Layouts 1.12

// An IPv4 address as four number fields. Right arrow at the end of a field,
// "." or space go to the next field; left arrow or backspace at its start
// to the one before; tab and back-tab cycle through the four.
RowLayout {
    id: input

    readonly property var ip: [f0.value, f1.value, f2.value, f3.value]
    readonly property string ipStr: ip.join(".")
    readonly property var fields: [f0, f1, f2, f3]

    function setIp(address) {
        for (var i = 0; i < 4; ++i)
            fields[i].text = address && i < address.length ? String(address[i]) : ""
    }

    spacing: 1

    IPField {
        id: f0
        objectName: "field0"
        onTabRequested: f1.enterFromStart()
        onBacktabRequested: f3.enterFromStart()
        onNextRequested: f1.enterFromStart()
    }
    Dot {}
    IPField {
        id: f1
        objectName: "field1"
        onTabRequested: f2.enterFromStart()
        onBacktabRequested: f0.enterFromStart()
        onNextRequested: f2.enterFromStart()
        onPreviousRequested: f0.enterFromEnd()
    }
    Dot {}
    IPField {
        id: f2
        objectName: "field2"
        onTabRequested: f3.enterFromStart()
        onBacktabRequested: f1.enterFromStart()
        onNextRequested: f3.enterFromStart()
        onPreviousRequested: f1.enterFromEnd()
    }
    Dot {}
    IPField {
        id: f3
        objectName: "field3"
        onTabRequested: f0.enterFromStart()
        onBacktabRequested: f2.enterFromStart()
        onPreviousRequested: f2.enterFromEnd()
    }

    component Dot: Text {
        text: "."
        font.family: Style.fontFamily
        font.pixelSize: Style.rowFontSize
        color: Style.dark
        Layout.alignment: Qt.AlignBottom
        bottomPadding: 6
    }
}
