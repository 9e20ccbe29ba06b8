// The loader's root item as the tests need it: it keeps what showError got.
import QtQuick 2.12

Rectangle {
    objectName: "loaderRoot"
    color: "#FFFFFF"
    property var errors: []
    function showError(msg) {
        errors = errors.concat([msg])
    }
}
