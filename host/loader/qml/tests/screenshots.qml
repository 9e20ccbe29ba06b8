import QtQuick 2.15
import QtQuick.Window 2.15
import ZelLoader 1.0

// The scenes zelloader-qml-screenshots takes: each step sets up a scene on
// the fake loader objects, and the next tick (after transitions and
// highlights have settled) saves it.
Window {
    id: window
    width: 800
    height: 450
    visible: true
    title: "Orbelworks : Tessiv application loader"

    Loader {
        id: loader
        anchors.fill: parent
        source: "qrc:/ZelLoader/Main.qml"
    }
    readonly property Item main: loader.item

    // Depth-first through visual children and other owned objects.
    function find(object, name) {
        if (!object)
            return null
        if (object.objectName === name)
            return object
        var lists = [object.children, object.data, object.contentChildren]
        for (var l = 0; l < lists.length; ++l) {
            var list = lists[l]
            if (!list)
                continue
            for (var i = 0; i < list.length; ++i) {
                var found = find(list[i], name)
                if (found)
                    return found
            }
        }
        return null
    }
    function need(name) {
        var found = find(main, name)
        if (!found)
            throw new Error("screenshots: " + name + " not found")
        return found
    }
    function page() {
        return need("pageStack").currentItem
    }
    function select(row) {
        main.rowClicked(tessivModel.get(row).modelData)
    }

    readonly property var steps: [
        ["no-instrument", function () {}],
        ["two-instruments", function () {
            tessivModel.append({
                friendlyName: "Bench A", serial: "1a2b3c4d", connection: ZelEnums.USB,
                model: "Tessiv30", name: "Tessiv30 firmware 2.1.0", fwVersion: "Tessiv30 firmware 2.1.0",
                manufacturingString: "Orbelworks 2024-05 lot 17", macAddress: "02:00:1a:2b:3c:4d",
                fpgaVersion: "3.1.4", fpgaDate: "24/5/2024", fpgaTime: "13:7:2",
                linux: "Linux version 5.15.0-xilinx-v2022.2 (oe-user@oe-host) (arm-xilinx-linux-gnueabi-gcc (GCC) 11.3.0) #1 SMP PREEMPT",
                dhcp: false, hostname: "tessiv-bench-a",
                ip: [192, 168, 10, 20], subnet: [255, 255, 255, 0], gateway: [192, 168, 10, 1],
                currentIp: [192, 168, 10, 20], currentSubnet: [255, 255, 255, 0], currentGateway: [192, 168, 10, 1],
            })
            tessivModel.append({ friendlyName: "Rack 2", serial: "00c0ffee", connection: ZelEnums.Eth, model: "Tessiv30WB" })
            pluginModel.append("StreamCask", "1.0.0")
            pluginModel.append("Spectrum viewer", "0.3")
        }],
        ["apps", function () {
            select(0)
        }],
        ["apps-selected", function () {
            need("appList").currentIndex = 0
        }],
        ["hardware-reset", function () {
            need("resetDialog").open()
        }],
        ["network", function () {
            need("resetDialog").close()
            need("networkTab").checked = true
        }],
        ["network-dhcp", function () {
            find(page(), "dhcpCheckBox").checked = true
        }],
        ["info", function () {
            need("infoTab").checked = true
        }],
        ["firmware-confirmation", function () {
            page().confirmFlash("file:///home/user/firmware/Tessiv30_2.2.0.zelfw")
        }],
        ["flashing", function () {
            find(page(), "confirmFlashDialog").accept()
        }],
        ["error-dialog", function () {
            tessivModel.get(0).modelData.emitFlashDone()
            main.showError("Device open failed with: connection refused by 127.0.0.2:59361")
        }],
        ["instrument-vanished", function () {
            need("errorDialog").close()
            tessivModel.remove(0)
            commsThread.setSearching(false)
        }],
    ]
    property int step: -1

    Timer {
        interval: 800
        repeat: true
        running: loader.status === Loader.Ready
        onTriggered: {
            if (window.step >= 0)
                shooter.take(window.steps[window.step][0])
            window.step++
            if (window.step >= window.steps.length) {
                stop()
                shooter.done()
                return
            }
            window.steps[window.step][1]()
        }
    }
}
