/*
 * Presents the instrument's files as a list model that fetches a file's record when a view first
 * asks for it. data() starts the request and returns an empty record; the answer is queued to the
 * model's thread, where store() fills the row and announces the change, so the view asks again.
 * Recordings then get a second request, whose answer ends in storeGaps(). Answers are matched by
 * descriptor, not row, because a refresh may move or remove rows while they are under way.
 */
#include "lazy_file_list.hpp"

#include <QMetaObject>

#include <algorithm>

namespace StreamCask {

LazyFileList::LazyFileList(Interface& client, QObject* parent)
    : QmlModelBase(parent), client_(client), alive_(std::make_shared<Alive>())
{
    alive_->model = this;
    fds_ = client_.listFiles();
    // Four parallel vectors describe the rows, so they must change length together.
    records_.assign(fds_.size(), file{});
    requested_.assign(fds_.size(), false);
    arrived_.assign(fds_.size(), false);
}

LazyFileList::~LazyFileList()
{
    // Transport callbacks hold this mutex while they use the model pointer, so destruction waits
    // for them, and later ones find null and drop their answer.
    std::lock_guard lock(alive_->mutex);
    alive_->model = nullptr;
}

int LazyFileList::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(fds_.size());
}

QHash<int, QByteArray> LazyFileList::roleNames() const { return {{FdRole, "fd"}, {FileRole, "file"}}; }

QVariant LazyFileList::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.parent().isValid() || index.column() != 0 || index.row() < 0 ||
        static_cast<std::size_t>(index.row()) >= fds_.size())
        return {};
    const auto row = static_cast<std::size_t>(index.row());
    if (role == FdRole) return QVariant::fromValue(QmlInt64(fds_[row]));
    if (role != FileRole) return {};
    if (!requested_[row]) {
        // Set before the answer comes, so repeated calls for the row while it is pending send no
        // further requests.
        requested_[row] = true;
        const std::uint64_t fd = fds_[row];
        // The answer comes on a transport thread: hand it to the GUI thread,
        // unless the model is gone by then.
        client_.fileInfo(fd, [alive = alive_, fd](file record) {
            std::lock_guard lock(alive->mutex);
            if (!alive->model) return;
            LazyFileList* model = alive->model;
            QMetaObject::invokeMethod(
                model,
                [alive, fd, record = std::move(record)]() mutable {
                    // Looked up again because the model may have gone between queueing and
                    // running.
                    if (alive->model) alive->model->store(fd, std::move(record));
                },
                Qt::QueuedConnection);
        });
    }
    return QVariant::fromValue(records_[row]);
}

void LazyFileList::store(std::uint64_t fd, file record)
{
    // If descriptors 5, 7, 9 become 5, 9 while a request is pending, the answer for 9 belongs in
    // row 1, not row 2.
    const int row = rowOf(fd);
    if (row < 0) return; // the list was reloaded without it
    // Read before the record is moved from.
    const bool recording = record.meta.format == StreamCaskInterfaceEnums::REAL_12_RAW;
    records_[static_cast<std::size_t>(row)] = std::move(record);
    arrived_[static_cast<std::size_t>(row)] = true;
    const QModelIndex at = index(row);
    emit dataChanged(at, at, {FileRole});
    if (!recording) return;
    // What the recording lost follows as a second answer (a device program
    // that keeps no list never gives one).
    client_.fileGaps(fd, [alive = alive_, fd](recording_gaps gaps) {
        std::lock_guard lock(alive->mutex);
        if (!alive->model) return;
        // The texts are built here, on the callback's thread, so the queued call carries finished
        // strings.
        QMetaObject::invokeMethod(
            alive->model,
            [alive, fd, text = Interface::gapText(gaps), cut = Interface::incompleteText(gaps)]() {
                if (alive->model) alive->model->storeGaps(fd, text, cut);
            },
            Qt::QueuedConnection);
    });
}

void LazyFileList::storeGaps(std::uint64_t fd, const std::string& text, const std::string& incomplete)
{
    const int row = rowOf(fd);
    // After a full refresh, an old gap answer can arrive before the new record. It is dropped,
    // since store() would overwrite it and asks for the gaps again anyway.
    if (row < 0 || !arrived_[static_cast<std::size_t>(row)]) return;
    records_[static_cast<std::size_t>(row)].gaps = text;
    records_[static_cast<std::size_t>(row)].incomplete = incomplete;
    const QModelIndex at = index(row);
    emit dataChanged(at, at, {FileRole});
}

int LazyFileList::rowOf(std::uint64_t fd) const
{
    // The device lists descriptors in ascending order; a linear search also
    // copes with any other order.
    const auto it = std::find(fds_.begin(), fds_.end(), fd);
    return it == fds_.end() ? -1 : static_cast<int>(it - fds_.begin());
}

// Null for an unknown descriptor or a record not yet here. The pointer lasts until the next full
// refresh; a newer answer overwrites the record it points to.
const file* LazyFileList::cached(std::uint64_t fd) const
{
    const int row = rowOf(fd);
    if (row < 0 || !arrived_[static_cast<std::size_t>(row)]) return nullptr;
    return &records_[static_cast<std::size_t>(row)];
}

void LazyFileList::refresh()
{
    beginResetModel();
    try {
        fds_ = client_.listFiles();
    } catch (...) {
        // All four vectors are emptied and the reset is closed before rethrowing, so views are
        // left with a consistent empty list.
        fds_.clear();
        records_.clear();
        requested_.clear();
        arrived_.clear();
        endResetModel();
        throw;
    }
    records_.assign(fds_.size(), file{});
    requested_.assign(fds_.size(), false);
    arrived_.assign(fds_.size(), false);
    endResetModel();
}

void LazyFileList::refresh(QmlInt64 fd)
{
    const int row = rowOf(fd.value());
    if (row < 0) return;
    // `arrived_` stays set, so cached() and the view keep the old record until the new one comes.
    // The empty role list marks every role as changed, and the view's next read of the file role
    // sends the request.
    requested_[static_cast<std::size_t>(row)] = false;
    const QModelIndex at = index(row);
    emit dataChanged(at, at, {});
}

} // namespace StreamCask
