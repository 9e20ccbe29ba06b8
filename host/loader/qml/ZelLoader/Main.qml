import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls 1.4 as C1
import QtQuick.Layouts 1.15
import ZelLoader 1.0
import ZELQML 1.0

// The loader's root item: the instruments found on the left, the pages of
// the selected one on the right. It talks to the program only through the
// context properties app, commsThread, pluginModel and tessivModel.
Rectangle {
    id: main
    objectName: "main"

    // The selected instrument (a TessivListElement), null when none is
    // selected or when the selected one has vanished from the list.
    property QtObject currentTessiv: null
    // Left panel width / total width; rebound after every drag of the handle.
    property real splitRatio: 0.4

    readonly property var pages: ["Apps.qml", "Network.qml", "Info.qml"]

    function showError(msg) {
        errorDialog.text = String(msg)
        errorDialog.open()
    }

    // Clicking a row selects it; clicking the selected row clears the selection.
    function rowClicked(element) {
        select(element === currentTessiv ? null : element)
    }

    // The selected instrument went away (its element was deleted, as while
    // a plug-in ran): no tab stays checked among disabled tabs (the page
    // stays, its content hidden).
    onCurrentTessivChanged: if (!currentTessiv) tabs.checkedButton = null

    function select(element) {
        tabs.checkedButton = null
        currentTessiv = element
        if (element)
            appsTab.checked = true
        else
            pageStack.clear()
    }

    function showPage(index) {
        pageStack.replace(null, pages[index], { tessiv: currentTessiv })
    }

    width: 800
    height: 450
    color: Style.light

    C1.SplitView {
        id: split
        objectName: "split"
        anchors.fill: parent
        orientation: Qt.Horizontal

        handleDelegate: Rectangle {
            width: 1
            color: Style.bgdark
        }

        onResizingChanged: {
            if (resizing || split.width <= 0)
                return
            main.splitRatio = leftPanel.width / split.width
            leftPanel.width = Qt.binding(function () { return main.splitRatio * split.width })
            rightSide.width = Qt.binding(function () { return (1 - main.splitRatio) * split.width })
        }

        Rectangle {
            id: leftPanel
            objectName: "leftPanel"
            width: main.splitRatio * split.width
            color: Style.dark

            Item {
                id: status
                objectName: "status"
                width: parent.width
                height: Style.headerHeight

                Text {
                    id: statusText
                    objectName: "statusText"
                    anchors.left: parent.left
                    anchors.leftMargin: Style.headerFontSize / 2
                    anchors.right: spinner.visible ? spinner.left : parent.right
                    anchors.rightMargin: Style.headerFontSize / 2
                    height: parent.height
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    font.family: Style.fontFamily
                    font.pixelSize: Style.headerFontSize
                    color: Style.light
                    text: (instruments.count === 0 ? qsTr("No Tessiv found.") : qsTr("%1 found.").arg(instruments.count))
                          + (commsThread.searching ? qsTr(" Searching...") : qsTr(" Search stopped"))
                    ToolTip.visible: commsThread.searching && statusHover.hovered
                    ToolTip.text: qsTr("Searching %1").arg(commsThread.searchedPlaces)
                    HoverHandler { id: statusHover }
                }
                Text {
                    id: spinner
                    objectName: "spinner"
                    anchors.right: parent.right
                    anchors.rightMargin: Style.headerFontSize / 2
                    anchors.verticalCenter: parent.verticalCenter
                    visible: commsThread.searching
                    font.family: Style.iconFont
                    font.pixelSize: Style.headerFontSize
                    color: Style.light
                    text: Style.icons.spinner

                    // A turn a second in eighths, one frame each: the icon's eight dots
                    // look the same as a continuous turn, and the window is drawn 8
                    // times a second instead of as often as the renderer can (without
                    // vsync, as on a virtual or remote display, that took whole cores).
                    Timer {
                        objectName: "spinnerTimer"
                        interval: 125
                        repeat: true
                        running: spinner.visible
                        onTriggered: spinner.rotation = (spinner.rotation + 45) % 360
                    }
                }
            }

            ListView {
                id: instruments
                objectName: "tessivList"
                anchors.top: status.bottom
                anchors.bottom: parent.bottom
                width: parent.width
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: tessivModel
                ScrollBar.vertical: ScrollBar {}

                // The row of the selected instrument, -1 for none. Rows come
                // and go under it, so it is looked up again on every change.
                readonly property int selectedRow: {
                    count
                    if (!main.currentTessiv)
                        return -1
                    for (var i = 0; i < count; ++i)
                        if (tessivModel.get(i).modelData === main.currentTessiv)
                            return i
                    return -1
                }

                delegate: MenuHeader {
                    objectName: "tessivRow" + index
                    width: ListView.view.width
                    color: "transparent"
                    text: modelData.friendlyName + " (" + modelData.serial + ")"
                    // A long friendly name loses its middle, never the serial.
                    elide: Text.ElideMiddle
                    icon: modelData.connection === ZelEnums.USB ? Style.icons.usb : Style.icons.sitemap
                    ToolTip.visible: truncated && rowHover.hovered
                    ToolTip.text: text
                    HoverHandler { id: rowHover }

                    MouseArea {
                        anchors.fill: parent
                        onClicked: main.rowClicked(modelData)
                    }
                }

                // Drawn behind the rows (all of one height), so it can glide
                // from row to row.
                Rectangle {
                    id: selectionHighlight
                    objectName: "tessivHighlight"
                    parent: instruments.contentItem
                    z: -1
                    width: instruments.width
                    height: Style.headerHeight - 1
                    color: "#00afe6"
                    visible: instruments.selectedRow >= 0
                    y: Math.max(0, instruments.selectedRow) * Style.headerHeight

                    Behavior on y {
                        enabled: selectionHighlight.visible
                        NumberAnimation { duration: 200 }
                    }
                }
            }
        }

        Item {
            id: rightSide
            objectName: "rightSide"
            Layout.fillWidth: true

            ButtonGroup {
                id: tabs
                exclusive: true
            }

            RowLayout {
                id: tabRow
                width: parent.width
                height: Style.headerHeight
                spacing: 1

                ZELTabButton {
                    id: appsTab
                    objectName: "appsTab"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.fillHeight: true
                    text: qsTr("Apps")
                    checkable: true
                    enabled: main.currentTessiv !== null
                    ButtonGroup.group: tabs
                    onCheckedChanged: if (checked) main.showPage(0)
                }
                ZELTabButton {
                    id: networkTab
                    objectName: "networkTab"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.fillHeight: true
                    text: qsTr("Network")
                    checkable: true
                    enabled: main.currentTessiv !== null
                    ButtonGroup.group: tabs
                    onCheckedChanged: if (checked) main.showPage(1)
                }
                ZELTabButton {
                    id: infoTab
                    objectName: "infoTab"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.fillHeight: true
                    text: qsTr("Info")
                    checkable: true
                    enabled: main.currentTessiv !== null
                    ButtonGroup.group: tabs
                    onCheckedChanged: if (checked) main.showPage(2)
                }
            }

            StackView {
                id: pageStack
                objectName: "pageStack"
                anchors.top: tabRow.bottom
                anchors.bottom: parent.bottom
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.margins: Style.headerFontSize
                clip: true
            }
        }
    }

    ZELDialog {
        id: errorDialog
        objectName: "errorDialog"

        property alias text: errorText.text

        // While a plug-in runs this item is out of the window, so the dialog
        // opens in the window's own content item.
        parent: (typeof app !== "undefined" && app && app.contentItem) ? app.contentItem : main
        title: qsTr("Error")
        standardButtons: Dialog.Ok
        // A set width: the button box would otherwise size the dialog by
        // itself and the dialog the box.
        width: Math.max(errorText.width, 12 * Style.rowFontSize) + leftPadding + rightPadding

        Label {
            id: errorText
            objectName: "errorText"
            // Long messages wrap at most of the window's width.
            width: Math.min(unwrapped.implicitWidth, 0.7 * main.width)
            wrapMode: Text.Wrap
            font.family: Style.fontFamily
            font.pixelSize: Style.rowFontSize

            // The message's width on one line (the dialog sizes itself by
            // its one content item, so the measure sits in here).
            Text {
                id: unwrapped
                visible: false
                text: errorText.text
                font: errorText.font
            }
        }
    }
}
