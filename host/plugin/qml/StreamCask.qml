import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls 1.4 as C1
import QtQuick.Layouts 1.15
import StreamCaskInterfaceEnums 1.0
import ZELQML 1.0

// StreamCask's page in the loader's window: the instrument's files on the
// left, the selected file and its playback in the middle, the radio and the
// live plots on the right. Everything goes through the controller, the
// context property "streamcask".
Page {
    id: page
    objectName: "StreamCaskRoot"

    // The selected file's record (the empty record when none is selected).
    readonly property var file: fileList.file
    readonly property var meta: file.meta
    readonly property real sampleRate: meta.sample_rate ? meta.sample_rate : 200000000
    readonly property real rxOffset: streamcask.rxOffset(meta.monitor_in, meta.atten)
    readonly property bool advanced: advancedBox.checked
    readonly property bool isRecording: meta.format === FileFormat.REAL_12_RAW
    // The instrument records 200 MS/s of 12-bit samples: 300 MB/s.
    readonly property real fullRateBytesPerSecond: 300e6

    // When the toolbar's actions can be used.
    readonly property bool canUpload: !streamcask.transferActive
    readonly property bool canDelete: fileList.anySelected
    readonly property bool canDownload: fileList.anySelected && !streamcask.transferActive
    readonly property bool canRecord: streamcask.recordActive || (fileList.anySelected && isRecording)
    readonly property bool canPlay: streamcask.playActive
                                    || (fileList.anySelected && meta.nsamples > 0 && playRange.start < playRange.end)
    // The attenuation follows the automatic gain or the recording's setting.
    readonly property bool attenLocked: agcBox.checkState !== Qt.Unchecked || streamcask.recordActive

    signal quit()

    // What closing the page would stop, as a sentence ("" when nothing runs).
    readonly property string runningText: {
        var parts = []
        if (streamcask.recordActive)
            parts.push(qsTr("the recording (what was recorded so far is kept)"))
        if (streamcask.playActive)
            parts.push(qsTr("the playback"))
        if (streamcask.transferActive)
            parts.push(qsTr("the file transfer (a download's file is not kept)"))
        if (parts.length === 0)
            return ""
        var last = parts.pop()
        return qsTr("Closing StreamCask stops %1.").arg(parts.length ? parts.join(", ") + qsTr(" and ") + last : last)
    }
    // Close: at once when nothing runs; otherwise after asking, and once
    // what runs has been stopped.
    function requestClose() {
        if (runningText === "")
            quit()
        else
            closeDialog.open()
    }

    function formatName(format) {
        switch (format) {
        case FileFormat.REAL_12: return qsTr("12 bit Real")
        case FileFormat.REAL_12_RAW: return qsTr("12 bit Real Recording")
        case FileFormat.REAL_16: return qsTr("16 bit Real")
        case FileFormat.CPLX_16: return qsTr("16 bit Complex")
        }
        return qsTr("Unknown (BUG)")
    }
    // x with an SI prefix and 3 digits, then the unit ("1.50 MB"; "512 B":
    // without a prefix one space, not the prefix's blank and the separator).
    function si(x, unit) {
        return (x.toSI(3, " ") + unit).replace("  ", " ")
    }
    // t seconds: SI seconds below a minute ("500 ms", "12.5 s"), then whole
    // minutes and seconds ("3 min 41 s"), then hours and minutes ("2 h 5
    // min"), rounded down (a lone "m" read as milli beside "500 ms").
    function duration(t) {
        if (t < 60)
            return si(t, "s")
        var s = Math.floor(t)
        if (t < 3600)
            return qsTr("%1 min %2 s").arg(Math.floor(s / 60)).arg(s % 60)
        return qsTr("%1 h %2 min").arg(Math.floor(s / 3600)).arg(Math.floor(s % 3600 / 60))
    }
    // The selected file's length; a recording not yet recorded into says
    // how much it has room for (12-bit samples, 1.5 bytes each).
    function lengthText() {
        if (isRecording && meta.nsamples === 0 && file.blocks > 0)
            return qsTr("empty, room for %1").arg(duration(file.blocks * streamcask.diskInfo.block_size / 1.5
                                                           / sampleRate))
        return duration(meta.nsamples / sampleRate)
    }
    // The transmit power "-> Tx" asked for, while the transmitter's range
    // limited it (NaN otherwise); any other change of the power clears it.
    property real txAsked: NaN
    readonly property bool txLimited: !isNaN(txAsked) && Math.abs(streamcask.txPower - txAsked) > 0.005

    function record() {
        if (streamcask.recordActive)
            streamcask.cancelRecord()
        else
            streamcask.recordFile(fileList.fd)
    }
    function play() {
        if (streamcask.playActive)
            streamcask.cancelPlay()
        else if (loopBox.checked)
            streamcask.playForever(fileList.fd)
        else
            streamcask.playFile(fileList.fd, playRange.start, playRange.end)
    }

    width: 1200
    height: 700
    font.family: Style.fontFamily
    font.pixelSize: Style.rowFontSize

    // ---- toolbar -------------------------------------------------------------

    header: ToolBar {
        objectName: "toolbar"

        RowLayout {
            anchors.fill: parent
            spacing: 0

            PageButton {
                objectName: "newButton"
                text: qsTr("New Recording")
                iconName: "file.svg"
                tip: qsTr("Create new empty recording")
                onClicked: newFileDialog.open()
            }
            PageButton {
                objectName: "uploadButton"
                text: qsTr("Upload")
                iconName: "upload.svg"
                tip: qsTr("Transfer a file to the Tessiv")
                enabled: page.canUpload
                onClicked: uploadDialog.open()
            }
            ToolSeparator {}
            PageButton {
                objectName: "deleteButton"
                text: qsTr("Delete")
                iconName: "trash-alt.svg"
                tip: qsTr("Delete file")
                enabled: page.canDelete
                onClicked: {
                    deleteDialog.fd = fileList.fd
                    deleteDialog.name = page.file.name
                    deleteDialog.open()
                }
            }
            PageButton {
                objectName: "downloadButton"
                text: qsTr("Download")
                iconName: "download.svg"
                tip: qsTr("Transfer file from the Tessiv")
                enabled: page.canDownload
                onClicked: {
                    downloadDialog.fd = fileList.fd
                    downloadDialog.file = page.file
                    downloadDialog.open()
                }
            }
            PageButton {
                objectName: "recordButton"
                text: qsTr("Record")
                iconName: "circle.svg"
                tip: qsTr("Record into file")
                checkable: true
                checked: streamcask.recordActive
                enabled: page.canRecord
                onClicked: {
                    // The button shows the recording's state, not its clicks.
                    checked = Qt.binding(function () { return streamcask.recordActive })
                    page.record()
                }
            }
            PageButton {
                objectName: "playButton"
                text: qsTr("Play")
                iconName: "play.svg"
                tip: qsTr("Play file")
                checkable: true
                checked: streamcask.playActive
                enabled: page.canPlay
                onClicked: {
                    checked = Qt.binding(function () { return streamcask.playActive })
                    page.play()
                }
            }
            ToolSeparator {}
            PageButton {
                objectName: "helpButton"
                text: qsTr("Help")
                iconName: "question-circle.svg"
                tip: qsTr("Opens documentation")
                onClicked: helpDialog.show()
            }
            PageButton {
                objectName: "aboutButton"
                text: qsTr("About")
                iconName: "info.svg"
                tip: qsTr("Software version information")
                onClicked: aboutDialog.open()
            }
            PageButton {
                objectName: "closeButton"
                text: qsTr("Close")
                iconName: "sign-out-alt.svg"
                tip: qsTr("Close StreamCask and return to the instrument list")
                onClicked: page.requestClose()
            }
            Item {
                Layout.fillWidth: true
            }
            CheckBox {
                id: advancedBox
                objectName: "advancedBox"
                text: qsTr("Advanced")
                checked: false
            }
        }
    }

    // ---- three columns -------------------------------------------------------

    C1.SplitView {
        id: columns
        objectName: "columns"
        anchors.fill: parent
        orientation: Qt.Horizontal

        Item {
            width: columns.width / 3
            FileList {
                id: fileList
                objectName: "fileList"
                anchors.fill: parent
                anchors.margins: 20
            }
        }

        ScrollView {
            id: centre
            objectName: "centreColumn"
            width: columns.width / 3
            contentWidth: availableWidth
            clip: true

            ColumnLayout {
                width: centre.availableWidth
                spacing: -20

                GroupBox {
                    id: infoGroup
                    objectName: "fileInformation"
                    title: qsTr("File Information")
                    Layout.fillWidth: true
                    Layout.margins: 20
                    enabled: fileList.anySelected

                    GridLayout {
                        width: parent.width
                        columns: 2
                        columnSpacing: 10

                        Label { text: qsTr("Name:") }
                        RowLayout {
                            Layout.fillWidth: true
                            TextField {
                                id: nameEdit
                                objectName: "nameEdit"
                                Layout.fillWidth: true
                                selectByMouse: true
                                text: page.file.name
                            }
                            Button {
                                objectName: "renameButton"
                                text: qsTr("Rename")
                                icon.source: "qrc:/icons/edit.svg"
                                enabled: nameEdit.text !== page.file.name
                                onClicked: streamcask.renameFile(fileList.fd, nameEdit.text)
                            }
                        }

                        Label { text: qsTr("Size:") }
                        Label {
                            objectName: "sizeText"
                            text: page.si(page.file.blocks * streamcask.diskInfo.block_size, "B")
                        }

                        Label { text: qsTr("Blocks:"); visible: page.advanced }
                        Label {
                            objectName: "blocksText"
                            visible: page.advanced
                            text: String(page.file.blocks)
                        }

                        Label { text: qsTr("Frags:"); visible: page.advanced }
                        Label {
                            objectName: "fragsText"
                            visible: page.advanced
                            text: page.file.frags + " / " + page.file.min_frag
                        }

                        Label { text: qsTr("Length:") }
                        Label {
                            objectName: "lengthText"
                            text: page.lengthText()
                        }

                        Label { text: qsTr("Gaps:"); visible: !!page.file.gaps }
                        Label {
                            objectName: "gapsText"
                            visible: !!page.file.gaps
                            text: page.file.gaps || ""
                        }

                        Label { text: qsTr("Recording:"); visible: !!page.file.incomplete }
                        Label {
                            objectName: "incompleteText"
                            visible: !!page.file.incomplete
                            text: page.file.incomplete || ""
                        }

                        Label { text: qsTr("Samples:"); visible: page.advanced }
                        Label {
                            objectName: "samplesText"
                            visible: page.advanced
                            text: String(page.meta.nsamples)
                        }

                        Label { text: qsTr("Frequency:"); visible: page.advanced }
                        Label {
                            objectName: "frequencyText"
                            visible: page.advanced
                            text: String(page.meta.freq)
                        }

                        Label { text: qsTr("Sample Rate:"); visible: page.advanced }
                        Label {
                            objectName: "sampleRateText"
                            visible: page.advanced
                            text: String(page.meta.sample_rate)
                        }

                        Label { text: qsTr("Format:") }
                        Label {
                            objectName: "formatText"
                            text: page.formatName(page.meta.format)
                        }

                        Label { text: qsTr("RF Settings:"); visible: page.isRecording }
                        Label {
                            objectName: "rfSettingsText"
                            visible: page.isRecording
                            text: (page.meta.atten / 2) + " dB " + (page.meta.monitor_in ? qsTr("Monitor In") : qsTr("Tx / Rx"))
                            ToolTip.visible: rfHover.hovered
                            ToolTip.text: qsTr("Attenuation and port of recording")
                            HoverHandler { id: rfHover }
                        }

                        Label { text: qsTr("Rx Power:"); visible: page.isRecording }
                        RowLayout {
                            visible: page.isRecording
                            Label {
                                objectName: "rxPowerText"
                                text: page.rxOffset.toFixed(2) + " dBm"
                                ToolTip.visible: rxPowerHover.hovered
                                ToolTip.text: qsTr("Full scale power")
                                HoverHandler { id: rxPowerHover }
                            }
                            Button {
                                objectName: "rxToTxButton"
                                text: qsTr("-> Tx")
                                onClicked: {
                                    page.txAsked = page.rxOffset - streamcask.digGain
                                    streamcask.txPower = page.txAsked
                                }
                            }
                        }
                        Item { visible: page.isRecording && page.txLimited; width: 1; height: 1 }
                        Label {
                            objectName: "txLimitedText"
                            visible: page.isRecording && page.txLimited
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                            color: "darkred"
                            text: qsTr("Tx dBm limited to the transmitter's range, -60 to 5 dBm (asked: %1)")
                                  .arg(page.txAsked.toFixed(2))
                        }

                        Label { text: qsTr("Rx FIR:"); visible: page.advanced && page.isRecording }
                        Label {
                            objectName: "rxFirText"
                            Layout.fillWidth: true
                            visible: page.advanced && page.isRecording
                            wrapMode: Text.Wrap
                            font.family: Style.monoFontFamily
                            font.pixelSize: Style.smallFontSize
                            text: visible ? streamcask.rxFir(page.meta.monitor_in, page.meta.atten).map(function (v) {
                                return v.toExponential(3)
                            }).join(", ") : ""
                            ToolTip.visible: firHover.hovered
                            ToolTip.text: qsTr("FIR correction filter for raw samples")
                            HoverHandler { id: firHover }
                        }
                    }
                }

                GroupBox {
                    objectName: "playControls"
                    title: qsTr("Play Controls")
                    Layout.fillWidth: true
                    Layout.margins: 20
                    enabled: fileList.anySelected

                    ColumnLayout {
                        width: parent.width
                        SampleRange {
                            id: playRange
                            objectName: "playRange"
                            Layout.fillWidth: true
                            startLabel: qsTr("Play Start:")
                            endLabel: qsTr("Play End:")
                            maxSamples: page.meta.nsamples
                            sampleRate: page.sampleRate
                            enabled: !loopBox.checked
                        }
                        RowLayout {
                            Label { text: qsTr("Loop:") }
                            CheckBox {
                                id: loopBox
                                objectName: "loopBox"
                            }
                        }
                    }
                }
            }
        }

        ColumnLayout {
            id: right
            objectName: "rightColumn"
            width: columns.width / 3
            spacing: -20

            GroupBox {
                objectName: "radioControls"
                title: qsTr("Radio Controls")
                Layout.fillWidth: true
                Layout.margins: 20

                GridLayout {
                    width: parent.width
                    columns: 2
                    columnSpacing: 10
                    rowSpacing: 2

                    Label { text: qsTr("Port:") }
                    ZELSwitch {
                        id: portSwitch
                        objectName: "portSwitch"
                        dark: true
                        checked: true
                        text: checked ? qsTr("Monitor In") : qsTr("Tx / Rx")
                        onCheckedChanged: streamcask.monitorIn = checked
                        Component.onCompleted: streamcask.monitorIn = checked
                        Connections {
                            target: streamcask
                            function onMonitorInChanged() { portSwitch.checked = streamcask.monitorIn }
                        }
                    }

                    Label { text: qsTr("Rx Atten:") }
                    RowLayout {
                        Layout.fillWidth: true
                        ValueField {
                            id: attenField
                            objectName: "attenField"
                            readOnly: page.attenLocked
                            value: streamcask.rxAtten / 2
                            decimals: 1
                            minimum: 0
                            maximum: 31.5
                            onEdited: streamcask.rxAtten = Math.round(newValue * 2)
                        }
                        Slider {
                            objectName: "attenSlider"
                            Layout.fillWidth: true
                            from: 0
                            to: 63
                            stepSize: 1
                            snapMode: Slider.SnapAlways
                            enabled: !page.attenLocked
                            value: streamcask.rxAtten
                            onMoved: streamcask.rxAtten = Math.round(value)
                        }
                    }

                    Label { text: qsTr("Rx Atten Auto:") }
                    CheckBox {
                        id: agcBox
                        objectName: "agcBox"
                        tristate: true
                        checkState: Qt.Unchecked
                        // Unchecked and checked by clicks; never checked by a
                        // click while recording.
                        nextCheckState: function () {
                            if (streamcask.recordActive)
                                return Qt.Unchecked
                            return checkState === Qt.Unchecked ? Qt.Checked : Qt.Unchecked
                        }
                        onCheckStateChanged: streamcask.agc(checkState === Qt.Checked)
                        // A recording keeps the attenuation it started with:
                        // automatic gain pauses for it and resumes after it.
                        Connections {
                            target: streamcask
                            function onRecordActiveChanged() {
                                if (streamcask.recordActive && agcBox.checkState === Qt.Checked)
                                    agcBox.checkState = Qt.PartiallyChecked
                                else if (!streamcask.recordActive && agcBox.checkState === Qt.PartiallyChecked)
                                    agcBox.checkState = Qt.Checked
                            }
                        }
                    }

                    Label { text: qsTr("Tx dBm:") }
                    RowLayout {
                        Layout.fillWidth: true
                        ValueField {
                            objectName: "txField"
                            readOnly: streamcask.playActive
                            value: streamcask.txPower
                            decimals: 2
                            minimum: -60
                            maximum: 5
                            onEdited: {
                                page.txAsked = NaN
                                streamcask.txPower = newValue
                            }
                        }
                        Slider {
                            objectName: "txSlider"
                            Layout.fillWidth: true
                            from: -60
                            to: 5
                            stepSize: 0.01
                            snapMode: Slider.SnapAlways
                            value: streamcask.txPower
                            onMoved: {
                                page.txAsked = NaN
                                streamcask.txPower = Math.round(value * 100) / 100
                            }
                        }
                    }

                    Label { text: qsTr("Tx Relative dB:"); visible: page.isRecording }
                    ValueField {
                        objectName: "txRelativeField"
                        visible: page.isRecording
                        value: streamcask.txPower - page.rxOffset + streamcask.digGain
                        decimals: 2
                        minimum: -60 - page.rxOffset + streamcask.digGain
                        maximum: 5 - page.rxOffset + streamcask.digGain
                        onEdited: {
                            page.txAsked = NaN
                            streamcask.txPower = newValue + page.rxOffset - streamcask.digGain
                        }
                    }

                    Label { text: qsTr("Digital Gain dB:"); visible: page.advanced }
                    RowLayout {
                        visible: page.advanced
                        ValueField {
                            objectName: "digGainField"
                            readOnly: streamcask.playActive
                            value: streamcask.digGain
                            decimals: 2
                            minimum: -6
                            maximum: 50
                            onEdited: streamcask.digGain = newValue
                        }
                        Button {
                            objectName: "zeroGainButton"
                            text: qsTr("Zero")
                            onClicked: streamcask.digGain = 0
                        }
                    }
                }
            }

            GroupBox {
                objectName: "spectrumGroup"
                title: qsTr("Spectrum")
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.margins: 20

                Giraffe {
                    objectName: "spectrumPlot"
                    anchors.fill: parent
                    model: streamcask.spectrumModel
                    xy: "2400000000, 20, 82000000 x -140"

                    // The y axis's unit: volts squared into 50 ohm, so a tone
                    // of P dBm at the connector peaks at P - 13.01.
                    Text {
                        objectName: "spectrumUnit"
                        x: parent.inner.x
                        y: 0
                        height: parent.inner.y
                        verticalAlignment: Text.AlignVCenter
                        font.family: Style.fontFamily
                        font.pixelSize: parent.fontSize
                        color: Style.dark
                        text: qsTr("dB re 1 V² into 50 Ω (a tone of P dBm peaks at P − 13.01)")
                    }
                }
            }

            GroupBox {
                objectName: "adcGroup"
                title: qsTr("ADC Data")
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.margins: 20

                Giraffe {
                    objectName: "adcPlot"
                    anchors.fill: parent
                    model: streamcask.samplesModel
                    xy: "0, 2048, 1023 x -4096"
                }
            }
        }
    }

    // ---- status bar ----------------------------------------------------------

    footer: Pane {
        objectName: "statusBar"
        padding: 4

        RowLayout {
            anchors.fill: parent
            spacing: 10

            Label {
                objectName: "diskText"
                color: "forestgreen"
                text: qsTr("Total: ") + streamcask.diskInfo.total_bytes.toSI() + qsTr("B, Free: ")
                      + streamcask.diskInfo.free_bytes.toSI() + "B"
            }
            ToolSeparator {}
            Label {
                objectName: "recordTimeText"
                color: "forestgreen"
                text: qsTr("Record time: ") + page.duration(streamcask.diskInfo.free_bytes / page.fullRateBytesPerSecond)
                ToolTip.visible: recordTimeHover.hovered
                ToolTip.text: qsTr("Recording time left on the disk at the full rate of 200 MS/s")
                HoverHandler { id: recordTimeHover }
            }
            ToolSeparator {}
            Activity {
                objectName: "transferStatus"
                label: qsTr("Transfer: ")
                idleText: qsTr("No transfer active")
                active: streamcask.transferActive
                progress: streamcask.transferProgress
                onCancel: streamcask.cancelTransfer()
            }
            ToolSeparator {}
            Activity {
                objectName: "playStatus"
                label: qsTr("Play: ")
                idleText: qsTr("No playback active")
                active: streamcask.playActive
                progress: streamcask.playProgress
                onCancel: streamcask.cancelPlay()
            }
            ToolSeparator {}
            Activity {
                objectName: "recordStatus"
                label: qsTr("Record: ")
                idleText: qsTr("No record active")
                active: streamcask.recordActive
                progress: streamcask.recordProgress
                onCancel: streamcask.cancelRecord()
            }
            Item {
                Layout.fillWidth: true
            }
        }
    }

    // ---- dialogs -------------------------------------------------------------

    NewFileDialog {
        id: newFileDialog
        objectName: "newFileDialog"
    }
    UploadDialog {
        id: uploadDialog
        objectName: "uploadDialog"
    }
    DownloadDialog {
        id: downloadDialog
        objectName: "downloadDialog"
    }
    ZELDialog {
        id: deleteDialog
        objectName: "deleteDialog"
        property var fd: 0
        property string name: ""
        title: qsTr("Delete ") + name + "?"
        standardButtons: Dialog.Ok | Dialog.Cancel
        onAccepted: streamcask.deleteFile(fd)
    }
    // Close while something runs: says what stops; Stop and close cancels
    // it all and closes once the instrument has ended each activity (a
    // stopped recording keeps what it recorded).
    ZELDialog {
        id: closeDialog
        objectName: "closeDialog"
        property bool stopping: false
        title: qsTr("Close StreamCask?")
        standardButtons: Dialog.Yes | Dialog.Cancel
        onAboutToShow: stopping = false
        onAccepted: {
            stopping = true
            if (streamcask.recordActive)
                streamcask.cancelRecord()
            if (streamcask.playActive)
                streamcask.cancelPlay()
            if (streamcask.transferActive)
                streamcask.cancelTransfer()
            if (page.runningText === "")
                page.quit()
        }
        Component.onCompleted: standardButton(Dialog.Yes).text = qsTr("Stop and close")
        width: 30 * Style.rowFontSize

        Label {
            objectName: "closeText"
            width: closeDialog.availableWidth
            text: page.runningText
            wrapMode: Text.WordWrap
        }
    }
    Connections {
        target: page
        function onRunningTextChanged() {
            if (closeDialog.stopping && page.runningText === "")
                page.quit()
        }
    }
    // Help: the guide's address, besides asking the desktop to open it (a
    // browser that fails to start says nothing).
    ZELDialog {
        id: helpDialog
        objectName: "helpDialog"
        property string url: ""
        function show() {
            url = streamcask.docsUrl()
            open()
            streamcask.showDocs()
        }
        title: qsTr("User guide")
        standardButtons: Dialog.Close

        ColumnLayout {
            spacing: 8
            Label {
                text: qsTr("The guide opens in your web browser. If it does not, open this address:")
            }
            RowLayout {
                TextField {
                    id: urlField
                    objectName: "helpUrl"
                    Layout.preferredWidth: 24 * Style.rowFontSize
                    readOnly: true
                    selectByMouse: true
                    text: helpDialog.url
                }
                Button {
                    objectName: "helpCopy"
                    text: qsTr("Copy")
                    onClicked: {
                        urlField.selectAll()
                        urlField.copy()
                        copiedText.visible = true
                    }
                }
            }
            Label {
                id: copiedText
                objectName: "helpCopied"
                visible: false
                color: "forestgreen"
                text: qsTr("Copied to the clipboard.")
            }
        }
        onAboutToShow: copiedText.visible = false
    }
    ZELDialog {
        id: aboutDialog
        objectName: "aboutDialog"
        title: qsTr("About")
        standardButtons: Dialog.Ok
        // Asked of the instrument each time the dialog opens.
        onAboutToShow: {
            firmwareText.text = streamcask.firmware
            fpgaText.text = streamcask.fpga
        }

        GridLayout {
            columns: 2
            columnSpacing: 10
            Label { text: qsTr("Version:") }
            Label { objectName: "versionText"; text: "1.2" }
            Label { text: qsTr("Firmware:") }
            Label { id: firmwareText; objectName: "firmwareText" }
            Label { text: qsTr("FPGA:") }
            Label { id: fpgaText; objectName: "fpgaText" }
        }
    }
}
