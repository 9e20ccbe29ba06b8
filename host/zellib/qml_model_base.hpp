#pragma once
// Base of the PC programs' list models: QML reaches a row's data by role
// name through get(row), e.g. model.get(0).modelData.
#include <QAbstractListModel>
#include <QVariantMap>

class QmlModelBase : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    // Every role of roleNames() mapped to the row's data; an empty map for a
    // row out of range.
    Q_INVOKABLE QVariantMap get(int row) const;
};
