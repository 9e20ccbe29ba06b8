import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import ZELQML 1.0

// One activity of the status bar: its progress and a cancel button while it
// runs, else a line saying it does not.
RowLayout {
    id: activity

    property string label
    property string idleText
    property bool active: false
    property real progress: 0

    signal cancel()

    // The progress as shown: sampled ten times a second while active, since
    // a transfer reports it thousands of times a second and every change
    // would cost a frame.
    property real shownProgress: 0
    Timer {
        interval: 100
        repeat: true
        running: activity.active
        triggeredOnStart: true
        onTriggered: activity.shownProgress = activity.progress
    }

    spacing: 4

    Label {
        text: activity.label
    }
    ProgressBar {
        objectName: "progressBar"
        visible: activity.active
        Layout.preferredWidth: 80
        from: 0
        to: 1
        value: activity.shownProgress
    }
    Label {
        objectName: "percentText"
        visible: activity.active
        text: (activity.shownProgress * 100).toFixed(1) + "%"
    }
    ToolButton {
        objectName: "cancelButton"
        visible: activity.active
        icon.source: "qrc:/icons/ban.svg"
        icon.width: 14
        icon.height: 14
        padding: 2
        ToolTip.visible: hovered
        ToolTip.text: qsTr("Cancel")
        onClicked: activity.cancel()
    }
    Label {
        objectName: "idleText"
        visible: !activity.active
        text: activity.idleText
    }
}
