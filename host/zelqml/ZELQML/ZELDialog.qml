import QtQuick 2.15
import QtQuick.Controls 2.15

// Modal, centred in its parent, over a dimmed window and inside a frame.
// A click outside does not close it (what was typed stays); Escape is
// Cancel; Return or Enter is Ok while Ok can be pressed. A dialog with
// buttons of its own names its Ok button in `okButton`.
Dialog {
    id: dialog

    property Item okButton: null

    // Ok (or Yes) as if clicked, when it is shown and enabled.
    function acceptByKey() {
        var ok = okButton || standardButton(Dialog.Ok) || standardButton(Dialog.Yes)
        if (!ok || !ok.enabled || !ok.visible)
            return false
        ok.clicked()
        return true
    }

    modal: true
    anchors.centerIn: parent
    closePolicy: Popup.CloseOnEscape
    font.family: Style.fontFamily
    font.pixelSize: Style.rowFontSize

    Overlay.modal: Rectangle {
        color: Qt.rgba(0.16, 0.2, 0.25, 0.45)
    }
    background: Rectangle {
        color: dialog.palette.window
        border.color: Style.dark
        border.width: 1
        radius: 3
    }

    // After the event that called it (a text field's accepted comes before
    // its editingFinished, which commits what was typed).
    function acceptLater() {
        Qt.callLater(acceptByKey)
    }

    // Return or Enter while the dialog is open and no text field has the
    // focus (a text field keeps them: its onAccepted calls acceptLater).
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: dialog.opened
        onActivated: dialog.acceptByKey()
    }
}
