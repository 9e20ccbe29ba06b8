import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import ZELQML 1.0

// The applications (plug-ins) that can run on the instrument, and its restart.
Rectangle {
    id: page
    objectName: "appsPage"

    property var tessiv: null

    // Longer names for the maker's other applications, by plug-in name.
    readonly property var displayNames: ({})

    function displayName(plugin) {
        return displayNames.hasOwnProperty(plugin.name) ? displayNames[plugin.name] : plugin.name
    }

    function rebuild() {
        apps.clear()
        for (var i = 0; i < pluginModel.rowCount(); ++i) {
            var plugin = pluginModel.get(i).modelData
            apps.append({ plugin: plugin, displayName: displayName(plugin), version: plugin.version })
        }
        appList.currentIndex = -1
    }

    function run(row) {
        app.loadApp(apps.get(row).plugin, tessiv)
    }

    color: Style.light
    onTessivChanged: {
        resetNote.visible = false
        rebuild()
    }
    Component.onCompleted: rebuild()

    ListModel {
        id: apps
    }

    ColumnLayout {
        objectName: "content"
        anchors.fill: parent
        spacing: 0
        visible: !!page.tessiv
        enabled: visible

        Rectangle {
            objectName: "appsHeader"
            Layout.fillWidth: true
            Layout.preferredHeight: Style.headerHeight
            color: Style.dark

            Text {
                anchors.fill: parent
                verticalAlignment: Text.AlignVCenter
                font.family: Style.fontFamily
                font.pixelSize: Style.rowFontSize
                color: Style.light
                text: qsTr(" Application ")
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: Style.bglight

            ListView {
                id: appList
                objectName: "appList"
                anchors.fill: parent
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: apps
                currentIndex: -1
                highlightMoveDuration: 200
                highlightResizeDuration: 0
                ScrollBar.vertical: ScrollBar {}

                highlight: Rectangle {
                    objectName: "appHighlight"
                    color: "#00afe6"
                    visible: appList.currentIndex >= 0
                }

                delegate: Item {
                    objectName: "appRow" + index
                    width: ListView.view.width
                    height: Style.headerHeight

                    Text {
                        objectName: "appName"
                        anchors.fill: parent
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        font.family: Style.fontFamily
                        font.pixelSize: Style.rowFontSize
                        color: Style.dark
                        text: " " + model.displayName
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: appList.currentIndex = (appList.currentIndex === index ? -1 : index)
                        onDoubleClicked: page.run(index)
                    }
                }
            }
        }

        Item {
            Layout.preferredHeight: 10
        }

        // After a hardware reset was asked for (the instrument then leaves
        // the list and this page with it).
        Label {
            id: resetNote
            objectName: "resetNote"
            visible: false
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            font.family: Style.fontFamily
            font.pixelSize: Style.rowFontSize
            color: Style.dark
            text: qsTr("Restarting. The instrument returns to the list once it has started.")
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 3

            ZELButton {
                objectName: "runAppButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: qsTr("Run App")
                enabled: appList.currentIndex >= 0
                onClicked: page.run(appList.currentIndex)
            }
            ZELButton {
                objectName: "hardwareResetButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: qsTr("Hardware reset")
                onClicked: resetDialog.open()
            }
        }
    }

    ZELDialog {
        id: resetDialog
        objectName: "resetDialog"
        parent: Overlay.overlay
        width: 26 * Style.rowFontSize
        standardButtons: Dialog.Yes | Dialog.No
        onAccepted: {
            if (!page.tessiv)
                return
            page.tessiv.hardwareReset()
            resetNote.visible = true
        }

        Label {
            objectName: "resetText"
            width: parent.width
            wrapMode: Text.WordWrap
            font.family: Style.fontFamily
            font.pixelSize: Style.rowFontSize
            text: qsTr("Are you sure? The instrument restarts: whatever runs on it stops, and it leaves the list"
                       + " until it has started again.")
        }
    }
}
