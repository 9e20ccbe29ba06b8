import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.2
import ZelLoader 1.0
import ZELQML 1.0

TestCase {
    id: test
    name: "Network"
    width: 480
    height: 420
    visible: true
    when: windowShown

    property var page
    property var tessiv
    readonly property var pageComponent: Qt.createComponent("qrc:/ZelLoader/Network.qml")

    function instrument(serial) {
        return tessivModel.append({
            serial: serial, dhcp: false, hostname: "bench-" + serial,
            ip: [192, 168, 10, 20], subnet: [255, 255, 255, 0], gateway: [192, 168, 10, 1],
            currentIp: [169, 254, 0, 5], currentSubnet: [255, 255, 0, 0], currentGateway: [0, 0, 0, 0],
        })
    }

    function init() {
        tessivModel.clear()
        tessiv = instrument("00000001")
        compare(pageComponent.status, Component.Ready, pageComponent.errorString())
        page = createTemporaryObject(pageComponent, test, { width: test.width, height: test.height, tessiv: tessiv })
        // Clicks need the rows laid out (the check box sits at the right).
        tryVerify(function () { return findChild(page, "dhcpCheckBox").mapToItem(page, 0, 0).x > page.width / 2 })
    }

    function child(name) {
        var found = findChild(page, name)
        verify(found, name + " not found")
        return found
    }

    function test_readsTheSettingsOnceWhenShown() {
        compare(tessiv.methods(), ["getNetwork"])
        compare(child("ipInput").ip, [192, 168, 10, 20])
        compare(child("subnetInput").ip, [255, 255, 255, 0])
        compare(child("gatewayInput").ip, [192, 168, 10, 1])
        compare(child("hostnameField").text, "bench-00000001")
        verify(!child("dhcpCheckBox").checked)
    }

    function test_currentAddresses_data() {
        return [
            { tag: "ip", name: "currentIp", text: "169.254.0.5" },
            { tag: "subnet", name: "currentSubnet", text: "255.255.0.0" },
            { tag: "gateway", name: "currentGateway", text: "0.0.0.0" },
        ]
    }
    function test_currentAddresses(data) {
        compare(child(data.name).text, data.text)
    }

    function test_networkChangedUpdatesTheInputs() {
        tessiv.set("dhcp", true)
        tessiv.set("ip", [10, 1, 2, 3])
        tessiv.set("hostname", "renamed")
        verify(child("dhcpCheckBox").checked)
        compare(child("ipInput").ip, [10, 1, 2, 3])
        compare(child("hostnameField").text, "renamed")
    }

    function test_newInstrumentIsRead() {
        var other = instrument("00000002")
        page.tessiv = other
        compare(other.methods(), ["getNetwork"])
        compare(child("hostnameField").text, "bench-00000002")
    }

    function test_dhcpHidesTheAddressRows() {
        mouseClick(child("dhcpCheckBox"))
        verify(child("dhcpCheckBox").checked)
        verify(!child("ipRow").visible)
        verify(!child("subnetRow").visible)
        verify(!child("gatewayRow").visible)
        verify(child("hostnameRow").visible)
        // The rows left keep their height and close up.
        compare(child("hostnameRow").height, Style.rowHeight)
        tryCompare(child("hostnameRow"), "y", child("dhcpRow").y + Style.rowHeight + 5)
        mouseClick(child("dhcpCheckBox"))
        verify(child("ipRow").visible)
    }

    // The hidden inputs' values go out all the same.
    function test_setNetworkSendsEverything_data() {
        return [
            { tag: "static", dhcp: false },
            { tag: "dhcp, address rows hidden", dhcp: true },
        ]
    }
    function test_setNetworkSendsEverything(data) {
        child("subnetInput").setIp([255, 255, 0, 0])
        child("hostnameField").text = "lab"
        if (data.dhcp)
            mouseClick(child("dhcpCheckBox"))
        tessiv.clearCalls()
        mouseClick(child("setNetworkButton"))
        compare(tessiv.methods(), ["setNetwork"])
        compare(tessiv.calls[0].args, [data.dhcp, [192, 168, 10, 20], [255, 255, 0, 0], [192, 168, 10, 1], "lab"])
    }

    function test_refreshReadsAgain() {
        child("ipInput").setIp([1, 1, 1, 1])
        tessiv.clearCalls()
        mouseClick(child("refreshNetworkButton"))
        compare(tessiv.methods(), ["getNetwork"])
        compare(child("ipInput").ip, [192, 168, 10, 20])
    }

    function test_vanishedInstrumentHidesTheContent() {
        tessivModel.remove(0)
        compare(page.tessiv, null)
        verify(!child("content").visible)
        verify(!child("content").enabled)
    }
}
