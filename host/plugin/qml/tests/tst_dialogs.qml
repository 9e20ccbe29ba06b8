import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.2
import StreamCaskEnums 1.0
import StreamCaskInterfaceEnums 1.0

// The new-file, upload and download dialogs: defaults, when Ok can be
// pressed, and what it asks the controller.
PageCase {
    id: test
    name: "Dialogs"

    function openFrom(button, dialogName) {
        mouseClick(child(button))
        var dialog = child(dialogName)
        tryCompare(dialog, "opened", true)
        return dialog
    }
    function ok(dialog) {
        return findChild(dialog.footer, dialog.objectName.replace("Dialog", "Ok"))
    }
    // The chooser a dialog opens at once: closed as a user who cancels it.
    function dismissChooser(dialog) {
        tryVerify(function () { return dialog.chooser !== null }, 5000, "the file chooser opens")
        tryCompare(dialog.chooser, "visible", true)
        dialog.chooser.close()
    }

    // The free space less one block, 1.5 bytes a sample in 3-byte groups.
    function test_newFileDefaultLength_data() {
        return [
            { tag: "512-byte blocks", free: 100, block: 512, samples: 33792 },
            { tag: "4096-byte blocks", free: 10, block: 4096, samples: 24576 },
            { tag: "not a whole group", free: 3, block: 512, samples: 682 },
            { tag: "one block free", free: 1, block: 512, samples: 0 },
            { tag: "full disk", free: 0, block: 512, samples: 0 },
            { tag: "64 GiB", free: 134217728, block: 512, samples: 45812984148 }
        ]
    }
    function test_newFileDefaultLength(data) {
        streamcask.setDisk(134217728, data.free, data.block)
        var dialog = openFrom("newButton", "newFileDialog")
        compare(dialog.title, "New file:")
        compare(dialog.maxSamples, data.samples)
        compare(dialog.samples, data.samples)
        verify(child("samplesField", child("newFileLength")).acceptableInput)
        verify(child("newFileName").activeFocus)
        dialog.close()
    }

    function test_newFileOkNeedsANameAndAValidLength() {
        streamcask.setDisk(1000, 100, 512)
        var dialog = openFrom("newButton", "newFileDialog")
        var okButton = ok(dialog)
        verify(!okButton.enabled)
        typeText(child("newFileName"), "take1")
        verify(okButton.enabled)
        // More than the disk holds.
        typeText(child("samplesField", child("newFileLength")), "1")
        verify(!okButton.enabled)
        typeText(child("samplesField", child("newFileLength")), "0.0001")
        verify(okButton.enabled)
        mouseClick(okButton)
        compare(streamcask.calls, [{ method: "createFile", args: [20000, "take1"] }])
        verify(!dialog.visible)
    }

    function test_newFileReset() {
        streamcask.setDisk(1000, 100, 512)
        var dialog = openFrom("newButton", "newFileDialog")
        typeText(child("newFileName"), "x")
        typeText(child("samplesField", child("newFileLength")), "0.0001")
        mouseClick(findChild(dialog.footer, "newFileReset"))
        compare(dialog.name, "")
        compare(dialog.samples, 33792)
        verify(dialog.visible)
        mouseClick(findChild(dialog.footer, "newFileCancel"))
        compare(streamcask.calls, [])
        // Opened again: fresh.
        dialog = openFrom("newButton", "newFileDialog")
        compare(dialog.name, "")
    }

    // A click outside keeps the dialog and what was typed; Return is Ok only
    // while Ok is enabled; the buttons read Ok, Reset, Cancel.
    function test_newFileDialogOutsideClickReturnAndOrder() {
        streamcask.setDisk(1000, 100, 512)
        var dialog = openFrom("newButton", "newFileDialog")
        var xs = function () {
            return ["newFileOk", "newFileReset", "newFileCancel"].map(function (n) {
                return findChild(dialog.footer, n).mapToItem(null, 0, 0).x
            })
        }
        tryVerify(function () { var x = xs(); return x[0] < x[1] && x[1] < x[2] }, 5000, "Ok, Reset, Cancel: " + xs())
        typeText(child("newFileName"), "take2")
        mouseClick(page, 5, 5) // outside the dialog
        verify(dialog.visible)
        compare(dialog.name, "take2")
        typeText(child("samplesField", child("newFileLength")), "1") // more than the disk holds
        verify(!ok(dialog).enabled)
        child("newFileName").forceActiveFocus()
        keyClick(Qt.Key_Return)
        verify(dialog.visible)
        compare(streamcask.calls, [])
        typeInto(child("samplesField", child("newFileLength")), "0.0001") // ends with Return
        tryCompare(dialog, "visible", false)
        compare(streamcask.calls, [{ method: "createFile", args: [20000, "take2"] }])
    }

    // A name the instrument has already is asked about, naming the ids:
    // Cancel goes back to the dialog with what was typed, "Make a second
    // one" creates it.
    function test_newFileAsksWhenTheNameIsTaken() {
        streamcask.setDisk(1000, 100, 512)
        streamcask.fileListModel.append({ name: "take" })
        streamcask.fileListModel.append({ name: "take" })
        streamcask.fileListModel.append({ name: "other" })
        var dialog = openFrom("newButton", "newFileDialog")
        typeText(child("newFileName"), "take")
        typeText(child("samplesField", child("newFileLength")), "0.0001")
        mouseClick(ok(dialog))
        var question = dialog.nameTaken
        tryCompare(question, "opened", true)
        compare(streamcask.calls, [])
        compare(findChild(question.contentItem, "nameTakenText").text,
                "Files named \"take\" are on the instrument already (ids #" + fdText(0) + ", #" + fdText(1)
                + "). Make a second file of that name? The command line then tells them apart only by their ids (#ID).")
        mouseClick(question.standardButton(Dialog.Cancel))
        tryCompare(dialog, "opened", true)
        compare(dialog.name, "take")
        compare(dialog.samples, 20000)
        compare(streamcask.calls, [])
        typeText(child("newFileName"), "other")
        mouseClick(ok(dialog))
        tryCompare(question, "opened", true)
        compare(findChild(question.contentItem, "nameTakenText").text.indexOf(
                    "A file named \"other\" is on the instrument already (id #" + fdText(2) + ")."), 0)
        mouseClick(question.standardButton(Dialog.Yes))
        tryCompare(question, "visible", false)
        verify(!dialog.visible)
        compare(streamcask.calls, [{ method: "createFile", args: [20000, "other"] }])
        // A new name asks nothing.
        streamcask.clearCalls()
        dialog = openFrom("newButton", "newFileDialog")
        typeText(child("newFileName"), "fresh")
        typeText(child("samplesField", child("newFileLength")), "0.0001")
        mouseClick(ok(dialog))
        verify(!question.visible)
        compare(streamcask.calls, [{ method: "createFile", args: [20000, "fresh"] }])
    }

    function test_uploadAsksWhenTheNameIsTaken() {
        streamcask.fileListModel.append({ name: "wave" })
        var dialog = openFrom("uploadButton", "uploadDialog")
        dismissChooser(dialog)
        child("uploadName").text = "wave"
        dialog.fileUrl = "file:///tmp/wave.bin"
        mouseClick(ok(dialog))
        var question = dialog.nameTaken
        tryCompare(question, "opened", true)
        compare(streamcask.calls, [])
        mouseClick(question.standardButton(Dialog.Cancel))
        tryCompare(dialog, "opened", true)
        compare(dialog.name, "wave")
        compare(streamcask.url2path(dialog.fileUrl), "/tmp/wave.bin")
        verify(!dialog.chooser.visible) // not asked for the file again
        mouseClick(ok(dialog))
        tryCompare(question, "opened", true)
        mouseClick(question.standardButton(Dialog.Yes))
        tryCompare(question, "visible", false)
        compare(streamcask.calls.length, 1)
        compare(streamcask.calls[0].method, "uploadFile")
        compare(streamcask.calls[0].args[1], "wave")
    }

    // Ok disabled says why; a length of 0 is refused.
    function test_newFileSaysWhyOkIsDisabled() {
        streamcask.setDisk(1000, 100, 512)
        var dialog = openFrom("newButton", "newFileDialog")
        var why = child("newFileWhy")
        compare(why.text, "Give the recording a name.")
        verify(why.visible)
        typeText(child("newFileName"), "take3")
        verify(!why.visible)
        verify(ok(dialog).enabled)
        typeText(child("samplesField", child("newFileLength")), "0")
        compare(why.text, "A recording needs a length above 0.")
        verify(!ok(dialog).enabled)
        typeText(child("samplesField", child("newFileLength")), "1")
        compare(why.text, "The length must be from 0 to 0.000168 seconds (what the free disk space holds).")
        verify(!ok(dialog).enabled)
        dialog.close()
        streamcask.setDisk(1000, 0, 512)
        dialog = openFrom("newButton", "newFileDialog")
        compare(child("newFileWhy").text, "The disk has no room for a recording.")
        dialog.close()
    }

    function test_downloadAddsTheDefaultSuffix_data() {
        return [
            { tag: "none typed", url: "file:///home/u/take1", want: "file:///home/u/take1.bin" },
            { tag: "bin typed", url: "file:///home/u/take1.bin", want: "file:///home/u/take1.bin" },
            { tag: "another", url: "file:///home/u/take1.f32", want: "file:///home/u/take1.f32" },
            { tag: "dot in the folder", url: "file:///home/u.v/take1", want: "file:///home/u.v/take1.bin" },
        ]
    }
    function test_downloadAddsTheDefaultSuffix(data) {
        compare(child("downloadDialog").withSuffix(data.url), data.want)
    }

    function test_upload_data() {
        return [
            { tag: "12 bit", index: 0, format: FileFormat.REAL_12 },
            { tag: "16 bit", index: 1, format: FileFormat.REAL_16 },
            { tag: "complex 16 bit", index: 2, format: FileFormat.CPLX_16 }
        ]
    }
    function test_upload(data) {
        var dialog = openFrom("uploadButton", "uploadDialog")
        compare(dialog.title, "Upload file:")
        dismissChooser(dialog)
        compare(dialog.chooser.title, "Choose source")
        compare(dialog.chooser.nameFilters, ["Binary file (*.bin)"])
        verify(dialog.chooser.selectExisting)
        var okButton = ok(dialog)
        verify(!okButton.enabled)
        child("uploadFormat").currentIndex = data.index
        child("uploadName").text = "wave"
        verify(!okButton.enabled) // no file yet
        dialog.fileUrl = "file:///tmp/wave%20form.bin"
        compare(child("uploadPath").text, "/tmp/wave form.bin")
        verify(okButton.enabled)
        mouseClick(okButton)
        compare(streamcask.calls.length, 1)
        compare(streamcask.calls[0].method, "uploadFile")
        compare(streamcask.url2path(streamcask.calls[0].args[0]), "/tmp/wave form.bin")
        compare(streamcask.calls[0].args[1], "wave")
        compare(streamcask.calls[0].args[2], data.format)
    }

    function test_downloadOfARecording_data() {
        return [
            { tag: "volts", index: 0, format: OutputFormat.SCALED },
            { tag: "raw", index: 1, format: OutputFormat.RAW }
        ]
    }
    function test_downloadOfARecording(data) {
        addAndSelect("recorded")
        var dialog = openFrom("downloadButton", "downloadDialog")
        compare(dialog.title, "Download file:")
        dismissChooser(dialog)
        compare(dialog.chooser.title, "Choose destination")
        verify(!dialog.chooser.selectExisting)
        var format = child("downloadFormat")
        verify(format.visible)
        compare(format.model, ["Volts (float32)", "Raw (int12, packed)"])
        compare(dialog.format, OutputFormat.SCALED)
        format.currentIndex = data.index
        compare(dialog.range.start, 0)
        compare(dialog.range.end, 1000000)
        var okButton = ok(dialog)
        verify(!okButton.enabled) // no destination
        dialog.fileUrl = "file:///tmp/out.bin"
        verify(okButton.enabled)
        dialog.range.setRange(500, 500)
        verify(!okButton.enabled) // empty range
        dialog.range.setRange(500, 90000)
        mouseClick(okButton)
        compare(streamcask.calls, [{ method: "downloadFileAsync",
                                     args: [fdText(0), "file:///tmp/out.bin", 1000000, 500, 90000, data.format] }])
    }

    // Other files are always downloaded as stored, in seconds of the file's rate.
    function test_downloadOfAnUploadedFile() {
        addAndSelect({ name: "slow", format: FileFormat.REAL_16, nsamples: 3000, blocks: 12, sample_rate: 1000 })
        var dialog = openFrom("downloadButton", "downloadDialog")
        dismissChooser(dialog)
        verify(!child("downloadFormat").visible)
        compare(dialog.format, OutputFormat.RAW)
        compare(dialog.range.endBox.text, "3.000000")
        dialog.fileUrl = "file:///tmp/out.bin"
        mouseClick(ok(dialog))
        compare(streamcask.calls[0].args[5], OutputFormat.RAW)
        compare(streamcask.calls[0].args[4], 3000)
    }
}
