/*
 * Works through the virtual rowCount, roleNames and data, so a derived model's own roles appear
 * without further code.
 */
#include "qml_model_base.hpp"

QVariantMap QmlModelBase::get(int row) const
{
    QVariantMap map;
    if (row < 0 || row >= rowCount()) return map;
    const QModelIndex at = index(row, 0);
    const auto roles = roleNames();
    for (auto it = roles.cbegin(); it != roles.cend(); ++it)
        map.insert(QString::fromUtf8(it.value()), data(at, it.key()));
    return map;
}
