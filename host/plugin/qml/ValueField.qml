import QtQuick 2.15
import QtQuick.Controls 2.15
import ZELQML 1.0

// A number field: shows `value` with `decimals` decimals, accepts numbers
// from minimum to maximum, and emits edited with the number the user typed when
// editing finishes. Leaving it unchanged emits nothing (the text is rounded,
// so writing it back would move the value).
TextField {
    id: field

    property real value: 0
    property int decimals: 2
    property real minimum: -1e9
    property real maximum: 1e9
    property bool typed: false

    signal edited(real newValue)

    function show() {
        text = Qt.binding(function () { return field.value.toFixed(field.decimals) })
    }

    implicitWidth: 6 * Style.rowFontSize
    selectByMouse: true
    text: value.toFixed(decimals)
    color: !acceptableInput ? "red" : readOnly ? "grey" : Style.dark
    validator: DoubleValidator {
        bottom: field.minimum
        top: field.maximum
        decimals: field.decimals
        notation: DoubleValidator.StandardNotation
        locale: "C"
    }
    onTextEdited: typed = true
    onEditingFinished: {
        if (typed) {
            typed = false
            edited(Number(text))
        }
        show()
    }
}
