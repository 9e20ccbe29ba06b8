import QtQuick 2.12
import QtQuick.Controls 2.12

// One number of an IPInput: 0 to 255, three digits wide. The keys that
// leave the field are IPInput's business; the field only asks.
TextField {
    id: field

    readonly property int value: text.length > 0 ? parseInt(text, 10) : 0

    signal nextRequested()
    signal previousRequested()
    // Tab and back-tab, which cycle through the four fields.
    signal tabRequested()
    signal backtabRequested()

    // Focus arrives from the field before (cursor at the start, the number
    // selected so typing replaces it) or from the field after (cursor at the end).
    function enterFromStart() {
        forceActiveFocus()
        selectAll()
    }
    function enterFromEnd() {
        forceActiveFocus()
        deselect()
        cursorPosition = length
    }

    maximumLength: 3
    // A typed digit that would take the number past 255 is refused (an
    // IntValidator would let 256 through as "intermediate").
    validator: RegExpValidator { regExp: /[01]?[0-9]?[0-9]|2[0-4][0-9]|25[0-5]/ }
    inputMethodHints: Qt.ImhDigitsOnly
    selectByMouse: true
    horizontalAlignment: TextInput.AlignHCenter
    font.family: Style.fontFamily
    font.pixelSize: Style.rowFontSize
    leftPadding: 4
    rightPadding: 4
    implicitWidth: digits.advanceWidth("000") + leftPadding + rightPadding + 2

    FontMetrics {
        id: digits
        font: field.font
    }

    Keys.onPressed: {
        switch (event.key) {
        case Qt.Key_Period:
        case Qt.Key_Space:
            event.accepted = true
            nextRequested()
            break
        case Qt.Key_Right:
            if (cursorPosition === length) {
                event.accepted = true
                nextRequested()
            }
            break
        case Qt.Key_Left:
            if (cursorPosition === 0) {
                event.accepted = true
                previousRequested()
            }
            break
        case Qt.Key_Tab:
            event.accepted = true
            if (event.modifiers & Qt.ShiftModifier)
                backtabRequested()
            else
                tabRequested()
            break
        case Qt.Key_Backtab:
            event.accepted = true
            backtabRequested()
            break
        case Qt.Key_Backspace:
            if (cursorPosition === 0 && selectedText.length === 0) {
                event.accepted = true
                previousRequested()
            }
            break
        }
    }
}
