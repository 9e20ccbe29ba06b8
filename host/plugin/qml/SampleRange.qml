import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import ZELQML 1.0

// A range of samples [start, end) of a file: two sample boxes and a range
// slider whose handles follow them. Moving a handle rounds both handles to
// whole samples; a new maxSamples resets the range to all of it.
GridLayout {
    id: range

    property alias startLabel: startText.text
    property alias endLabel: endText.text
    property real maxSamples: 0
    property real sampleRate: 200000000
    readonly property alias start: startBox.samples
    readonly property alias end: endBox.samples
    property alias startBox: startBox
    property alias endBox: endBox
    property alias slider: slider

    function reset() {
        slider.to = maxSamples
        startBox.samples = 0
        endBox.samples = maxSamples
        slider.setValues(0, maxSamples)
    }
    function setRange(first, last) {
        startBox.samples = first
        endBox.samples = last
    }
    function handleMoved() {
        var first = Math.round(slider.first.value)
        var last = Math.round(slider.second.value)
        slider.setValues(first, last)
        setRange(first, last)
    }

    columns: 2
    columnSpacing: 10
    onMaxSamplesChanged: reset()
    Component.onCompleted: reset()

    Label {
        id: startText
        text: qsTr("Start:")
    }
    SamplesBox {
        id: startBox
        objectName: "startBox"
        Layout.fillWidth: true
        maxSamples: range.maxSamples
        sampleRate: range.sampleRate
        onSamplesChanged: if (slider.first.value !== samples) slider.first.value = samples
    }
    Label {
        id: endText
        text: qsTr("End:")
    }
    SamplesBox {
        id: endBox
        objectName: "endBox"
        Layout.fillWidth: true
        maxSamples: range.maxSamples
        sampleRate: range.sampleRate
        onSamplesChanged: if (slider.second.value !== samples) slider.second.value = samples
    }
    RangeSlider {
        id: slider
        objectName: "rangeSlider"
        Layout.columnSpan: 2
        Layout.fillWidth: true
        from: 0
        to: 0
        first.onMoved: range.handleMoved()
        second.onMoved: range.handleMoved()
    }
    // Why what needs a range cannot be used (the handles cannot show a
    // start past the end).
    Label {
        objectName: "rangeWhy"
        Layout.columnSpan: 2
        visible: range.maxSamples > 0 && range.start >= range.end
        color: "darkred"
        text: range.start > range.end ? qsTr("%1 is after %2: nothing to use.").arg(startText.text.replace(":", ""))
                                          .arg(endText.text.replace(":", ""))
                                      : qsTr("%1 equals %2: nothing to use.").arg(startText.text.replace(":", ""))
                                          .arg(endText.text.replace(":", ""))
    }
}
