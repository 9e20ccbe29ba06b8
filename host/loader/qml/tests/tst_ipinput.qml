import QtQuick 2.15
import QtTest 1.2
import ZELQML 1.0

TestCase {
    id: test
    name: "IPInput"
    width: 400
    height: 100
    visible: true
    when: windowShown

    Component {
        id: inputComponent
        IPInput {}
    }

    property var input
    property var fields

    function init() {
        input = createTemporaryObject(inputComponent, test)
        fields = [0, 1, 2, 3].map(function (i) { return findChild(input, "field" + i) })
        fields[0].forceActiveFocus()
    }

    function type(text) {
        for (var i = 0; i < text.length; ++i)
            keyClick(text[i])
    }

    function test_fieldAcceptsOnly0To255_data() {
        return [
            { tag: "255 fits", typed: "255", expected: "255" },
            { tag: "256 is refused at its last digit", typed: "256", expected: "25" },
            { tag: "999 keeps 99", typed: "999", expected: "99" },
            { tag: "letters are refused", typed: "a1b", expected: "1" },
            { tag: "sign is refused", typed: "-5", expected: "5" },
            { tag: "leading zeros, at most three digits", typed: "0012", expected: "001" },
        ]
    }
    function test_fieldAcceptsOnly0To255(data) {
        type(data.typed)
        compare(fields[0].text, data.expected)
    }

    function test_ipFollowsTheFields() {
        type("192.168.1.20")
        compare(input.ip, [192, 168, 1, 20])
        compare(input.ipStr, "192.168.1.20")
        compare(fields[3].activeFocus, true)
    }

    function test_setIp() {
        input.setIp([10, 0, 255, 7])
        compare(fields.map(function (f) { return f.text }), ["10", "0", "255", "7"])
        compare(input.ip, [10, 0, 255, 7])
        compare(input.ipStr, "10.0.255.7")
    }

    function test_emptyFieldCountsAsZero() {
        input.setIp([1, 2, 3, 4])
        fields[2].text = ""
        compare(input.ip, [1, 2, 0, 4])
    }

    function focused() {
        for (var i = 0; i < 4; ++i)
            if (fields[i].activeFocus)
                return i
        return -1
    }

    // Which key, pressed where in which field, moves the focus where.
    function test_keysMoveFocus_data() {
        return [
            { tag: "dot goes on", field: 1, text: "12", cursor: 1, key: Qt.Key_Period, to: 2 },
            { tag: "space goes on", field: 0, text: "12", cursor: 0, key: Qt.Key_Space, to: 1 },
            { tag: "right arrow at the end goes on", field: 2, text: "12", cursor: 2, key: Qt.Key_Right, to: 3 },
            { tag: "right arrow inside stays", field: 2, text: "12", cursor: 1, key: Qt.Key_Right, to: 2 },
            { tag: "right arrow at the end of the last stays", field: 3, text: "12", cursor: 2, key: Qt.Key_Right, to: 3 },
            { tag: "left arrow at the start goes back", field: 2, text: "12", cursor: 0, key: Qt.Key_Left, to: 1 },
            { tag: "left arrow inside stays", field: 2, text: "12", cursor: 1, key: Qt.Key_Left, to: 2 },
            { tag: "left arrow at the start of the first stays", field: 0, text: "12", cursor: 0, key: Qt.Key_Left, to: 0 },
            { tag: "backspace at the start goes back", field: 3, text: "12", cursor: 0, key: Qt.Key_Backspace, to: 2 },
            { tag: "backspace inside stays", field: 3, text: "12", cursor: 2, key: Qt.Key_Backspace, to: 3 },
            { tag: "tab goes on", field: 1, text: "", cursor: 0, key: Qt.Key_Tab, to: 2 },
            { tag: "tab from the last cycles to the first", field: 3, text: "", cursor: 0, key: Qt.Key_Tab, to: 0 },
            { tag: "back-tab goes back", field: 2, text: "", cursor: 0, key: Qt.Key_Backtab, to: 1 },
            { tag: "back-tab from the first cycles to the last", field: 0, text: "", cursor: 0, key: Qt.Key_Backtab, to: 3 },
        ]
    }
    function test_keysMoveFocus(data) {
        var field = fields[data.field]
        field.text = data.text
        field.forceActiveFocus()
        field.cursorPosition = data.cursor
        keyClick(data.key)
        compare(focused(), data.to)
    }

    function test_dotAndSpaceAreNotTyped() {
        type("1.")
        compare(fields[0].text, "1")
        type("2 ")
        compare(fields[1].text, "2")
    }

    function test_backspaceInsideDeletes() {
        fields[1].text = "123"
        fields[1].forceActiveFocus()
        fields[1].cursorPosition = 3
        keyClick(Qt.Key_Backspace)
        compare(fields[1].text, "12")
        compare(focused(), 1)
    }

    // Going on selects the next number, so typing replaces it; going back
    // puts the cursor at the end, so backspace goes on deleting.
    function test_enteringAField() {
        input.setIp([1, 22, 33, 4])
        fields[0].cursorPosition = 1
        keyClick(Qt.Key_Period)
        type("7")
        compare(fields[1].text, "7")
        fields[2].forceActiveFocus()
        fields[2].cursorPosition = 0
        keyClick(Qt.Key_Backspace)
        keyClick(Qt.Key_Backspace)
        compare(fields[1].text, "")
        compare(focused(), 1)
    }
}
