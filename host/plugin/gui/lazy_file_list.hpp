#pragma once
// The instrument's files as a list model that asks for each file's record
// only when a view first shows its row: listing thousands of files costs
// one command per 8000 descriptors, and the records follow as they are
// needed (asynchronous FILESYSTEM_INFO, answered on a transport thread and
// stored on the GUI thread).
#include <QHash>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/interface/streamcask_interface.hpp"
#include "plugin/interface/streamcask_types.hpp"
#include "zellib/qml_int64.hpp"
#include "zellib/qml_model_base.hpp"

namespace StreamCask {

class LazyFileList : public QmlModelBase {
    Q_OBJECT
public:
    enum Roles { FdRole = Qt::UserRole, FileRole = Qt::UserRole + 1 }; // 256 "fd", 257 "file"

    // Lists the files once (sync) through `client`, which outlives the model.
    explicit LazyFileList(Interface& client, QObject* parent = nullptr);
    ~LazyFileList() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Reloads the whole list (a model reset).
    Q_INVOKABLE void refresh();
    // Asks for one file's record again; nothing when the list lacks it.
    Q_INVOKABLE void refresh(QmlInt64 fd);

    const std::vector<std::uint64_t>& descriptors() const { return fds_; }
    // The cached record of a file, if it has arrived.
    const file* cached(std::uint64_t fd) const;

private:
    // Stores an answer (GUI thread) in the row that still holds its file.
    void store(std::uint64_t fd, file record);
    // A recording's gap text, once its record is there.
    void storeGaps(std::uint64_t fd, const std::string& text, const std::string& incomplete = {});
    int rowOf(std::uint64_t fd) const;

    // Lets answers that arrive after the model is gone find nothing.
    struct Alive {
        std::mutex mutex;
        LazyFileList* model;
    };

    Interface& client_;
    std::vector<std::uint64_t> fds_;
    mutable std::vector<file> records_;
    mutable std::vector<bool> requested_;
    std::vector<bool> arrived_;
    std::shared_ptr<Alive> alive_;
};

} // namespace StreamCask
