import QtQuick 2.15
import QtTest 1.2
import StreamCaskInterfaceEnums 1.0

// File Information (basic and advanced rows, formats, lengths, renaming) and
// the status bar.
PageCase {
    id: test
    name: "Information"

    function text(name) {
        return child(name).text
    }

    function test_formatNames_data() {
        return [
            { tag: "12 bit", format: FileFormat.REAL_12, text: "12 bit Real" },
            { tag: "recording", format: FileFormat.REAL_12_RAW, text: "12 bit Real Recording" },
            { tag: "16 bit", format: FileFormat.REAL_16, text: "16 bit Real" },
            { tag: "complex", format: FileFormat.CPLX_16, text: "16 bit Complex" },
            { tag: "3", format: 3, text: "Unknown (BUG)" },
            { tag: "4", format: 4, text: "Unknown (BUG)" },
            { tag: "6", format: 6, text: "Unknown (BUG)" },
            { tag: "65535", format: 65535, text: "Unknown (BUG)" }
        ]
    }
    function test_formatNames(data) {
        addAndSelect({ name: "f", format: data.format, nsamples: 10 })
        compare(text("formatText"), data.text)
    }

    function test_lengths_data() {
        return [
            { tag: "empty", nsamples: 0, rate: 200000000, text: "0.00 s" },
            { tag: "milliseconds", nsamples: 1000000, rate: 200000000, text: "5.00 ms" },
            { tag: "seconds", nsamples: 2000000000, rate: 200000000, text: "10.0 s" },
            { tag: "minutes", nsamples: 24000000000, rate: 200000000, text: "2 min 0 s" },
            { tag: "minutes and seconds", nsamples: 44200000000, rate: 200000000, text: "3 min 41 s" },
            { tag: "just under an hour", nsamples: 719000000000, rate: 200000000, text: "59 min 55 s" },
            { tag: "hours", nsamples: 1440000000000, rate: 200000000, text: "2 h 0 min" },
            { tag: "hours and minutes", nsamples: 1500000000000, rate: 200000000, text: "2 h 5 min" },
            { tag: "no rate: 200 MS/s", nsamples: 1000000, rate: 0, text: "5.00 ms" },
            { tag: "another rate", nsamples: 1500, rate: 1000, text: "1.50 s" }
        ]
    }
    function test_lengths(data) {
        addAndSelect({ name: "f", format: FileFormat.REAL_16, nsamples: data.nsamples, sample_rate: data.rate })
        compare(text("lengthText"), data.text)
    }

    // A recording's gaps show when the instrument keeps a list for it.
    function test_gapsRow_data() {
        return [
            { tag: "not known", gaps: "", visible: false },
            { tag: "gap-free", gaps: "gap-free", visible: true },
            { tag: "lost", gaps: "2 gaps, 1000 samples", visible: true }
        ]
    }
    function test_gapsRow(data) {
        addAndSelect({ name: "r", format: FileFormat.REAL_12_RAW, nsamples: 10, gaps: data.gaps })
        compare(child("gapsText").visible, data.visible)
        if (data.visible)
            compare(text("gapsText"), data.gaps)
    }

    function test_basicRowsOfARecording() {
        addAndSelect("recorded")
        compare(text("sizeText"), "1.50 MB")
        compare(text("rfSettingsText"), "6.5 dB Monitor In")
        compare(text("rxPowerText"), "6.50 dBm")
        verify(child("rfSettingsText").visible)
        verify(child("rxPowerText").visible)
        ;["blocksText", "fragsText", "samplesText", "frequencyText", "sampleRateText", "rxFirText"].forEach(
            function (name) { verify(!child(name).visible, name) })
        streamcask.fileListModel.update(0, { monitor_in: 0, atten: 0 })
        compare(text("rfSettingsText"), "0 dB Tx / Rx")
        compare(text("rxPowerText"), "-20.00 dBm")
        streamcask.fileListModel.update(0, { blocks: 1 })
        compare(text("sizeText"), "512 B")
    }

    // A recording not yet recorded into: its room, not "0.00 s".
    function test_emptyRecordingSaysItsRoom() {
        addAndSelect("recording") // 2931 blocks of 512 bytes: 1000448 samples
        compare(text("lengthText"), "empty, room for 5.00 ms")
    }

    // "-> Tx" beyond the transmitter's range: the power is limited and the
    // page says so, until the power is set otherwise.
    function test_rxToTxSaysWhenLimited() {
        streamcask.fullScale = 20 // the recording's full scale: 26.5 dBm, above 5
        addAndSelect("recorded")
        verify(!child("txLimitedText").visible)
        mouseClick(child("rxToTxButton"))
        compare(streamcask.txPower, 5)
        verify(child("txLimitedText").visible)
        compare(text("txLimitedText"), "Tx dBm limited to the transmitter's range, -60 to 5 dBm (asked: 26.50)")
        typeInto(child("txField"), "-10")
        verify(!child("txLimitedText").visible)
        streamcask.digGain = 30 // asks 26.5 - 30 dBm: within the range
        mouseClick(child("rxToTxButton"))
        compare(streamcask.txPower, -3.5)
        verify(!child("txLimitedText").visible)
    }

    function test_advancedRows() {
        addAndSelect("recorded")
        mouseClick(child("advancedBox"))
        compare(text("blocksText"), "2931")
        compare(text("fragsText"), "2 / 1000")
        compare(text("samplesText"), "1000000")
        compare(text("frequencyText"), "2440000000")
        compare(text("sampleRateText"), "200000000")
        var fir = text("rxFirText").split(", ")
        compare(fir.length, 39)
        verify(Number(fir[19]) > 0)
    }

    // Uploaded files have no receive settings to show.
    function test_uploadedFileHidesRecordingRows() {
        addAndSelect("uploaded")
        mouseClick(child("advancedBox"))
        verify(!child("rfSettingsText").visible)
        verify(!child("rxPowerText").visible)
        verify(!child("rxFirText").visible)
        verify(!child("txRelativeField").visible)
    }

    function test_emptyRecordWhenNothingIsSelected() {
        compare(text("formatText"), "12 bit Real")
        compare(text("sizeText"), "0.00 B")
        compare(text("lengthText"), "0.00 s")
        compare(child("nameEdit").text, "")
        verify(!child("fileInformation").enabled)
    }

    function test_rename() {
        addAndSelect("uploaded")
        var button = child("renameButton")
        verify(!button.enabled)
        typeInto(child("nameEdit"), "better")
        verify(button.enabled)
        mouseClick(button)
        compare(streamcask.calls, [{ method: "renameFile", args: [fdText(0), "better"] }])
        // The controller refreshes the row; the name follows it.
        streamcask.fileListModel.update(0, { name: "better" })
        verify(!button.enabled)
    }

    // A record arriving later (the list asks for each row lazily) shows up.
    function test_recordArrivesAfterSelection() {
        addAndSelect({})
        compare(text("formatText"), "12 bit Real")
        streamcask.fileListModel.update(0, { name: "late", format: FileFormat.CPLX_16, nsamples: 262144 })
        compare(text("formatText"), "16 bit Complex")
        compare(child("nameEdit").text, "late")
        compare(child("playRange").end, 262144)
    }

    function test_diskAndRecordTime() {
        // 100 GB free: 333 s at 300 MB/s.
        streamcask.setDisk(400000000, 195312500, 512)
        compare(text("diskText"), "Total: 204.8GB, Free: 100.0GB")
        compare(text("recordTimeText"), "Record time: 5 min 33 s")
        streamcask.setDisk(400000000, 58593, 512)
        compare(text("recordTimeText"), "Record time: 100 ms")
        streamcask.setDisk(4000000000, 3000000000, 512)
        compare(text("recordTimeText"), "Record time: 1 h 25 min")
    }

    function test_statusBar_data() {
        return [
            { tag: "transfer", status: "transferStatus", active: "transferActive", progress: "transferProgress",
              idle: "No transfer active", cancel: "cancelTransfer" },
            { tag: "play", status: "playStatus", active: "playActive", progress: "playProgress",
              idle: "No playback active", cancel: "cancelPlay" },
            { tag: "record", status: "recordStatus", active: "recordActive", progress: "recordProgress",
              idle: "No record active", cancel: "cancelRecord" }
        ]
    }
    function test_statusBar(data) {
        var status = child(data.status)
        var idle = child("idleText", status)
        verify(idle.visible)
        compare(idle.text, data.idle)
        verify(!child("progressBar", status).visible)
        streamcask[data.active] = true
        streamcask[data.progress] = 0.4567
        verify(!idle.visible)
        tryCompare(child("progressBar", status), "value", 0.4567)
        tryCompare(child("percentText", status), "text", "45.7%")
        // A burst of reports reaches the bar within a tenth of a second.
        for (var p = 0.5; p < 0.9; p += 0.001)
            streamcask[data.progress] = p
        tryCompare(child("percentText", status), "text", "89.9%", 2000)
        mouseClick(child("cancelButton", status))
        compare(streamcask.methods(), [data.cancel])
        // Cancelling asks; the state follows the controller.
        verify(child("progressBar", status).visible)
    }
}
