import QtQuick 2.15
import QtQuick.Controls 2.15
import ZELQML 1.0

// The instrument's files. Clicking a row selects it, clicking the selected
// row clears the selection. fd and file are the selected row's descriptor
// and record, or 0 and the empty record.
GroupBox {
    id: fileList

    readonly property bool anySelected: list.currentIndex >= 0 && list.currentItem !== null
    readonly property var fd: anySelected ? list.currentItem.fd : 0
    readonly property var file: anySelected && list.currentItem.record ? list.currentItem.record : emptyFile
    readonly property var emptyFile: ({
        name: "", blocks: 0, frags: 0, min_frag: 0,
        meta: { nsamples: 0, freq: 0, sample_rate: 0, format: 0, atten: 0, monitor_in: 0 }
    })
    property alias currentIndex: list.currentIndex
    property alias count: list.count
    property alias model: list.model

    // The row of a descriptor (the list is in ascending order), or -1.
    function rowOf(wanted) {
        if (!wanted || !list.model)
            return -1
        var lo = 0, hi = list.model.rowCount() - 1
        var key = wanted.number
        while (lo <= hi) {
            var mid = (lo + hi) >> 1
            var here = list.model.data(list.model.index(mid, 0), 256)
            if (here.text === wanted.text)
                return mid
            if (here.number < key)
                lo = mid + 1
            else
                hi = mid - 1
        }
        return -1
    }
    function select(row) {
        list.currentIndex = row
        selectedFd = row >= 0 ? list.model.data(list.model.index(row, 0), 256) : null
    }
    property var selectedFd: null

    title: qsTr("File List")
    font.family: Style.fontFamily
    font.pixelSize: Style.rowFontSize

    // A reload keeps the selected file selected while it is still there.
    Connections {
        target: list.model
        ignoreUnknownSignals: true
        function onModelReset() { fileList.select(fileList.rowOf(fileList.selectedFd)) }
        function onRowsRemoved() { fileList.select(fileList.rowOf(fileList.selectedFd)) }
        function onRowsInserted() { fileList.select(fileList.rowOf(fileList.selectedFd)) }
    }

    Rectangle {
        anchors.fill: parent
        radius: 5
        color: palette.base
        border.color: Style.bgdark

        ListView {
            id: list
            objectName: "fileListView"
            anchors.fill: parent
            anchors.margins: 2
            clip: true
            currentIndex: -1
            boundsBehavior: Flickable.StopAtBounds
            model: streamcask.fileListModel
            highlightMoveDuration: 200
            highlightResizeDuration: 0
            ScrollBar.vertical: ScrollBar {}
            highlight: Rectangle {
                objectName: "fileHighlight"
                color: Style.highlight
                radius: 3
            }

            delegate: Item {
                id: row
                objectName: "fileRow" + index
                readonly property var fd: model.fd
                readonly property var record: model.file
                width: ListView.view.width
                height: nameText.implicitHeight

                Text {
                    id: nameText
                    objectName: "fileName"
                    width: parent.width
                    padding: 10
                    elide: Text.ElideRight
                    font.family: Style.fontFamily
                    font.pixelSize: Style.rowFontSize
                    color: row.ListView.isCurrentItem ? Style.light : Style.dark
                    text: row.record ? row.record.name : ""
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: fileList.select(index === list.currentIndex ? -1 : index)
                }
            }
        }
    }
}
