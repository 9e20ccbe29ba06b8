import QtQuick 2.15

// Stand-in page: shows which device program runs.
Item {
    objectName: "streamcaskRoot"
    width: 800
    height: 450

    Text {
        objectName: "firmwareText"
        anchors.centerIn: parent
        text: streamcask.firmware
    }
}
