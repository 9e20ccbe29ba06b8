// A stand-in for the loader's interface until the real one is built in:
// lists the instruments and the plug-ins and shows errors. It uses only what
// the real interface uses: the context properties and showError.
import QtQuick 2.12
import QtQuick.Controls 2.12

Rectangle {
    id: root
    objectName: "loaderRoot"
    color: "#FFFFFF"
    anchors.fill: parent

    function showError(msg) {
        errorText.text = msg
        errorDialog.open()
    }

    Column {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 6
        Label {
            objectName: "status"
            text: (tessivModel.rowCount() === 0 && list.count === 0 ? "No Tessiv found." : list.count + " found.")
                  + (commsThread.searching ? " Searching..." : " Search stopped")
        }
        ListView {
            id: list
            width: parent.width
            height: parent.height / 2
            model: tessivModel
            delegate: Label { text: modelData.friendlyName + " (" + modelData.serial + ")" }
        }
        Label { text: pluginModel.rowCount() + " application(s)" }
    }

    Dialog {
        id: errorDialog
        title: "Error"
        anchors.centerIn: parent
        standardButtons: Dialog.Ok
        Label { id: errorText }
    }
}
