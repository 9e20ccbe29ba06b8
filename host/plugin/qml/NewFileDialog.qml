import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import ZELQML 1.0

// A new empty recording: a name and a length, at most what the free disk
// space holds less one block (1.5 bytes a sample, in whole 3-byte groups).
ZELDialog {
    id: dialog

    readonly property real maxSamples: Math.max(0, Math.floor((streamcask.diskInfo.free_bytes
                                                               - streamcask.diskInfo.block_size) / 3) * 2)
    property alias name: nameField.text
    property alias samples: lengthBox.samples
    readonly property bool valid: why === ""
    // Why Ok cannot be pressed ("" when it can).
    readonly property string why: {
        if (maxSamples <= 0)
            return qsTr("The disk has no room for a recording.")
        if (!lengthBox.acceptableInput)
            return qsTr("The length must be from 0 to %1 (what the free disk space holds).")
                   .arg(lengthBox.format(maxSamples) + " " + lengthBox.unitName)
        if (!(Number(lengthBox.text) > 0))
            return qsTr("A recording needs a length above 0.")
        if (nameField.text.length === 0)
            return qsTr("Give the recording a name.")
        return ""
    }

    function reset() {
        nameField.text = ""
        lengthBox.samples = maxSamples
        lengthBox.show()
    }

    title: qsTr("New file:")
    modal: true
    okButton: okBtn
    // Opened again after the name question's Cancel: what was typed stays.
    property bool keep: false
    onAboutToShow: {
        if (!keep)
            reset()
        keep = false
    }
    onOpened: nameField.forceActiveFocus()
    onAccepted: {
        var ids = streamcask.filesNamed(nameField.text)
        if (ids.length === 0) {
            create()
            return
        }
        nameTaken.name = nameField.text
        nameTaken.ids = ids
        nameTaken.open()
    }

    function create() {
        streamcask.createFile(lengthBox.samples, nameField.text)
    }

    // Held in a property, so it is no part of the dialog's content.
    readonly property NameTakenQuestion nameTaken: NameTakenQuestion {
        objectName: "newFileNameTaken"
        parent: dialog.parent
        onAccepted: dialog.create()
        onRejected: {
            dialog.keep = true
            dialog.open()
        }
    }

    GridLayout {
        columns: 2
        columnSpacing: 10

        Label {
            text: qsTr("Name:")
        }
        TextField {
            id: nameField
            objectName: "newFileName"
            Layout.fillWidth: true
            Layout.preferredWidth: 20 * Style.rowFontSize
            selectByMouse: true
            onAccepted: dialog.acceptLater()
        }
        Label {
            text: qsTr("Length:")
        }
        SamplesBox {
            id: lengthBox
            objectName: "newFileLength"
            Layout.fillWidth: true
            sampleRate: 200000000
            maxSamples: dialog.maxSamples
            samples: dialog.maxSamples
            onAccepted: dialog.acceptLater()
        }
        Label {
            objectName: "newFileWhy"
            Layout.columnSpan: 2
            Layout.maximumWidth: 28 * Style.rowFontSize
            visible: dialog.why !== ""
            wrapMode: Text.WordWrap
            color: "darkred"
            text: dialog.why
        }
    }

    // Ok, Reset, Cancel from left to right (Reset as an action of the
    // dialog: the reset role would put it first).
    footer: DialogButtonBox {
        buttonLayout: DialogButtonBox.WinLayout
        Button {
            id: okBtn
            objectName: "newFileOk"
            text: qsTr("Ok")
            enabled: dialog.valid
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
        Button {
            objectName: "newFileReset"
            text: qsTr("Reset")
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: dialog.reset()
        }
        Button {
            objectName: "newFileCancel"
            text: qsTr("Cancel")
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }
}
