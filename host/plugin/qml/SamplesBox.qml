import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import ZELQML 1.0

// A number of samples, typed in the unit of the combo box: samples, or
// seconds, minutes or hours at sampleRate. The field shows `samples` in that
// unit, rounded down, and writes back the nearest whole sample when editing
// finishes with a value from 0 to maxSamples.
RowLayout {
    id: box

    property real samples: 0
    property real maxSamples: 1
    property real sampleRate: 200000000
    property alias text: field.text
    property alias acceptableInput: field.acceptableInput

    // Samples per unit and the decimals shown, by unit.
    readonly property var units: [
        { ratio: 1, decimals: 0 },
        { ratio: sampleRate, decimals: 6 },
        { ratio: 60 * sampleRate, decimals: 6 },
        { ratio: 3600 * sampleRate, decimals: 6 }
    ]
    readonly property var unit: units[Math.max(0, unitBox.currentIndex)]
    property alias unitIndex: unitBox.currentIndex
    readonly property string unitName: unitBox.currentText.toLowerCase()

    // Return or Enter in the field with a valid value, after it was taken.
    signal accepted()

    // samples in the current unit, as the field shows it.
    function format(value) {
        var scale = Math.pow(10, unit.decimals)
        return (Math.floor(value * scale / unit.ratio) / scale).toFixed(unit.decimals)
    }
    function show() {
        var cursor = field.cursorPosition
        field.text = format(samples)
        field.cursorPosition = Math.min(cursor, field.length)
    }

    spacing: 4
    onSamplesChanged: show()
    onUnitChanged: show()
    Component.onCompleted: show()

    TextField {
        id: field
        objectName: "samplesField"
        Layout.fillWidth: true
        Layout.preferredWidth: 8 * Style.rowFontSize
        selectByMouse: true
        font.family: Style.fontFamily
        font.pixelSize: Style.rowFontSize
        color: acceptableInput ? Style.dark : "red"
        validator: DoubleValidator {
            bottom: 0
            top: box.maxSamples / box.unit.ratio
            decimals: box.unit.decimals
            // "1e3" is 1000 (in standard notation the "e" was dropped: 13).
            notation: DoubleValidator.ScientificNotation
            locale: "C"
        }
        // Only typed text is taken: the field shows samples rounded down,
        // so taking it back unchanged would move the value.
        property bool typed: false
        onTextEdited: typed = true
        onActiveFocusChanged: if (activeFocus) selectAll()
        onAccepted: Qt.callLater(box.accepted)
        onEditingFinished: {
            if (!typed)
                return
            typed = false
            var value = Math.round(Number(text) * box.unit.ratio)
            if (value !== box.samples)
                box.samples = value
            else
                box.show()
        }
    }
    ComboBox {
        id: unitBox
        objectName: "unitBox"
        // Wide enough for the longest unit and the arrow.
        Layout.preferredWidth: Math.max.apply(null, model.map(function (u) { return unitMetrics.advanceWidth(u) }))
                               + 4 * Style.rowFontSize
        font.family: Style.fontFamily
        font.pixelSize: Style.rowFontSize
        model: [qsTr("Samples"), qsTr("Seconds"), qsTr("Minutes"), qsTr("Hours")]
        currentIndex: 1
        // The list in the box's own font (not the window's icon font).
        delegate: ItemDelegate {
            width: unitBox.width
            text: modelData
            font: unitBox.font
            highlighted: unitBox.highlightedIndex === index
        }
        FontMetrics {
            id: unitMetrics
            font: unitBox.font
        }
    }
}
