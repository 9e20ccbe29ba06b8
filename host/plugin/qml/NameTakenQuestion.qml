import QtQuick 2.15
import QtQuick.Controls 2.15
import ZELQML 1.0

// Asked before a second file of a name the instrument already has is made:
// the command line then tells such files apart only by their ids (#ID). Yes goes
// on (`accepted`), Cancel goes back (`rejected`).
ZELDialog {
    id: question

    property string name: ""
    property var ids: []

    title: qsTr("The name is taken")
    standardButtons: Dialog.Yes | Dialog.Cancel
    width: 30 * Style.rowFontSize
    Component.onCompleted: standardButton(Dialog.Yes).text = qsTr("Make a second one")

    Label {
        objectName: "nameTakenText"
        width: question.availableWidth
        wrapMode: Text.WordWrap
        text: (question.ids.length === 1
               ? qsTr("A file named \"%1\" is on the instrument already (id %2).")
               : qsTr("Files named \"%1\" are on the instrument already (ids %2)."))
              .arg(question.name).arg(question.ids.map(function (id) { return "#" + id }).join(", "))
              + " " + qsTr("Make a second file of that name? The command line then tells them apart only by their ids (#ID).")
    }
}
