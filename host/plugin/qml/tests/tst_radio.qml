import QtQuick 2.15
import QtTest 1.2

// Radio Controls: the port switch, the attenuation and its automatic gain
// across a recording, the transmit power fields.
PageCase {
    name: "Radio"

    function agcCalls() {
        return streamcask.calls.filter(function (c) { return c.method === "agc" })
                               .map(function (c) { return c.args[0] })
    }

    function test_portSwitchFollowsAndSetsMonitorIn() {
        var port = child("portSwitch")
        // Switched on from the start; the controller learns it at once.
        verify(port.checked)
        verify(streamcask.monitorIn)
        compare(port.text, "Monitor In")
        mouseClick(port)
        verify(!streamcask.monitorIn)
        compare(port.text, "Tx / Rx")
        streamcask.monitorIn = true
        verify(port.checked)
    }

    function test_automaticGainClicks() {
        var box = child("agcBox")
        compare(box.checkState, Qt.Unchecked)
        mouseClick(box)
        compare(box.checkState, Qt.Checked)
        mouseClick(box)
        compare(box.checkState, Qt.Unchecked)
        compare(agcCalls(), [true, false])
    }

    function test_automaticGainCannotBeCheckedWhileRecording() {
        var box = child("agcBox")
        streamcask.recordActive = true
        mouseClick(box)
        compare(box.checkState, Qt.Unchecked)
        compare(agcCalls(), [])
        streamcask.recordActive = false
        mouseClick(box)
        compare(box.checkState, Qt.Checked)
    }

    // Checked when a recording starts: partially checked (gain held) for
    // its length, checked again after it.
    function test_automaticGainPausesForARecording() {
        var box = child("agcBox")
        mouseClick(box)
        streamcask.clearCalls()
        streamcask.recordActive = true
        compare(box.checkState, Qt.PartiallyChecked)
        compare(agcCalls(), [false])
        streamcask.recordActive = false
        compare(box.checkState, Qt.Checked)
        compare(agcCalls(), [false, true])
    }

    // Partially checked and clicked during the recording: off, and it stays
    // off after the recording.
    function test_clickDuringARecordingTurnsItOff() {
        var box = child("agcBox")
        mouseClick(box)
        streamcask.recordActive = true
        streamcask.clearCalls()
        mouseClick(box)
        compare(box.checkState, Qt.Unchecked)
        streamcask.recordActive = false
        compare(box.checkState, Qt.Unchecked)
        compare(agcCalls(), [false])
    }

    function test_attenuationIsReadOnlyUnderAutomaticGainOrRecording_data() {
        return [
            { tag: "manual", agc: false, recording: false, locked: false },
            { tag: "automatic gain", agc: true, recording: false, locked: true },
            { tag: "recording", agc: false, recording: true, locked: true },
            { tag: "automatic gain paused by a recording", agc: true, recording: true, locked: true }
        ]
    }
    function test_attenuationIsReadOnlyUnderAutomaticGainOrRecording(data) {
        if (data.agc)
            mouseClick(child("agcBox"))
        streamcask.recordActive = data.recording
        compare(child("attenField").readOnly, data.locked)
        compare(child("attenSlider").enabled, !data.locked)
    }

    function test_attenuationInHalfDecibels() {
        var field = child("attenField")
        compare(field.text, "0.0")
        streamcask.rxAtten = 21
        compare(field.text, "10.5")
        typeInto(field, "31.5")
        compare(streamcask.rxAtten, 63)
        compare(child("attenSlider").value, 63)
        typeInto(field, "32")
        verify(!field.acceptableInput)
        compare(streamcask.rxAtten, 63)
        // A gain step reported by the instrument moves both.
        streamcask.rxAtten = 8
        compare(child("attenSlider").value, 8)
        compare(field.text, "4.0")
    }

    function test_transmitPower() {
        var field = child("txField")
        compare(field.text, "-20.00")
        typeInto(field, "-33.25")
        compare(streamcask.txPower, -33.25)
        compare(child("txSlider").value, -33.25)
        typeInto(field, "6")
        verify(!field.acceptableInput)
        compare(streamcask.txPower, -33.25)
        streamcask.playActive = true
        verify(field.readOnly)
    }

    // Leaving a field without typing writes nothing back.
    function test_focusAloneChangesNothing() {
        streamcask.txPower = -12.345
        var field = child("txField")
        compare(field.text, "-12.35")
        field.forceActiveFocus()
        child("attenField").forceActiveFocus()
        compare(streamcask.txPower, -12.345)
    }

    function test_relativePowerForRecordings() {
        verify(!child("txRelativeField").visible)
        addAndSelect("recorded") // Monitor In, 6.5 dB: full scale 6.5 dBm here
        compare(page.rxOffset, 6.5)
        var field = child("txRelativeField")
        verify(field.visible)
        compare(field.text, "-26.50")
        typeInto(field, "-10")
        compare(streamcask.txPower, -3.5)
        typeInto(field, "-1") // -1 + 6.5 > 5 dBm
        verify(!field.acceptableInput)
        compare(streamcask.txPower, -3.5)
        mouseClick(child("rxToTxButton"))
        compare(streamcask.txPower, 5) // 6.5 dBm asked, limited to the transmitter's range
    }

    function test_digitalGainIsAdvanced() {
        var field = child("digGainField")
        verify(!field.visible)
        mouseClick(child("advancedBox"))
        verify(field.visible)
        typeInto(field, "12.5")
        compare(streamcask.digGain, 12.5)
        mouseClick(child("zeroGainButton"))
        compare(streamcask.digGain, 0)
        streamcask.playActive = true
        verify(field.readOnly)
    }
}
