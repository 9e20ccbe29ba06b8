import QtQuick 2.12
Rectangle { notAProperty: 1 }
