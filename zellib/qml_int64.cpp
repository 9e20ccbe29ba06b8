#include "qml_int64.hpp"

#include <QMetaType>

void QmlInt64::registerType()
{
    static const bool once = [] {
        qRegisterMetaType<QmlInt64>("QmlInt64");
        QMetaType::registerConverter<QmlInt64, QString>(&QmlInt64::toString);
        QMetaType::registerConverter<QString, QmlInt64>(&QmlInt64::fromString);
        QMetaType::registerComparators<QmlInt64>();
        return true;
    }();
    (void)once;
}
