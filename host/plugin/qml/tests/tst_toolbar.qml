import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.2
import StreamCaskInterfaceEnums 1.0

// The toolbar: when each action can be used, and what it asks the
// controller; the play range and Loop.
PageCase {
    name: "Toolbar"

    readonly property var actions: ["newButton", "uploadButton", "deleteButton", "downloadButton", "recordButton",
                                    "playButton", "helpButton", "aboutButton", "closeButton"]

    function enabledActions() {
        var on = {}
        actions.forEach(function (a) { on[a] = child(a).enabled })
        return on
    }

    function test_enableRules_data() {
        var all = { newButton: true, uploadButton: true, deleteButton: true, downloadButton: true,
                    recordButton: true, playButton: true, helpButton: true, aboutButton: true, closeButton: true }
        function except(changes) {
            var e = Object.assign({}, all)
            for (var k in changes)
                e[k] = changes[k]
            return e
        }
        var nothing = { deleteButton: false, downloadButton: false, recordButton: false, playButton: false }
        return [
            { tag: "no file", file: null, state: {}, expect: except(nothing) },
            { tag: "recording file", file: "recording", state: {}, expect: except({ playButton: false }) },
            { tag: "recorded file", file: "recorded", state: {}, expect: all },
            { tag: "uploaded file", file: "uploaded", state: {}, expect: except({ recordButton: false }) },
            { tag: "uploaded file without samples", file: "empty", state: {},
              expect: except({ recordButton: false, playButton: false }) },
            { tag: "transfer active, no file", file: null, state: { transferActive: true },
              expect: except(Object.assign({ uploadButton: false }, nothing)) },
            { tag: "transfer active, uploaded file", file: "uploaded", state: { transferActive: true },
              expect: except({ uploadButton: false, downloadButton: false, recordButton: false }) },
            { tag: "playing, no file", file: null, state: { playActive: true },
              expect: except(Object.assign({}, nothing, { playButton: true })) },
            { tag: "playing a recording", file: "recorded", state: { playActive: true }, expect: all },
            { tag: "recording, no file", file: null, state: { recordActive: true },
              expect: except(Object.assign({}, nothing, { recordButton: true })) },
            { tag: "recording, uploaded file selected", file: "uploaded", state: { recordActive: true },
              expect: all }
        ]
    }
    function test_enableRules(data) {
        if (data.file) {
            streamcask.fileListModel.append(files[data.file])
            selectRow(0)
        }
        for (var k in data.state)
            streamcask[k] = data.state[k]
        compare(enabledActions(), data.expect)
        compare(child("recordButton").checked, !!data.state.recordActive)
        compare(child("playButton").checked, !!data.state.playActive)
    }

    function test_selectionFollowsClicks() {
        streamcask.fileListModel.append(files.recorded)
        streamcask.fileListModel.append(files.uploaded)
        selectRow(1)
        compare(page.file.name, "up")
        mouseClick(child("fileRow1"))
        compare(child("fileList").currentIndex, -1)
        compare(page.file.name, "")
        compare(page.meta.nsamples, 0)
        verify(!child("fileInformation").enabled)
        verify(!child("playControls").enabled)
        selectRow(0)
        compare(page.file.name, "rec2")
        verify(child("fileInformation").enabled)
        // A reload keeps the selection.
        streamcask.fileListModel.reset()
        tryCompare(child("fileList"), "currentIndex", 0)
        compare(page.file.name, "rec2")
        // The selected file goes away: nothing is selected.
        streamcask.fileListModel.remove(0)
        tryCompare(child("fileList"), "currentIndex", -1)
    }

    function test_recordStartsAndCancels() {
        streamcask.fileListModel.append(files.recording)
        selectRow(0)
        mouseClick(child("recordButton"))
        compare(streamcask.methods(), ["recordFile"])
        compare(streamcask.calls[0].args[0], fdText(0))
        // The button shows the recording, not the click.
        verify(!child("recordButton").checked)
        streamcask.recordActive = true
        verify(child("recordButton").checked)
        mouseClick(child("recordButton"))
        compare(streamcask.methods(), ["recordFile", "cancelRecord"])
        verify(child("recordButton").checked)
        streamcask.recordActive = false
        verify(!child("recordButton").checked)
    }

    function test_playRangeLoopAndCancel() {
        streamcask.fileListModel.append(files.uploaded)
        selectRow(0)
        var range = child("playRange")
        compare(range.start, 0)
        compare(range.end, 4096)
        range.startBox.samples = 100
        range.endBox.samples = 300
        mouseClick(child("playButton"))
        compare(streamcask.calls[0], { method: "playFile", args: [fdText(0), 100, 300] })

        // Loop: the range is disabled and the whole file loops.
        mouseClick(child("loopBox"))
        verify(!range.enabled)
        verify(!child("samplesField", range.startBox).enabled)
        verify(!range.slider.enabled)
        mouseClick(child("playButton"))
        compare(streamcask.calls[1], { method: "playForever", args: [fdText(0)] })

        streamcask.playActive = true
        mouseClick(child("playButton"))
        compare(streamcask.methods(), ["playFile", "playForever", "cancelPlay"])
    }

    // An empty range cannot be played; a new file resets the range.
    function test_playNeedsARange() {
        streamcask.fileListModel.append(files.uploaded)
        streamcask.fileListModel.append(files.recorded)
        selectRow(0)
        var range = child("playRange")
        var why = findChild(range, "rangeWhy")
        verify(!why.visible)
        range.startBox.samples = 300
        range.endBox.samples = 300
        verify(!child("playButton").enabled)
        verify(why.visible) // says why Play is disabled
        compare(why.text, "Play Start equals Play End: nothing to use.")
        range.endBox.samples = 200
        compare(why.text, "Play Start is after Play End: nothing to use.")
        range.endBox.samples = 301
        verify(child("playButton").enabled)
        verify(!why.visible)
        selectRow(1)
        compare(range.start, 0)
        compare(range.end, 1000000)
        compare(range.slider.second.value, 1000000)
    }

    function test_sliderHandlesRoundAndFollowTheBoxes() {
        streamcask.fileListModel.append(files.uploaded)
        selectRow(0)
        var range = child("playRange")
        range.endBox.samples = 2000
        compare(range.slider.second.value, 2000)
        // Dragging the first handle: both handles end on whole samples.
        var handle = range.slider.first.handle
        mouseDrag(handle, handle.width / 2, handle.height / 2, range.slider.availableWidth / 7, 0)
        verify(range.start > 0)
        compare(range.start, Math.round(range.start))
        compare(range.slider.first.value, range.start)
        compare(range.end, 2000)
    }

    function test_deleteAsksFirst() {
        streamcask.fileListModel.append(files.uploaded)
        selectRow(0)
        mouseClick(child("deleteButton"))
        var dialog = child("deleteDialog")
        tryCompare(dialog, "opened", true)
        compare(dialog.title, "Delete up?")
        dialog.reject()
        compare(streamcask.methods(), [])
        mouseClick(child("deleteButton"))
        tryCompare(dialog, "opened", true)
        dialog.accept()
        compare(streamcask.calls[0], { method: "deleteFile", args: [fdText(0)] })
    }

    function test_helpAboutAndClose() {
        mouseClick(child("helpButton"))
        compare(streamcask.methods(), ["showDocs"])
        // The address shows whether a browser opened or not, with a copy button.
        var help = child("helpDialog")
        tryCompare(help, "opened", true)
        compare(child("helpUrl", help.contentItem).text, streamcask.docsUrl())
        verify(!child("helpCopied", help.contentItem).visible)
        mouseClick(child("helpCopy", help.contentItem))
        verify(child("helpCopied", help.contentItem).visible)
        help.close()
        tryCompare(help, "visible", false)
        mouseClick(child("aboutButton"))
        var about = child("aboutDialog")
        tryCompare(about, "opened", true)
        compare(child("versionText", about.contentItem).text, "1.2")
        compare(child("firmwareText", about.contentItem).text, "Tessiv30App 1.0 (emulated)")
        compare(child("fpgaText", about.contentItem).text, "1.2.3")
        about.close()
        var quits = 0
        page.quit.connect(function () { ++quits })
        mouseClick(child("closeButton"))
        compare(quits, 1) // nothing runs: no question
    }

    // Close while something runs asks first, saying what stops; Cancel
    // keeps it all; Stop and close cancels each activity and closes once the
    // instrument has ended them.
    function test_closeAsksWhileSomethingRuns_data() {
        return [
            { tag: "recording", record: true, play: false, transfer: false,
              text: "Closing StreamCask stops the recording (what was recorded so far is kept).",
              cancels: ["cancelRecord"] },
            { tag: "playback", record: false, play: true, transfer: false,
              text: "Closing StreamCask stops the playback.", cancels: ["cancelPlay"] },
            { tag: "all three", record: true, play: true, transfer: true,
              text: "Closing StreamCask stops the recording (what was recorded so far is kept), the playback"
                    + " and the file transfer (a download's file is not kept).",
              cancels: ["cancelRecord", "cancelPlay", "cancelTransfer"] },
        ]
    }
    function test_closeAsksWhileSomethingRuns(data) {
        streamcask.recordActive = data.record
        streamcask.playActive = data.play
        streamcask.transferActive = data.transfer
        var quits = 0
        page.quit.connect(function () { ++quits })
        var dialog = child("closeDialog")
        mouseClick(child("closeButton"))
        tryCompare(dialog, "opened", true)
        compare(child("closeText", dialog.contentItem).text, data.text)
        dialog.reject()
        tryCompare(dialog, "visible", false)
        compare(quits, 0)
        compare(streamcask.methods(), [])

        mouseClick(child("closeButton"))
        tryCompare(dialog, "opened", true)
        keyClick(Qt.Key_Return) // Ok by the keyboard
        tryCompare(dialog, "visible", false)
        compare(streamcask.methods(), data.cancels)
        compare(quits, 0) // not before the instrument reports the ends
        streamcask.recordActive = false
        streamcask.playActive = false
        compare(quits, data.transfer ? 0 : 1)
        streamcask.transferActive = false
        compare(quits, 1)
    }

    function test_toolTips() {
        var tips = { newButton: "Create new empty recording", uploadButton: "Transfer a file to the Tessiv",
                     deleteButton: "Delete file", downloadButton: "Transfer file from the Tessiv",
                     recordButton: "Record into file", playButton: "Play file", helpButton: "Opens documentation",
                     aboutButton: "Software version information" }
        for (var name in tips)
            compare(child(name).tip, tips[name], name)
        compare(child("newButton").icon.source, "qrc:/icons/file.svg")
        compare(child("playButton").icon.source, "qrc:/icons/play.svg")
    }
}
