#include "qml_int64.hpp"

#include <QMetaType>

void QmlInt64::registerType()
{
    // Both PC programs and a plug-in each carry a copy of this code; the
    // first to run registers for the whole process.
    static const bool once = [] {
        qRegisterMetaType<QmlInt64>("QmlInt64");
        if (!QMetaType::hasRegisteredConverterFunction<QmlInt64, QString>())
            QMetaType::registerConverter<QmlInt64, QString>(&QmlInt64::toString);
        if (!QMetaType::hasRegisteredConverterFunction<QString, QmlInt64>())
            QMetaType::registerConverter<QString, QmlInt64>(&QmlInt64::fromString);
        if (!QMetaType::hasRegisteredComparators<QmlInt64>()) QMetaType::registerComparators<QmlInt64>();
        return true;
    }();
    (void)once;
}
