import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Dialogs 1.3
import QtQuick.Layouts 1.15
import ZELQML 1.0

// The instrument's identity, its friendly name and the firmware update.
Rectangle {
    id: page
    objectName: "infoPage"

    property var tessiv: null
    property bool completed: false

    function query() {
        if (!tessiv)
            return
        tessiv.getManufacturingString()
        tessiv.getFeatures()
        tessiv.getMacAddress()
    }

    // A file URL as the user knows it: its local path ("file:///tmp/a b"
    // reads /tmp/a b); other URLs as they are.
    function localPath(url) {
        var text = String(url)
        if (text.indexOf("file://") !== 0)
            return text
        return decodeURIComponent(text.substring(7))
    }

    // The firmware file chosen; asks before it is sent.
    function confirmFlash(url) {
        confirmDialog.firmware = url
        confirmDialog.open()
    }

    color: Style.light
    onTessivChanged: {
        // Without its instrument no flashDone will come: do not leave the
        // buttonless dialog up for ever.
        if (!tessiv)
            flashingDialog.close()
        if (completed)
            query()
    }
    Component.onCompleted: {
        completed = true
        query()
    }

    Connections {
        target: page.tessiv
        function onFlashDone() {
            flashingDialog.close()
        }
    }

    ColumnLayout {
        objectName: "content"
        anchors.fill: parent
        anchors.margins: Style.rowFontMetrics.averageCharacterWidth
        spacing: 5
        visible: !!page.tessiv
        enabled: visible

        // The rows scroll when the window is too low for all of them; the
        // buttons stay in sight.
        Flickable {
            id: rowsView
            objectName: "rows"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: rows.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            // Only there when needed, and beside the rows, not over their
            // right-aligned values.
            ScrollBar.vertical: ScrollBar {
                id: rowsBar
                visible: rowsView.contentHeight > rowsView.height
                policy: ScrollBar.AlwaysOn
            }

            ColumnLayout {
                id: rows
                width: rowsView.width - (rowsBar.visible ? rowsBar.width : 0)
                spacing: 5

                MenuItemRow {
                    objectName: "friendlyNameRow"
                    text: qsTr("Friendly Name: ")
                    TextField {
                        id: friendlyName
                        objectName: "friendlyNameField"
                        // As wide as the name, from 100 pixels up to half the
                        // row; a longer name shows its beginning.
                        Layout.preferredWidth: Math.min(Math.max(100, nameMetrics.advanceWidth(text) + leftPadding
                                                                 + rightPadding + 4), rows.width / 2)
                        horizontalAlignment: TextInput.AlignRight
                        selectByMouse: true
                        font.family: Style.fontFamily
                        font.pixelSize: Style.rowFontSize
                        text: page.tessiv ? page.tessiv.friendlyName : ""
                        onTextChanged: if (!activeFocus) cursorPosition = 0
                        FontMetrics {
                            id: nameMetrics
                            font: friendlyName.font
                        }
                    }
                }
                MenuItemRow {
                    rightJustifyContent: false
                    text: qsTr("Serial Number: ")
                    Value { objectName: "serial"; text: page.tessiv ? page.tessiv.serial : "" }
                }
                MenuItemRow {
                    rightJustifyContent: false
                    text: qsTr("Model: ")
                    Value { objectName: "model"; text: page.tessiv ? page.tessiv.model : "" }
                }
                MenuItemRow {
                    rightJustifyContent: false
                    text: qsTr("Manufacturing String: ")
                    Value { objectName: "manufacturingString"; text: page.tessiv ? page.tessiv.manufacturingString : "" }
                }
                MenuItemRow {
                    rightJustifyContent: false
                    text: qsTr("MAC Address: ")
                    Value { objectName: "macAddress"; text: page.tessiv ? page.tessiv.macAddress : "" }
                }
                MenuItemRow {
                    text: qsTr("FPGA Version: ")
                    // A plain text input: what is typed here goes nowhere.
                    TextInput {
                        objectName: "fpgaVersion"
                        font.family: Style.fontFamily
                        font.pixelSize: Style.rowFontSize
                        color: Style.dark
                        text: page.tessiv ? page.tessiv.fpgaVersion : ""
                    }
                }
                MenuItemRow {
                    rightJustifyContent: false
                    text: qsTr("FPGA Date: ")
                    Value { objectName: "fpgaDate"; text: page.tessiv ? page.tessiv.fpgaDate : "" }
                }
                MenuItemRow {
                    rightJustifyContent: false
                    text: qsTr("FPGA Time: ")
                    Value { objectName: "fpgaTime"; text: page.tessiv ? page.tessiv.fpgaTime : "" }
                }
                MenuItemRow {
                    text: qsTr("Linux: ")
                    rightJustifyContent: false
                    Value {
                        objectName: "linux"
                        text: page.tessiv ? page.tessiv.linux : ""
                    }
                }
                MenuItemRow {
                    rightJustifyContent: false
                    text: qsTr("Firmware Version: ")
                    Value { objectName: "fwVersion"; text: page.tessiv ? page.tessiv.fwVersion : "" }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 3

            ZELButton {
                objectName: "setFriendlyNameButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: qsTr("Set Friendly Name")
                onClicked: page.tessiv.setFriendlyName(friendlyName.text)
            }
            ZELButton {
                objectName: "updateFirmwareButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: qsTr("Update Firmware...")
                onClicked: fileDialog.open()
            }
        }
    }

    FileDialog {
        id: fileDialog
        objectName: "firmwareFileDialog"
        title: qsTr("Please choose firmware")
        folder: shortcuts.home
        selectExisting: true
        nameFilters: [qsTr("Firmware (*.zelfw *.zelapp)"), qsTr("All files (*)")]
        onAccepted: if (fileUrl.toString().length > 0) page.confirmFlash(fileUrl)
    }

    ZELDialog {
        id: confirmDialog
        objectName: "confirmFlashDialog"

        property url firmware

        parent: Overlay.overlay
        width: 500
        standardButtons: Dialog.Yes | Dialog.No
        onAccepted: {
            if (!page.tessiv)
                return
            flashingDialog.open()
            page.tessiv.updateFirmware(firmware)
        }

        Label {
            objectName: "confirmFlashText"
            width: parent.width
            wrapMode: Text.WrapAnywhere
            font.family: Style.fontFamily
            font.pixelSize: Style.rowFontSize
            text: qsTr("Are you sure you want to flash ") + page.localPath(confirmDialog.firmware) + "?"
        }
    }

    ZELDialog {
        id: flashingDialog
        objectName: "flashingDialog"
        parent: Overlay.overlay
        closePolicy: Popup.NoAutoClose

        Row {
            spacing: 0
            Label {
                font.family: Style.fontFamily
                font.pixelSize: Style.rowFontSize
                text: qsTr("Flashing. Do not turn off power ")
            }
            Text {
                id: flashSpinner
                objectName: "flashSpinner"
                font.family: Style.iconFont
                font.pixelSize: Style.rowFontSize
                color: Style.dark
                text: Style.icons.spinner

                // A turn a second in eighths, one frame each: the icon's eight dots
                // look the same as a continuous turn, and the window is drawn 8
                // times a second instead of as often as the renderer can (without
                // vsync, as on a virtual or remote display, that took whole cores).
                Timer {
                    objectName: "flashSpinnerTimer"
                    interval: 125
                    repeat: true
                    running: flashingDialog.visible
                    onTriggered: flashSpinner.rotation = (flashSpinner.rotation + 45) % 360
                }
            }
        }
    }

    // A read-only, selectable value in the rest of its row, right-aligned.
    // A value too long for the row shows its beginning and an ellipsis, and
    // whole in a tool tip (it never widens the rows, which would push every
    // right-aligned value out of sight).
    component Value: TextInput {
        id: value
        readOnly: true
        selectByMouse: true
        font.family: Style.fontFamily
        font.pixelSize: Style.rowFontSize
        color: Style.dark
        horizontalAlignment: TextInput.AlignRight
        clip: true
        Layout.fillWidth: true
        Layout.preferredWidth: 0
        Layout.minimumWidth: 0
        readonly property bool cut: contentWidth > width + 1
        onTextChanged: cursorPosition = 0
        onCutChanged: if (cut && !activeFocus) cursorPosition = 0

        Rectangle {
            objectName: "ellipsis"
            visible: value.cut && !value.activeFocus
            anchors.right: parent.right
            height: parent.height
            width: dots.implicitWidth + 2
            color: Style.light
            Text {
                id: dots
                anchors.right: parent.right
                font: value.font
                color: value.color
                text: "\u2026"
            }
        }
        HoverHandler { id: valueHover }
        ToolTip.visible: value.cut && valueHover.hovered
        ToolTip.text: value.text
    }
}
