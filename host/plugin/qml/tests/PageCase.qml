import QtQuick 2.15
import QtTest 1.2
import StreamCaskInterfaceEnums 1.0

// A test case around a fresh page on a reset fake controller, with helpers
// to find the page's parts and to select files.
TestCase {
    id: test
    width: 1200
    height: 700
    visible: true
    when: windowShown

    property var page
    readonly property var pageComponent: Qt.createComponent("qrc:/StreamCask/StreamCask.qml")

    // Files of each kind: a fresh recording (no samples yet), a finished
    // recording, an uploaded 16-bit file, an uploaded file without samples.
    readonly property var files: ({
        recording: { name: "rec", format: FileFormat.REAL_12_RAW, nsamples: 0, blocks: 2931 },
        recorded: { name: "rec2", format: FileFormat.REAL_12_RAW, nsamples: 1000000, blocks: 2931, frags: 2,
                    min_frag: 1000, freq: 2440000000, sample_rate: 200000000, atten: 13, monitor_in: 1 },
        uploaded: { name: "up", format: FileFormat.REAL_16, nsamples: 4096, blocks: 16, sample_rate: 200000000 },
        empty: { name: "none", format: FileFormat.CPLX_16, nsamples: 0, blocks: 0 }
    })

    // What the page's dialogs still create asynchronously is finished while
    // the view lives (see Incubation in qml_tests.cpp).
    function cleanupTestCase() {
        compare(incubation.finish(60000), 0, "objects still being created")
    }

    function init() {
        streamcask.reset()
        compare(pageComponent.status, Component.Ready, pageComponent.errorString())
        page = createTemporaryObject(pageComponent, test, { width: test.width, height: test.height })
        verify(page)
        streamcask.clearCalls()
    }

    function child(name, parentItem) {
        var found = findChild(parentItem || page, name)
        verify(found, name + " not found")
        return found
    }
    // Adds a file (a key of `files` or a record) and selects its row by a click.
    function addAndSelect(file) {
        var row = streamcask.fileListModel.append(typeof file === "string" ? files[file] : file)
        selectRow(row)
        return row
    }
    function selectRow(row) {
        tryVerify(function () { return findChild(page, "fileRow" + row) !== null }, 5000, "fileRow" + row)
        mouseClick(findChild(page, "fileRow" + row))
        compare(child("fileList").currentIndex, row)
    }
    function fdText(row) {
        return streamcask.fileListModel.fdAt(row).text
    }
    // Replaces a field's text by typing, then presses Return.
    // Types into a field, then gives the focus to the page (which commits
    // the text as leaving the field does) without pressing Return, which in
    // a dialog would press Ok.
    function typeText(field, text) {
        field.forceActiveFocus()
        field.selectAll()
        for (var i = 0; i < text.length; ++i)
            keyClick(text[i])
        page.forceActiveFocus()
    }
    function typeInto(field, text) {
        field.forceActiveFocus()
        field.selectAll()
        for (var i = 0; i < text.length; ++i)
            keyClick(text[i])
        keyClick(Qt.Key_Return)
    }
}
