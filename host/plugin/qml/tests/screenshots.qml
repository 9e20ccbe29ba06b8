import QtQuick 2.15
import QtQuick.Window 2.15
import StreamCaskInterfaceEnums 1.0

// The scenes of the screenshots: the page as a user sees it (basic and
// advanced), each dialog, and the status bar during a transfer. Names
// starting with "guide-" are the pictures of the user guide.
Window {
    id: window
    width: 1200
    height: 700
    visible: true
    title: "StreamCask"

    property var page: loader.item

    function find(name, from) {
        return findIn(from || page, name)
    }
    function findIn(item, name) {
        if (!item)
            return null
        if (item.objectName === name)
            return item
        var kids = item.data || item.children || []
        for (var i = 0; i < kids.length; ++i) {
            var found = findIn(kids[i], name)
            if (found)
                return found
        }
        if (item.contentItem && item.contentItem !== item)
            return findIn(item.contentItem, name)
        return null
    }

    function files() {
        var m = streamcask.fileListModel
        m.append({ name: "wifi-channel-6", format: FileFormat.REAL_12_RAW, nsamples: 2000000000, blocks: 5859375,
                   frags: 1, min_frag: 5859375, freq: 2440000000, sample_rate: 200000000, atten: 12, monitor_in: 1 })
        m.append({ name: "bluetooth-burst", format: FileFormat.REAL_12_RAW, nsamples: 40000000, blocks: 117189,
                   frags: 2, min_frag: 58593, freq: 2440000000, sample_rate: 200000000, atten: 20, monitor_in: 0 })
        m.append({ name: "empty-recording", format: FileFormat.REAL_12_RAW, nsamples: 0, blocks: 2931,
                   frags: 1, min_frag: 2931, freq: 2440000000, sample_rate: 200000000 })
        m.append({ name: "chirp-16bit", format: FileFormat.REAL_16, nsamples: 1048576, blocks: 4096,
                   frags: 1, min_frag: 4096, sample_rate: 200000000 })
        m.append({ name: "qpsk-complex", format: FileFormat.CPLX_16, nsamples: 262144, blocks: 2048,
                   frags: 1, min_frag: 2048, sample_rate: 200000000 })
        streamcask.setDisk(134217728, 93000000, 512)
        streamcask.fullScale = -8.5
        streamcask.rxAtten = 12
        streamcask.showSignal(64, 900)
    }

    function scenes() {
        files()
        shooter.wait(300)
        var list = find("fileList")
        list.select(0)
        shooter.wait(400)
        shooter.take("page-basic")
        shooter.take("guide-gui1")

        find("advancedBox").checked = true
        shooter.wait(200)
        shooter.take("page-advanced")
        shooter.take("guide-gui2")
        find("advancedBox").checked = false

        var dialog = find("newFileDialog")
        dialog.open()
        shooter.wait(400)
        dialog.name = "new-recording"
        shooter.wait(100)
        shooter.take("dialog-newfile")
        shooter.take("guide-newfile", dialog.background)
        dialog.close()
        dialog.nameTaken.name = "tone1"
        dialog.nameTaken.ids = ["4294967297"]
        dialog.nameTaken.open()
        shooter.wait(400)
        shooter.take("dialog-name-taken")
        dialog.nameTaken.close()

        dialog = find("uploadDialog")
        dialog.open()
        shooter.wait(200)
        dialog.chooser.close()
        dialog.fileUrl = "file:///home/user/waveforms/chirp.bin"
        dialog.name = "chirp-16bit"
        find("uploadFormat", dialog.contentItem).currentIndex = 1
        shooter.wait(400)
        shooter.take("dialog-upload")
        shooter.take("guide-uploadfile", dialog.background)
        dialog.close()

        list.select(1)
        shooter.wait(300)
        dialog = find("downloadDialog")
        find("downloadButton").clicked()
        shooter.wait(200)
        dialog.chooser.close()
        dialog.fileUrl = "file:///home/user/recordings/bluetooth-burst.bin"
        dialog.range.setRange(1000000, 3000000)
        shooter.wait(400)
        shooter.take("dialog-download")
        shooter.take("guide-downloadfile", dialog.background)
        dialog.close()

        find("deleteButton").clicked()
        shooter.wait(400)
        shooter.take("dialog-delete")
        find("deleteDialog").close()

        find("aboutButton").clicked()
        shooter.wait(400)
        shooter.take("dialog-about")
        find("aboutDialog").close()
        shooter.wait(300)

        find("helpButton").clicked()
        shooter.wait(400)
        shooter.take("dialog-help")
        find("helpDialog").close()
        shooter.wait(300)

        // A download under way while a file plays and another records.
        list.select(3)
        streamcask.transferActive = true
        streamcask.transferProgress = 0.427
        streamcask.playActive = true
        streamcask.playProgress = 0.61
        streamcask.recordActive = true
        streamcask.recordProgress = 0.154
        shooter.wait(300)
        shooter.take("page-transfer")
        shooter.take("status-transfer", find("statusBar"))

        find("closeButton").clicked()
        shooter.wait(400)
        shooter.take("dialog-close")
        find("closeDialog").close()
        shooter.done()
    }

    Loader {
        id: loader
        anchors.fill: parent
        source: "qrc:/StreamCask/StreamCask.qml"
        onLoaded: Qt.callLater(window.scenes)
    }
}
