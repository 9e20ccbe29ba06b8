import QtQuick 2.15
import QtTest 1.2

// SamplesBox: samples shown in each unit (rounded down), typed values back
// to whole samples, validation against maxSamples.
TestCase {
    id: test
    name: "SamplesBox"
    width: 400
    height: 100
    visible: true
    when: windowShown

    Item {
        id: focusSink
        focus: true
    }

    readonly property var boxComponent: Qt.createComponent("qrc:/StreamCask/SamplesBox.qml")
    readonly property int samplesUnit: 0
    readonly property int secondsUnit: 1
    readonly property int minutesUnit: 2
    readonly property int hoursUnit: 3

    function makeBox(props) {
        compare(boxComponent.status, Component.Ready, boxComponent.errorString())
        var box = createTemporaryObject(boxComponent, test, props)
        verify(box)
        return box
    }
    function field(box) {
        return findChild(box, "samplesField")
    }
    // Clicks into the field (from elsewhere: focus selects all), types, and
    // presses Return.
    function type(box, text) {
        var f = field(box)
        focusSink.forceActiveFocus()
        mouseClick(f)
        compare(f.selectedText, f.text) // all selected on focus
        for (var i = 0; i < text.length; ++i)
            keyClick(text[i])
        keyClick(Qt.Key_Return)
    }

    function test_defaults() {
        var box = makeBox({})
        compare(box.samples, 0)
        compare(box.maxSamples, 1)
        compare(box.sampleRate, 200000000)
        compare(box.unitIndex, secondsUnit)
        compare(box.text, "0.000000")
        verify(box.acceptableInput)
    }

    function test_shownInEachUnit_data() {
        return [
            { tag: "seconds", samples: 1000000, rate: 200000000, unit: secondsUnit, text: "0.005000" },
            { tag: "samples", samples: 1000000, rate: 200000000, unit: samplesUnit, text: "1000000" },
            { tag: "minutes", samples: 12e9, rate: 200000000, unit: minutesUnit, text: "1.000000" },
            { tag: "hours", samples: 1.08e12, rate: 200000000, unit: hoursUnit, text: "1.500000" },
            { tag: "rounded down", samples: 1999999, rate: 1000000, unit: secondsUnit, text: "1.999999" },
            { tag: "below the last decimal", samples: 199, rate: 200000000, unit: secondsUnit, text: "0.000000" },
            { tag: "another rate", samples: 3, rate: 1000, unit: secondsUnit, text: "0.003000" },
            { tag: "minutes at 1 kS/s", samples: 90000, rate: 1000, unit: minutesUnit, text: "1.500000" }
        ]
    }
    function test_shownInEachUnit(data) {
        var box = makeBox({ maxSamples: 1e15, sampleRate: data.rate, samples: data.samples })
        box.unitIndex = data.unit
        compare(box.text, data.text)
        verify(box.acceptableInput)
    }

    function test_typedValuesBecomeWholeSamples_data() {
        return [
            { tag: "seconds", unit: secondsUnit, typed: "0.0025", samples: 500000, text: "0.002500" },
            { tag: "samples", unit: samplesUnit, typed: "12345", samples: 12345, text: "12345" },
            { tag: "minutes", unit: minutesUnit, typed: "0.5", samples: 6e9, text: "0.500000" },
            { tag: "hours", unit: hoursUnit, typed: "0.000001", samples: 720000, text: "0.000001" },
            { tag: "nearest sample", unit: secondsUnit, typed: "0.000001", samples: 200, text: "0.000001" },
            // An exponent is taken as written (it was once dropped: "1e3" gave 13).
            { tag: "exponent", unit: samplesUnit, typed: "1e3", samples: 1000, text: "1000" },
            { tag: "exponent in seconds", unit: secondsUnit, typed: "2e-3", samples: 400000, text: "0.002000" }
        ]
    }
    function test_typedValuesBecomeWholeSamples(data) {
        var box = makeBox({ maxSamples: 1e15 })
        box.unitIndex = data.unit
        type(box, data.typed)
        compare(box.samples, data.samples)
        compare(box.text, data.text)
    }

    function test_roundsToTheNearestSample() {
        var box = makeBox({ maxSamples: 1000, sampleRate: 3 })
        type(box, "1.5")  // 4.5 samples
        compare(box.samples, 5)
        type(box, "0.1")  // 0.3 samples
        compare(box.samples, 0)
    }

    function test_valuesAboveTheMaximumAreRefused() {
        var box = makeBox({ maxSamples: 1000000, samples: 10 })
        type(box, "0.006") // 1.2 M samples
        verify(!box.acceptableInput)
        compare(String(field(box).color), "#ff0000")
        compare(box.samples, 10)
        type(box, "0.005")
        verify(box.acceptableInput)
        compare(box.samples, 1000000)
        verify(String(field(box).color) !== "#ff0000")
    }

    function test_onlyNumbersAreTaken() {
        var box = makeBox({ maxSamples: 1000, samples: 7 })
        box.unitIndex = samplesUnit
        type(box, "-3") // no sign
        compare(box.samples, 3)
        type(box, "x9")
        compare(box.samples, 9)
        type(box, "1.5") // no decimals for samples: the 5 is refused
        compare(box.samples, 1)
    }

    // The field keeps where the cursor was when it shows the new value.
    function test_cursorStaysWhereItWas() {
        var box = makeBox({ maxSamples: 1e12 })
        type(box, "0.25")
        compare(box.text, "0.250000")
        compare(field(box).cursorPosition, 4)
    }

    // A file's shown length stays as it is when the field only gets focus.
    function test_focusAloneKeepsTheValue() {
        var box = makeBox({ maxSamples: 1e12, samples: 1000001 })
        mouseClick(field(box))
        keyClick(Qt.Key_Return)
        compare(box.samples, 1000001)
    }
}
