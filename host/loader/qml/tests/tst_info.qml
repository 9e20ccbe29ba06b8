import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.2
import ZelLoader 1.0

TestCase {
    id: test
    name: "Info"
    width: 600
    height: 450
    visible: true
    when: windowShown

    property var page
    property var tessiv
    readonly property var pageComponent: Qt.createComponent("qrc:/ZelLoader/Info.qml")

    function instrument(serial) {
        return tessivModel.append({
            serial: serial, friendlyName: "Bench", model: "Tessiv30",
            manufacturingString: "Orbelworks 2024", macAddress: "02:00:00:00:00:01",
            fpgaVersion: "3.1.4", fpgaDate: "24/5/2024", fpgaTime: "13:7:2",
            linux: "Linux version 5.15.0-xilinx-v2022.2 (oe-user@oe-host) (arm-xilinx-linux-gnueabi-gcc (GCC) 11.3.0, GNU ld (GNU Binutils) 2.38.20220708) #1 SMP PREEMPT Mon Oct 3 07:50:07 UTC 2022",
            fwVersion: "Tessiv30 1.2.3",
        })
    }

    function init() {
        tessivModel.clear()
        tessiv = instrument("00c0ffee")
        compare(pageComponent.status, Component.Ready, pageComponent.errorString())
        page = createTemporaryObject(pageComponent, test, { width: test.width, height: test.height, tessiv: tessiv })
    }

    function child(name) {
        var found = findChild(page, name)
        verify(found, name + " not found")
        return found
    }

    function test_asksOnceInOrder() {
        compare(tessiv.methods(), ["getManufacturingString", "getFeatures", "getMacAddress"])
    }

    function test_newInstrumentIsAsked() {
        var other = instrument("00000002")
        page.tessiv = other
        compare(other.methods(), ["getManufacturingString", "getFeatures", "getMacAddress"])
        compare(child("serial").text, "00000002")
    }

    function test_fields_data() {
        return [
            { tag: "friendly name", name: "friendlyNameField", property: "friendlyName", value: "Bench" },
            { tag: "serial", name: "serial", property: "serial", value: "00c0ffee" },
            { tag: "model", name: "model", property: "model", value: "Tessiv30" },
            { tag: "manufacturing", name: "manufacturingString", property: "manufacturingString", value: "Orbelworks 2024" },
            { tag: "mac", name: "macAddress", property: "macAddress", value: "02:00:00:00:00:01" },
            { tag: "fpga version", name: "fpgaVersion", property: "fpgaVersion", value: "3.1.4" },
            { tag: "fpga date", name: "fpgaDate", property: "fpgaDate", value: "24/5/2024" },
            { tag: "fpga time", name: "fpgaTime", property: "fpgaTime", value: "13:7:2" },
            { tag: "firmware", name: "fwVersion", property: "fwVersion", value: "Tessiv30 1.2.3" },
        ]
    }
    // Each field shows its property and follows its changes.
    function test_fields(data) {
        compare(child(data.name).text, data.value)
        tessiv.set(data.property, "changed")
        compare(child(data.name).text, "changed")
    }

    // One long value (a firmware text after an update) is cut with an
    // ellipsis in its own row; every other value stays whole and in sight.
    function test_aLongValueClipsNoOtherRow() {
        tessiv.set("fwVersion", "Tessiv30 firmware 2.1.0 built on a very long afternoon with many options enabled, "
                   + "then updated twice over the network and once more by USB")
        var rows = child("rows")
        var right = rows.mapToItem(page, rows.width, 0).x
        ;["serial", "model", "fpgaDate", "fpgaTime", "macAddress"].forEach(function (name) {
            var value = child(name)
            verify(value.contentWidth <= value.width + 1, name + " is cut")
            verify(value.mapToItem(page, value.width, 0).x <= right + 1, name + " is out of sight")
        })
        var fw = child("fwVersion")
        verify(fw.mapToItem(page, fw.width, 0).x <= right + 1)
        verify(fw.cut)
        verify(findChild(fw, "ellipsis").visible)
        compare(fw.ToolTip.text, fw.text)
        verify(!findChild(child("serial"), "ellipsis").visible)
    }

    // A long friendly name shows its beginning.
    function test_longFriendlyNameShowsItsBeginning() {
        tessiv.set("friendlyName", "The bench instrument by the window in the second lab on the left")
        var field = child("friendlyNameField")
        compare(field.cursorPosition, 0)
        tryVerify(function () { return field.width > 100 }, 5000, "the field widens for the name")
    }

    function test_readOnlyFields_data() {
        return [
            { tag: "serial", name: "serial", readOnly: true },
            { tag: "linux", name: "linux", readOnly: true },
            { tag: "mac", name: "macAddress", readOnly: true },
            { tag: "friendly name", name: "friendlyNameField", readOnly: false },
        ]
    }
    function test_readOnlyFields(data) {
        compare(child(data.name).readOnly, data.readOnly)
        verify(child(data.name).selectByMouse)
    }

    // A plain text input: it takes typing, and the instrument never hears of it.
    function test_fpgaVersionEditsGoNowhere() {
        var field = child("fpgaVersion")
        verify(!field.readOnly)
        tessiv.clearCalls()
        field.text = "9.9.9"
        compare(tessiv.methods(), [])
        compare(tessiv.fpgaVersion, "3.1.4")
    }

    function test_longLinuxLineShowsItsBeginning() {
        var linux = child("linux")
        verify(linux.contentWidth > linux.width, "the test line is not long enough")
        compare(linux.cursorPosition, 0)
        verify(linux.clip)
        compare(linux.horizontalAlignment, TextInput.AlignRight)
    }

    function test_setFriendlyName() {
        var field = child("friendlyNameField")
        field.text = "Rack 2"
        tessiv.clearCalls()
        mouseClick(child("setFriendlyNameButton"))
        compare(tessiv.methods(), ["setFriendlyName"])
        compare(tessiv.calls[0].args, ["Rack 2"])
    }

    function test_fileDialog() {
        var dialog = child("firmwareFileDialog")
        compare(dialog.title, "Please choose firmware")
        compare(dialog.folder, dialog.shortcuts.home)
    }

    function test_flashAskedFirst_data() {
        return [
            { tag: "yes flashes", button: Dialog.Yes, calls: ["updateFirmware"], flashing: true },
            { tag: "no does not", button: Dialog.No, calls: [], flashing: false },
        ]
    }
    function test_flashAskedFirst(data) {
        var confirm = child("confirmFlashDialog")
        page.confirmFlash("file:///home/user/new%20firmware/Tessiv30_1.3.zelfw")
        tryCompare(confirm, "opened", true)
        compare(confirm.width, 500)
        // The path, not the URL.
        compare(child("confirmFlashText").text,
                "Are you sure you want to flash /home/user/new firmware/Tessiv30_1.3.zelfw?")
        tessiv.clearCalls()
        mouseClick(confirm.standardButton(data.button))
        tryCompare(confirm, "visible", false)
        compare(tessiv.methods(), data.calls)
        if (data.flashing)
            compare(tessiv.calls[0].args[0], Qt.resolvedUrl("file:///home/user/new%20firmware/Tessiv30_1.3.zelfw"))
        compare(child("flashingDialog").visible, data.flashing)
    }

    // flashDone follows every attempt, a refused file included.
    function test_flashingDialogClosesOnFlashDone() {
        var flashing = child("flashingDialog")
        page.confirmFlash("file:///tmp/firmware.ZELFW")
        child("confirmFlashDialog").accept()
        tryCompare(flashing, "opened", true)
        compare(flashing.standardButtons, Dialog.NoButton)
        tessiv.emitFlashDone()
        tryCompare(flashing, "visible", false)
    }

    // Without its instrument no flashDone will come.
    function test_flashingDialogClosesWhenTheInstrumentVanishes() {
        var flashing = child("flashingDialog")
        page.confirmFlash("file:///tmp/firmware.zelfw")
        child("confirmFlashDialog").accept()
        tryCompare(flashing, "opened", true)
        tessivModel.remove(0)
        tryCompare(flashing, "visible", false)
        verify(!child("content").visible)
    }

    // In the loader's 800 x 450 window the page is about 450 x 384: the
    // rows scroll, the buttons stay in sight.
    function test_buttonsStayInSightInASmallWindow() {
        page.width = 450
        page.height = 384
        var button = child("updateFirmwareButton")
        tryVerify(function () { return button.mapToItem(page, 0, button.height).y <= page.height })
        verify(child("rows").contentHeight > child("rows").height)
        // The scroll bar stands beside the values, not over them.
        var value = child("serial")
        var bar = child("rows").ScrollBar.vertical
        verify(bar.visible)
        verify(value.mapToItem(page, value.width, 0).x <= bar.mapToItem(page, 0, 0).x)
    }

    function test_vanishedInstrumentHidesTheContent() {
        tessivModel.remove(0)
        compare(page.tessiv, null)
        verify(!child("content").visible)
    }
}
