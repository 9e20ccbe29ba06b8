import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.2
import ZELQML 1.0

TestCase {
    id: test
    name: "Widgets"
    width: 400
    height: 300
    visible: true
    when: windowShown

    Component { id: menuHeader; MenuHeader { text: "Tessiv"; icon: Style.icons.usb } }
    Component { id: expandable; ExpandableMenuItem { text: "More"; Rectangle { width: 10; height: 50 } } }
    Component { id: button; ZELButton { text: "Run" } }
    Component { id: checkBox; ZELCheckBox { text: "DHCP"; width: 200 } }
    Component { id: zelSwitch; ZELSwitch { text: "Loop" } }
    Component { id: tabButton; ZELTabButton { text: "Apps"; width: 100 } }
    Component { id: dialog; ZELDialog { width: 100; height: 80 } }
    Component { id: gradient; ZELGradient { width: 200; height: 20 } }
    Component {
        id: row
        Column {
            width: 300
            MenuItemRow { objectName: "right"; text: "IP:"; Rectangle { objectName: "child"; implicitWidth: 40; implicitHeight: 10 } }
            MenuItemRow { objectName: "left"; text: "IP:"; rightJustifyContent: false; Rectangle { objectName: "child"; implicitWidth: 40; implicitHeight: 10 } }
        }
    }

    function test_menuHeader() {
        var h = createTemporaryObject(menuHeader, test)
        compare(h.width, test.width)
        compare(h.height, Style.headerHeight)
        var icon = findChild(h, "icon")
        compare(icon.font.family, Style.iconFont)
        compare(icon.width, 2 * Style.headerFontSize)
        verify(icon.font.bold)
        compare(String(icon.color), "#ffffff")
        compare(findChild(h, "text").font.pixelSize, Style.headerFontSize)
        compare(String(findChild(h, "text").color), "#ffffff")
        var bg = findChild(h, "background")
        compare(String(bg.color), String(Style.dark))
        compare(bg.height, h.height - 1)
    }

    function test_menuItemRow() {
        var column = createTemporaryObject(row, test)
        var right = findChild(column, "right")
        compare(right.height, Style.rowHeight)
        compare(findChild(right, "label").font.pixelSize, Style.rowFontSize)
        var child = findChild(right, "child")
        tryCompare(child, "x", right.width - child.width)
        var left = findChild(column, "left")
        var leftChild = findChild(left, "child")
        verify(leftChild.x < left.width / 2)
    }

    function test_expandableMenuItem() {
        var item = createTemporaryObject(expandable, test)
        var header = findChild(item, "header")
        compare(item.expanded, false)
        compare(item.height, Style.headerHeight)
        compare(findChild(header, "icon").text, Style.icons.caret_right)
        mouseClick(header)
        compare(item.expanded, true)
        compare(findChild(header, "icon").text, Style.icons.caret_down)
        tryCompare(item, "height", Style.headerHeight + 50)
        mouseClick(header)
        tryCompare(item, "height", Style.headerHeight)
    }

    function test_buttonColours_data() {
        return [
            { tag: "enabled", enabled: true, checked: false, colour: Style.gradientStart },
            { tag: "disabled", enabled: false, checked: false, colour: Style.bgdark },
            { tag: "checked", enabled: true, checked: true, colour: Style.highlight },
        ]
    }
    function test_buttonColours(data) {
        var b = createTemporaryObject(button, test, { enabled: data.enabled, checkable: true, checked: data.checked })
        compare(String(b.background.color), String(data.colour))
        compare(b.background.radius, 25)
        compare(String(b.contentItem.color), "#ffffff")
        compare(b.font.pixelSize, Style.rowFontSize)
    }

    function test_checkBox() {
        var c = createTemporaryObject(checkBox, test)
        var box = c.indicator
        compare(box.width, Style.headerFontSize)
        compare(box.radius, box.width / 6)
        compare(box.x + box.width, c.width - c.rightPadding)
        var check = findChild(box, "check")
        verify(!check.visible)
        mouseClick(c)
        verify(c.checked)
        verify(check.visible)
        compare(String(box.border.color), "#ffffff")
        c.dark = true
        compare(String(box.border.color), String(Style.dark))
        compare(String(check.color), String(Style.dark))
        c.boxSize = 30
        compare(box.width, 30)
    }

    function test_switch() {
        var s = createTemporaryObject(zelSwitch, test)
        compare(s.indicator.height, Style.headerFontSize)
        compare(s.indicator.width, 2 * Style.headerFontSize)
        compare(s.indicator.radius, s.indicator.height / 2)
        mouseClick(s)
        verify(s.checked)
        compare(String(s.indicator.color), String(Style.highlight))
        s.size = 24
        compare(s.indicator.height, 24)
    }

    function test_tabButtonColours_data() {
        return [
            { tag: "plain", dark: false, checked: false, face: Style.dark, ink: Style.light },
            { tag: "checked", dark: false, checked: true, face: Style.light, ink: Style.dark },
            { tag: "dark, plain", dark: true, checked: false, face: Style.light, ink: Style.dark },
            { tag: "dark, checked", dark: true, checked: true, face: Style.dark, ink: Style.light },
        ]
    }
    function test_tabButtonColours(data) {
        var t = createTemporaryObject(tabButton, test, { dark: data.dark, checked: data.checked })
        compare(String(t.background.color), String(data.face))
        compare(String(t.contentItem.color), String(data.ink))
        compare(t.font.pixelSize, Style.headerFontSize)
    }

    function test_tabButtonHighlighted() {
        var t = createTemporaryObject(tabButton, test, { highlighted: true })
        compare(String(t.background.color), String(Style.light))
    }

    function test_dialogIsModalAndCentred() {
        var d = createTemporaryObject(dialog, test)
        verify(d.modal)
        d.open()
        tryCompare(d, "opened", true)
        compare(d.x, (test.width - d.width) / 2)
        compare(d.y, (test.height - d.height) / 2)
        d.close()
    }

    function test_gradient() {
        var g = createTemporaryObject(gradient, test)
        compare(g.end, Qt.point(200, 0))
        compare(g.gradient.stops.length, 2)
        compare(String(g.gradient.stops[0].color), String(Style.gradientStart))
        compare(String(g.gradient.stops[1].color), String(Style.gradientStop))
    }
}
