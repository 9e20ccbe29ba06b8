import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Dialogs 1.3 as Dialogs
import QtQuick.Layouts 1.15
import StreamCaskEnums 1.0
import StreamCaskInterfaceEnums 1.0
import ZELQML 1.0

// A range of the selected file saved on the PC: recordings as calibrated
// volts or as their stored 12-bit samples, other files as stored.
ZELDialog {
    id: dialog

    property var fd: 0
    property var file: ({ meta: { nsamples: 0, sample_rate: 0, format: 0 } })
    property url fileUrl: ""
    readonly property bool recording: file.meta.format === FileFormat.REAL_12_RAW
    readonly property real nsamples: file.meta.nsamples
    readonly property real sampleRate: file.meta.sample_rate ? file.meta.sample_rate : 200000000
    readonly property int format: recording && formatBox.currentIndex === 0 ? OutputFormat.SCALED : OutputFormat.RAW
    readonly property bool valid: fileUrl.toString() !== "" && range.start < range.end
    readonly property QtObject chooser: chooserLoader.item

    // The chooser's default suffix where the user typed none ("take1"
    // becomes "take1.bin"; not every chooser adds it itself).
    function withSuffix(url) {
        var text = String(url)
        var name = text.substring(text.lastIndexOf("/") + 1)
        return name !== "" && name.indexOf(".") < 0 ? text + ".bin" : text
    }
    function choose() {
        chooserLoader.active = true
        chooserLoader.item.open()
    }
    property alias range: range
    property alias formatIndex: formatBox.currentIndex

    title: qsTr("Download file:")
    modal: true
    okButton: okBtn
    onOpened: choose()
    onAccepted: streamcask.downloadFileAsync(fd, fileUrl, file.meta, range.start, range.end, format)

    // The file chooser, made on first use (it is a page of its own); held
    // in a property, so it is no part of the dialog's content.
    readonly property Loader chooserLoader: Loader {
        active: false
        sourceComponent: Dialogs.FileDialog {
            objectName: "downloadChooser"
            title: qsTr("Choose destination")
            nameFilters: [qsTr("Binary file (*.bin)")]
            defaultSuffix: "bin"
            folder: shortcuts.home
            selectExisting: false
            onAccepted: dialog.fileUrl = dialog.withSuffix(fileUrl)
        }
    }

    GridLayout {
        columns: 2
        columnSpacing: 10

        Label {
            text: qsTr("File:")
        }
        TextField {
            objectName: "downloadPath"
            Layout.fillWidth: true
            Layout.preferredWidth: 24 * Style.rowFontSize
            readOnly: true
            placeholderText: qsTr("Click to choose a destination")
            text: dialog.fileUrl.toString() === "" ? "" : streamcask.url2path(dialog.fileUrl)
            MouseArea {
                anchors.fill: parent
                onClicked: dialog.choose()
            }
        }
        Label {
            visible: dialog.recording
            text: qsTr("Format:")
        }
        ComboBox {
            id: formatBox
            objectName: "downloadFormat"
            visible: dialog.recording
            Layout.fillWidth: true
            model: [qsTr("Volts (float32)"), qsTr("Raw (int12, packed)")]
        }
        SampleRange {
            id: range
            objectName: "downloadRange"
            Layout.columnSpan: 2
            Layout.fillWidth: true
            startLabel: qsTr("Start:")
            endLabel: qsTr("End:")
            maxSamples: dialog.nsamples
            sampleRate: dialog.sampleRate
        }
    }

    footer: DialogButtonBox {
        Button {
            id: okBtn
            objectName: "downloadOk"
            text: qsTr("Ok")
            enabled: dialog.valid
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
        Button {
            objectName: "downloadCancel"
            text: qsTr("Cancel")
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }
}
