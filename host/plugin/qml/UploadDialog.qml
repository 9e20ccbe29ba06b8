import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Dialogs 1.3 as Dialogs
import QtQuick.Layouts 1.15
import StreamCaskInterfaceEnums 1.0
import ZELQML 1.0

// A PC file sent to the instrument under a name, its bytes taken as samples
// of the chosen format.
ZELDialog {
    id: dialog

    property url fileUrl: ""
    property alias name: nameField.text
    readonly property var formats: [FileFormat.REAL_12, FileFormat.REAL_16, FileFormat.CPLX_16]
    readonly property int format: formats[formatBox.currentIndex]
    readonly property bool valid: fileUrl.toString() !== "" && nameField.text.length > 0
    readonly property QtObject chooser: chooserLoader.item

    function choose() {
        chooserLoader.active = true
        chooserLoader.item.open()
    }

    title: qsTr("Upload file:")
    modal: true
    okButton: okBtn
    // Opened again after the name question's Cancel: the file is chosen.
    property bool keep: false
    onOpened: {
        if (!keep)
            choose()
        keep = false
    }
    onAccepted: {
        var ids = streamcask.filesNamed(nameField.text)
        if (ids.length === 0) {
            upload()
            return
        }
        nameTaken.name = nameField.text
        nameTaken.ids = ids
        nameTaken.open()
    }

    function upload() {
        streamcask.uploadFile(fileUrl, nameField.text, format)
    }

    // Held in a property, so it is no part of the dialog's content.
    readonly property NameTakenQuestion nameTaken: NameTakenQuestion {
        objectName: "uploadNameTaken"
        parent: dialog.parent
        onAccepted: dialog.upload()
        onRejected: {
            dialog.keep = true
            dialog.open()
        }
    }

    // The file chooser, made on first use (it is a page of its own); held
    // in a property, so it is no part of the dialog's content.
    readonly property Loader chooserLoader: Loader {
        active: false
        sourceComponent: Dialogs.FileDialog {
            objectName: "uploadChooser"
            title: qsTr("Choose source")
            nameFilters: [qsTr("Binary file (*.bin)")]
            defaultSuffix: "bin"
            folder: shortcuts.home
            selectExisting: true
            onAccepted: dialog.fileUrl = fileUrl
        }
    }

    GridLayout {
        columns: 2
        columnSpacing: 10

        Label {
            text: qsTr("File:")
        }
        TextField {
            id: pathField
            objectName: "uploadPath"
            Layout.fillWidth: true
            Layout.preferredWidth: 24 * Style.rowFontSize
            readOnly: true
            placeholderText: qsTr("Click to choose a file")
            text: dialog.fileUrl.toString() === "" ? "" : streamcask.url2path(dialog.fileUrl)
            MouseArea {
                anchors.fill: parent
                onClicked: dialog.choose()
            }
        }
        Label {
            text: qsTr("Name:")
        }
        TextField {
            id: nameField
            objectName: "uploadName"
            Layout.fillWidth: true
            selectByMouse: true
            onAccepted: dialog.acceptLater()
        }
        Label {
            text: qsTr("Format:")
        }
        ComboBox {
            id: formatBox
            objectName: "uploadFormat"
            Layout.fillWidth: true
            model: [qsTr("12 bit"), qsTr("16 bit"), qsTr("Complex 16 bit")]
        }
    }

    footer: DialogButtonBox {
        Button {
            id: okBtn
            objectName: "uploadOk"
            text: qsTr("Ok")
            enabled: dialog.valid
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
        Button {
            objectName: "uploadCancel"
            text: qsTr("Cancel")
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }
}
