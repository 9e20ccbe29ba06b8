import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import ZELQML 1.0

// The instrument's network settings: what is configured, and what is in use.
Rectangle {
    id: page
    objectName: "networkPage"

    property var tessiv: null
    property bool completed: false

    function refresh() {
        if (tessiv)
            tessiv.getNetwork()
    }

    // The element answers getNetwork before it returns, so the connection
    // must be on the new element before the query goes out.
    function follow() {
        answers.target = tessiv
        refresh()
    }

    color: Style.light
    onTessivChanged: if (completed) follow()
    Component.onCompleted: {
        completed = true
        follow()
    }

    Connections {
        id: answers
        target: null
        function onNetworkChanged() {
            dhcp.checked = page.tessiv.dhcp
            ipInput.setIp(page.tessiv.ip)
            subnetInput.setIp(page.tessiv.subnet)
            gatewayInput.setIp(page.tessiv.gateway)
            hostname.text = page.tessiv.hostname
        }
    }

    ColumnLayout {
        objectName: "content"
        anchors.fill: parent
        anchors.margins: Style.rowFontMetrics.averageCharacterWidth
        spacing: 5
        visible: !!page.tessiv
        enabled: visible

        // The rows scroll when the window is too low for all of them; the
        // buttons stay in sight.
        Flickable {
            id: rowsView
            objectName: "rows"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: rows.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            // Only there when needed, and beside the rows, not over their
            // right-aligned values.
            ScrollBar.vertical: ScrollBar {
                id: rowsBar
                visible: rowsView.contentHeight > rowsView.height
                policy: ScrollBar.AlwaysOn
            }

            ColumnLayout {
                id: rows
                width: rowsView.width - (rowsBar.visible ? rowsBar.width : 0)
                spacing: 5

                MenuItemRow {
                    objectName: "dhcpRow"
                    text: qsTr("DHCP On/Off:")
                    ZELCheckBox {
                        id: dhcp
                        objectName: "dhcpCheckBox"
                        dark: true
                    }
                }
                MenuItemRow {
                    objectName: "ipRow"
                    text: qsTr("IP:")
                    visible: !dhcp.checked
                    IPInput {
                        id: ipInput
                        objectName: "ipInput"
                    }
                }
                MenuItemRow {
                    objectName: "subnetRow"
                    text: qsTr("Subnet Mask:")
                    visible: !dhcp.checked
                    IPInput {
                        id: subnetInput
                        objectName: "subnetInput"
                    }
                }
                MenuItemRow {
                    objectName: "gatewayRow"
                    text: qsTr("Gateway:")
                    visible: !dhcp.checked
                    IPInput {
                        id: gatewayInput
                        objectName: "gatewayInput"
                    }
                }
                MenuItemRow {
                    objectName: "hostnameRow"
                    text: qsTr("Hostname:")
                    rightJustifyContent: false
                    TextField {
                        id: hostname
                        objectName: "hostnameField"
                        Layout.fillWidth: true
                        horizontalAlignment: TextInput.AlignRight
                        selectByMouse: true
                        font.family: Style.fontFamily
                        font.pixelSize: Style.rowFontSize
                        text: page.tessiv ? page.tessiv.hostname : ""
                    }
                }
                MenuItemRow {
                    objectName: "currentIpRow"
                    text: qsTr("Current IP:")
                    Value { objectName: "currentIp"; text: page.tessiv ? page.tessiv.currentIp.join(".") : "" }
                }
                MenuItemRow {
                    objectName: "currentSubnetRow"
                    text: qsTr("Current Subnet:")
                    Value { objectName: "currentSubnet"; text: page.tessiv ? page.tessiv.currentSubnet.join(".") : "" }
                }
                MenuItemRow {
                    objectName: "currentGatewayRow"
                    text: qsTr("Current Gateway:")
                    Value { objectName: "currentGateway"; text: page.tessiv ? page.tessiv.currentGateway.join(".") : "" }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 3

            ZELButton {
                objectName: "refreshNetworkButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: qsTr("Refresh Network")
                onClicked: page.refresh()
            }
            ZELButton {
                objectName: "setNetworkButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: qsTr("Set Network")
                onClicked: page.tessiv.setNetwork(dhcp.checked, ipInput.ip, subnetInput.ip, gatewayInput.ip, hostname.text)
            }
        }
    }

    // A value the user can select and copy but not change.
    component Value: TextInput {
        readOnly: true
        selectByMouse: true
        font.family: Style.fontFamily
        font.pixelSize: Style.rowFontSize
        color: Style.dark
    }
}
