import QtQuick 2.15
import QtTest 1.2
import ZELQML 1.0

TestCase {
    name: "Style"

    function test_metrics() {
        compare(Style.headerFontSize, 15)
        compare(Style.rowFontSize, 12)
        compare(Style.smallFontSize, 10)
        compare(Style.headerHeight, 36)
        compare(Style.rowHeight, Math.round(2 * Style.rowFontMetrics.height))
        compare(Style.rowMargin, Math.ceil(Style.rowFontMetrics.maximumCharacterWidth))
        verify(Style.rowHeight > 2 * Style.rowFontSize)
    }

    function test_colours_data() {
        return [
            { tag: "dark", colour: Style.dark, expected: "#2a323f" },
            { tag: "light", colour: Style.light, expected: "#ffffff" },
            { tag: "highlight", colour: Style.highlight, expected: "#00afe6" },
            { tag: "bglight", colour: Style.bglight, expected: "#f2f3fa" },
            { tag: "bgdark", colour: Style.bgdark, expected: "#e2e5f4" },
            { tag: "gradientStart", colour: Style.gradientStart, expected: "#2468b0" },
            { tag: "gradientStop", colour: Style.gradientStop, expected: "#00afe6" },
        ]
    }
    function test_colours(data) {
        compare(String(data.colour), data.expected)
    }

    function test_icons_data() {
        return [
            { tag: "spinner", name: "spinner", code: 0xf110 },
            { tag: "usb", name: "usb", code: 0xf287 },
            { tag: "sitemap", name: "sitemap", code: 0xf0e8 },
            { tag: "caret-down", name: "caret_down", code: 0xf0d7 },
            { tag: "caret-right", name: "caret_right", code: 0xf0da },
            { tag: "leading digit", name: "_500px", code: 0xf26e },
            { tag: "reserved word", name: "try_", code: 0xf195 },
            { tag: "global function", name: "print_", code: 0xf02f },
            { tag: "QML keyword that may stay", name: "signal", code: 0xf012 },
        ]
    }
    function test_icons(data) {
        var icon = Style.icons[data.name]
        compare(icon.length, 1)
        compare(icon.charCodeAt(0), data.code)
    }

    // One property per icon of the pinned 4.6.3 list, each one character
    // of the font's private-use range.
    function test_everyIconOfTheFont() {
        var count = 0
        for (var key in Style.icons) {
            var value = Style.icons[key]
            if (typeof value === "string" && value.length === 1 && value.charCodeAt(0) >= 0xf000)
                ++count
        }
        compare(count, 730)
    }

    function test_iconFont() {
        compare(Style.icons.status, FontLoader.Ready)
        compare(Style.iconFont, "FontAwesome")
    }

    function test_applicationFonts_data() {
        return [
            { tag: "Font Awesome 5 Free" },
            { tag: "Roboto" },
            { tag: "Roboto Mono" },
        ]
    }
    function test_applicationFonts(data) {
        verify(Qt.fontFamilies().indexOf(data.tag) >= 0, data.tag + " is not loaded")
    }

    Image { id: svg }
    function test_iconSet_data() {
        return [
            { tag: "file" }, { tag: "upload" }, { tag: "trash-alt" }, { tag: "play" }, { tag: "spinner" },
        ]
    }
    function test_iconSet(data) {
        svg.source = "qrc:/icons/" + data.tag + ".svg"
        compare(svg.status, Image.Ready)
        verify(svg.sourceSize.width > 0)
    }

    // Importing the module is enough for numbers to have toSI (this file
    // never names ZELFuncs).
    function test_numbersHaveToSI() {
        compare((1234567).toSI(), "1.235M")
    }

    function test_windowIcon() {
        svg.source = "qrc:/ZelLoader/zel.png"
        compare(svg.status, Image.Ready)
        compare(svg.sourceSize.width, 256)
    }
}
