#pragma once
// A list model of QObject elements that it owns, for QML: one role, 256
// "modelData", whose data is the element pointer. Elements are deleted when
// they are removed or replaced and when the model is destroyed.
#include <QByteArray>
#include <QHash>
#include <QVariant>

#include <cstddef>
#include <deque>
#include <memory>
#include <type_traits>

#include "qml_model_base.hpp"

template <typename T> class QmlListModel : public QmlModelBase {
    static_assert(std::is_base_of_v<QObject, T>, "elements are QObjects");

public:
    static constexpr int ModelDataRole = Qt::UserRole; // 256

    using QmlModelBase::QmlModelBase;
    ~QmlListModel() override { clear(); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(items_.size());
    }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role != ModelDataRole || !inRange(index.row()) || index.column() != 0 || index.parent().isValid())
            return {};
        return QVariant::fromValue(items_[static_cast<std::size_t>(index.row())]);
    }

    // Replaces the element of a row (role 256 only) with the T* the value
    // holds; the old element is deleted. A null or foreign value is refused.
    bool setData(const QModelIndex& index, const QVariant& value, int role = ModelDataRole) override
    {
        if (role != ModelDataRole || !inRange(index.row())) return false;
        T* element = qobject_cast<T*>(value.value<QObject*>());
        if (!element) return false;
        T*& slot = items_[static_cast<std::size_t>(index.row())];
        if (slot == element) return true;
        delete slot;
        slot = element;
        emit dataChanged(index, index, {ModelDataRole});
        return true;
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        return QmlModelBase::flags(index) | (index.isValid() ? Qt::ItemIsEditable : Qt::NoItemFlags);
    }

    QHash<int, QByteArray> roleNames() const override { return {{ModelDataRole, "modelData"}}; }

    // Takes ownership; the element is added as the last row.
    void append(T* element)
    {
        const int row = rowCount();
        beginInsertRows(QModelIndex(), row, row);
        items_.push_back(element);
        endInsertRows();
    }
    void append(std::unique_ptr<T> element) { append(element.release()); }

    // Removes and deletes the element of a row; nothing for a row out of
    // range.
    void remove(int row)
    {
        if (!inRange(row)) return;
        beginRemoveRows(QModelIndex(), row, row);
        T* element = items_[static_cast<std::size_t>(row)];
        items_.erase(items_.begin() + row);
        endRemoveRows();
        delete element;
    }

    // Removes and deletes every element.
    void clear()
    {
        if (items_.empty()) return;
        beginRemoveRows(QModelIndex(), 0, rowCount() - 1);
        std::deque<T*> gone;
        gone.swap(items_);
        endRemoveRows();
        for (T* element : gone) delete element;
    }

    // The element of a row (null out of range); the model keeps it.
    T* at(int row) const { return inRange(row) ? items_[static_cast<std::size_t>(row)] : nullptr; }
    int size() const { return rowCount(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    bool inRange(int row) const { return row >= 0 && static_cast<std::size_t>(row) < items_.size(); }

    std::deque<T*> items_;
};
