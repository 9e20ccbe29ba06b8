import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.2
import ZelLoader 1.0
import ZELQML 1.0

TestCase {
    id: test
    name: "Main"
    width: 800
    height: 450
    visible: true
    when: windowShown

    property var main
    readonly property var mainComponent: Qt.createComponent("qrc:/ZelLoader/Main.qml")

    function init() {
        tessivModel.clear()
        pluginModel.clear()
        commsThread.setSearching(true)
        compare(mainComponent.status, Component.Ready, mainComponent.errorString())
        main = createTemporaryObject(mainComponent, test, { width: test.width, height: test.height })
    }

    function addTessiv(name, serial, connection) {
        return tessivModel.append({ friendlyName: name, serial: serial, connection: connection })
    }
    // The list view makes its rows when it next lays out.
    function row(i) {
        tryVerify(function () { return findChild(main, "tessivRow" + i) !== null }, 5000, "tessivRow" + i)
        return findChild(main, "tessivRow" + i)
    }
    function child(name) {
        var found = findChild(main, name)
        verify(found, name + " not found")
        return found
    }
    function tabs() {
        return [child("appsTab"), child("networkTab"), child("infoTab")]
    }
    function checkedTabs() {
        return tabs().filter(function (t) { return t.checked }).map(function (t) { return t.objectName })
    }
    function page() {
        return child("pageStack").currentItem
    }

    function test_headerText_data() {
        return [
            { tag: "none, searching", count: 0, searching: true, text: "No Tessiv found. Searching..." },
            { tag: "none, stopped", count: 0, searching: false, text: "No Tessiv found. Search stopped" },
            { tag: "one, searching", count: 1, searching: true, text: "1 found. Searching..." },
            { tag: "two, stopped", count: 2, searching: false, text: "2 found. Search stopped" },
        ]
    }
    function test_headerText(data) {
        for (var i = 0; i < data.count; ++i)
            addTessiv("T" + i, "0000000" + i, ZelEnums.Eth)
        commsThread.setSearching(data.searching)
        tryCompare(child("statusText"), "text", data.text)
        compare(child("spinner").visible, data.searching)
    }

    function test_headerFollowsTheList() {
        compare(child("statusText").text, "No Tessiv found. Searching...")
        addTessiv("A", "00000001", ZelEnums.USB)
        tryCompare(child("statusText"), "text", "1 found. Searching...")
        tessivModel.remove(0)
        tryCompare(child("statusText"), "text", "No Tessiv found. Searching...")
    }

    function test_spinnerIsTheIconFontsSpinner() {
        var spinner = child("spinner")
        compare(spinner.text, Style.icons.spinner)
        compare(spinner.font.family, Style.iconFont)
    }

    // The spinner turns in eighths of a turn, 8 a second, only while it
    // shows (each step is one frame of the window, nothing in between).
    function test_spinnerTurnsInSteps() {
        var spinner = child("spinner")
        var timer = child("spinnerTimer")
        commsThread.setSearching(true)
        compare(timer.running, true)
        compare(timer.interval, 125)
        var before = spinner.rotation
        timer.triggered()
        compare(spinner.rotation, (before + 45) % 360)
        for (var i = 0; i < 7; ++i)
            timer.triggered()
        compare(spinner.rotation, before)
        commsThread.setSearching(false)
        compare(timer.running, false)
        commsThread.setSearching(true)
    }

    function test_rows_data() {
        return [
            { tag: "USB", connection: ZelEnums.USB, icon: Style.icons.usb },
            { tag: "Ethernet", connection: ZelEnums.Eth, icon: Style.icons.sitemap },
        ]
    }
    function test_rows(data) {
        addTessiv("Bench", "00001a2b", data.connection)
        var r = row(0)
        compare(findChild(r, "text").text, "Bench (00001a2b)")
        compare(findChild(r, "icon").text, data.icon)
        compare(r.height, Style.headerHeight)
    }

    function test_noSelectionDisablesTheTabs() {
        addTessiv("A", "00000001", ZelEnums.USB)
        row(0)
        tabs().forEach(function (t) { verify(!t.enabled, t.objectName) })
        compare(child("pageStack").depth, 0)
        verify(!child("tessivHighlight").visible)
    }

    function test_selectingOpensApps() {
        addTessiv("A", "00000001", ZelEnums.USB)
        var b = addTessiv("B", "00000002", ZelEnums.Eth)
        mouseClick(row(1))
        tabs().forEach(function (t) { verify(t.enabled, t.objectName) })
        compare(checkedTabs(), ["appsTab"])
        compare(page().objectName, "appsPage")
        compare(page().tessiv, b)
        var highlight = child("tessivHighlight")
        verify(highlight.visible)
        tryCompare(highlight, "y", Style.headerHeight)
        compare(String(highlight.color), "#00afe6")
    }

    function test_clickingTheSelectedRowClears() {
        addTessiv("A", "00000001", ZelEnums.USB)
        mouseClick(row(0))
        child("networkTab").checked = true
        compare(page().objectName, "networkPage")
        mouseClick(row(0))
        compare(main.currentTessiv, null)
        compare(checkedTabs(), [])
        tabs().forEach(function (t) { verify(!t.enabled, t.objectName) })
        compare(child("pageStack").depth, 0)
        verify(!child("tessivHighlight").visible)
    }

    function test_selectingAnotherGoesBackToApps() {
        var a = addTessiv("A", "00000001", ZelEnums.USB)
        var b = addTessiv("B", "00000002", ZelEnums.Eth)
        mouseClick(row(0))
        mouseClick(child("infoTab"))
        compare(checkedTabs(), ["infoTab"])
        compare(page().tessiv, a)
        mouseClick(row(1))
        compare(checkedTabs(), ["appsTab"])
        tryCompare(child("pageStack"), "busy", false)
        compare(page().objectName, "appsPage")
        compare(page().tessiv, b)
        compare(child("pageStack").depth, 1)
    }

    function test_tabsReplaceThePage_data() {
        return [
            { tag: "Network", tab: "networkTab", page: "networkPage" },
            { tag: "Info", tab: "infoTab", page: "infoPage" },
            { tag: "Apps", tab: "appsTab", page: "appsPage" },
        ]
    }
    function test_tabsReplaceThePage(data) {
        var a = addTessiv("A", "00000001", ZelEnums.USB)
        mouseClick(row(0))
        mouseClick(child(data.tab === "appsTab" ? "infoTab" : data.tab))
        mouseClick(child(data.tab))
        compare(checkedTabs(), [data.tab])
        tryCompare(child("pageStack"), "busy", false)
        compare(child("pageStack").depth, 1)
        compare(page().objectName, data.page)
        compare(page().tessiv, a)
    }

    // The page stays; without its instrument it hides its content.
    function test_selectedInstrumentVanishes() {
        addTessiv("A", "00000001", ZelEnums.USB)
        mouseClick(row(0))
        mouseClick(child("networkTab"))
        tryCompare(child("pageStack"), "busy", false)
        var shown = page()
        tessivModel.remove(0)
        compare(main.currentTessiv, null)
        compare(page(), shown)
        compare(shown.tessiv, null)
        verify(!findChild(shown, "content").visible)
        tabs().forEach(function (t) { verify(!t.enabled, t.objectName) })
        compare(checkedTabs(), []) // none left looking checked
        verify(!child("tessivHighlight").visible)
    }

    function test_selectionFollowsItsRow() {
        addTessiv("A", "00000001", ZelEnums.USB)
        var b = addTessiv("B", "00000002", ZelEnums.Eth)
        mouseClick(row(1))
        tessivModel.remove(0)
        compare(main.currentTessiv, b)
        tryCompare(child("tessivHighlight"), "y", 0)
        compare(page().tessiv, b)
    }

    function test_showError() {
        var dialog = child("errorDialog")
        main.showError("Device open failed with: timeout")
        tryCompare(dialog, "opened", true)
        compare(dialog.title, "Error")
        compare(child("errorText").text, "Device open failed with: timeout")
        // The message is not hidden behind the button box.
        var text = child("errorText")
        verify(dialog.contentItem.height >= text.height, "content " + dialog.contentItem.height + " < text " + text.height)
        verify(text.height >= text.font.pixelSize)
        mouseClick(dialog.standardButton(Dialog.Ok))
        tryCompare(dialog, "visible", false)
    }

    function test_splitStartsAtFourTenths() {
        var left = child("leftPanel")
        compare(left.width, 0.4 * main.width)
        main.width = 1000
        compare(left.width, 400)
    }

    // After a drag the new ratio holds, whatever the window's width.
    function test_splitKeepsTheDraggedRatio() {
        var left = child("leftPanel")
        var split = child("split")
        var x = left.width
        mousePress(split, x, 200)
        mouseMove(split, x + 40, 200)
        mouseMove(split, x + 80, 200)
        mouseRelease(split, x + 80, 200)
        tryCompare(split, "resizing", false)
        verify(left.width > x + 20, "the handle did not move")
        compare(main.splitRatio, left.width / 800)
        main.width = 1200
        tryVerify(function () { return Math.abs(left.width - main.splitRatio * 1200) < 1 })
        verify(Math.abs(child("rightSide").width - (1 - main.splitRatio) * 1200) <= 2)
    }
}
