import QtQuick 2.15
import QtQuick.Controls 2.15

// Modal, centred in its parent.
Dialog {
    modal: true
    anchors.centerIn: parent
    font.family: Style.fontFamily
    font.pixelSize: Style.rowFontSize
}
