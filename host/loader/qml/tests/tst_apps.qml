import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.2
import ZelLoader 1.0

TestCase {
    id: test
    name: "Apps"
    width: 480
    height: 400
    visible: true
    when: windowShown

    property var page
    property var tessiv
    readonly property var pageComponent: Qt.createComponent("qrc:/ZelLoader/Apps.qml")

    function init() {
        tessivModel.clear()
        pluginModel.clear()
        app.clearCalls()
        pluginModel.append("StreamCask", "1.0.0")
        pluginModel.append("Spectrum", "0.3")
        tessiv = tessivModel.append({ friendlyName: "A", serial: "00000001" })
        compare(pageComponent.status, Component.Ready, pageComponent.errorString())
        page = createTemporaryObject(pageComponent, test, { width: test.width, height: test.height, tessiv: tessiv })
    }

    function child(name) {
        var found = findChild(page, name)
        verify(found, name + " not found")
        return found
    }
    function appRow(i) {
        tryVerify(function () { return findChild(page, "appRow" + i) !== null }, 5000, "appRow" + i)
        return findChild(page, "appRow" + i)
    }
    function plugin(i) {
        return pluginModel.get(i).modelData
    }

    function test_listsEveryPluginInOrder() {
        var list = child("appList")
        tryCompare(list, "count", 2)
        compare(findChild(appRow(0), "appName").text, " StreamCask")
        compare(findChild(appRow(1), "appName").text, " Spectrum")
        compare(list.model.get(1).version, "0.3")
        compare(list.model.get(1).plugin, plugin(1))
        compare(list.currentIndex, -1)
        verify(!child("runAppButton").enabled)
    }

    function test_clickSelectsAndClickAgainClears() {
        mouseClick(appRow(1))
        compare(child("appList").currentIndex, 1)
        verify(child("runAppButton").enabled)
        mouseClick(appRow(1))
        compare(child("appList").currentIndex, -1)
        verify(!child("runAppButton").enabled)
    }

    function test_runAppLoadsTheSelectedPlugin() {
        mouseClick(appRow(1))
        mouseClick(child("runAppButton"))
        compare(app.methods(), ["loadApp"])
        compare(app.calls[0].args[0], plugin(1))
        compare(app.calls[0].args[1], tessiv)
    }

    function test_doubleClickLoads() {
        mouseDoubleClickSequence(appRow(0))
        compare(app.methods(), ["loadApp"])
        compare(app.calls[0].args[0], plugin(0))
        compare(app.calls[0].args[1], tessiv)
    }

    function test_newInstrumentRebuildsTheList() {
        mouseClick(appRow(0))
        pluginModel.append("Third", "2")
        page.tessiv = tessivModel.append({ friendlyName: "B", serial: "00000002" })
        tryCompare(child("appList"), "count", 3)
        compare(child("appList").currentIndex, -1)
    }

    function test_hardwareReset_data() {
        return [
            { tag: "yes resets", button: Dialog.Yes, calls: ["hardwareReset"] },
            { tag: "no does not", button: Dialog.No, calls: [] },
        ]
    }
    function test_hardwareReset(data) {
        mouseClick(child("hardwareResetButton"))
        var dialog = child("resetDialog")
        tryCompare(dialog, "opened", true)
        compare(dialog.contentChildren[0].text, "Are you sure? The instrument restarts: whatever runs on it stops, and"
                + " it leaves the list until it has started again.")
        verify(!child("resetNote").visible)
        mouseClick(dialog.standardButton(data.button))
        tryCompare(dialog, "visible", false)
        compare(tessiv.methods(), data.calls)
        compare(child("resetNote").visible, data.calls.length > 0) // what happens next
    }

    function test_vanishedInstrumentHidesTheContent() {
        tessivModel.remove(0)
        compare(page.tessiv, null)
        verify(!child("content").visible)
    }
}
