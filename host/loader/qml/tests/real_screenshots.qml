import QtQuick 2.15
import ZelLoader 1.0
import ZelLoaderScreenshots 1.0

// The root item of zelloader-real-screenshots: the loader's own Main.qml,
// driven scene by scene against the instruments the real loader finds (the
// script starts two tessiv-emulators). Each scene waits for what it shows
// to have arrived, then the window's content item (dialogs included) is
// saved as OUTPUT_DIR/real-NAME.png. The program ends after the last scene
// (status 0) or at the first one that never becomes ready (status 1).
Item {
    id: root
    width: 800
    height: 450

    readonly property Item main: loader.item
    // A file name the loader refuses (the ending is compared case-sensitively),
    // so the flash attempt ends in the error dialog without touching the
    // emulated instrument's firmware.
    readonly property url refusedFirmware: "file:///tmp/Tessiv30_2.2.0.ZELFW"

    // The application object's errors arrive here (AppWindow connects them).
    function showError(msg) {
        if (main)
            main.showError(msg)
    }

    Loader {
        id: loader
        anchors.fill: parent
        source: "qrc:/ZelLoader/Main.qml"
    }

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
    function page() {
        var stack = find(main, "pageStack")
        return stack && !stack.busy ? stack.currentItem : null
    }
    function tessiv(row) {
        return tessivModel.rowCount() > row ? tessivModel.get(row).modelData : null
    }
    // Listed with its serial (the features come when the Info page asks).
    function listed(t) {
        return t !== null && t.serial.length === 8
    }

    // [name, what to do, when the scene is ready]
    readonly property var steps: [
        ["two-instruments", function () {
            // The names come back through the instrument's own re-read.
            tessiv(0).setFriendlyName("Bench A")
            tessiv(1).setFriendlyName("Rack 2")
        }, function () {
            return tessivModel.rowCount() === 2 && tessiv(0).friendlyName === "Bench A"
                && tessiv(1).friendlyName === "Rack 2"
        }],
        ["apps", function () {
            main.rowClicked(tessiv(0))
        }, function () {
            var p = page()
            return p && p.objectName === "appsPage"
        }],
        ["network", function () {
            find(main, "networkTab").checked = true
        }, function () {
            var p = page()
            return p && p.objectName === "networkPage" && find(p, "hostnameField").text.length > 0
        }],
        ["info", function () {
            find(main, "infoTab").checked = true
        }, function () {
            var p = page()
            return p && p.objectName === "infoPage" && p.tessiv && p.tessiv.fwVersion.length > 0
                && p.tessiv.fpgaVersion.length > 0 && p.tessiv.macAddress.length > 0
        }],
        ["firmware-confirmation", function () {
            page().confirmFlash(refusedFirmware)
        }, function () {
            return find(page(), "confirmFlashDialog").opened
        }],
        ["error-dialog", function () {
            find(page(), "confirmFlashDialog").accept()
        }, function () {
            return find(main, "errorDialog").opened && !find(page(), "flashingDialog").visible
        }],
    ]

    property int step: -1
    property int waited: 0

    function next() {
        step++
        waited = 0
        if (step >= steps.length) {
            Shooter.finish(true)
            return
        }
        steps[step][1]()
        poll.start()
    }

    function save() {
        if (!Shooter.take("real-" + steps[step][0])) {
            Shooter.finish(false)
            return
        }
        next()
    }

    // Instruments are found and identified over the network: wait for each
    // scene's data, generously, then let transitions settle.
    Timer {
        id: poll
        interval: 100
        repeat: true
        onTriggered: {
            if (root.steps[root.step][2]()) {
                stop()
                settle.start()
            } else if (++root.waited > 600) {
                stop()
                console.error("screenshots: scene " + root.steps[root.step][0] + " never became ready")
                Shooter.finish(false)
            }
        }
    }
    Timer {
        id: settle
        interval: 700
        onTriggered: root.save()
    }
    Timer {
        id: start
        interval: 100
        repeat: true
        running: true
        onTriggered: {
            if (root.main && tessivModel.rowCount() === 2 && root.listed(root.tessiv(0))
                    && root.listed(root.tessiv(1))) {
                stop()
                root.next()
            } else if (++root.waited > 600) {
                stop()
                console.error("screenshots: the two instruments were not found")
                Shooter.finish(false)
            }
        }
    }
}
