#include "comms_thread.hpp"

#include <QLoggingCategory>
#include <QThreadPool>

#include <algorithm>

#include "device_busy_exception.hpp"
#include "zelqml/handler_application.hpp"

// The per-report debug lines come twice a second per instrument: off unless
// QT_LOGGING_RULES="zelloader.comms.debug=true".
Q_LOGGING_CATEGORY(lcComms, "zelloader.comms", QtInfoMsg)

QString CommsThread::searchedPlaces()
{
    const QString setting = qEnvironmentVariable("TESSIV_SEARCH").trimmed();
    return tr("USB and %1").arg(setting.isEmpty() ? QStringLiteral("127.0.0.1") : setting);
}

CommsThread::CommsThread(loader::Clock clock, QObject* parent)
    : QObject(parent), search_(&HandlerApplication::reportException), clock_(std::move(clock))
{
    connect(&cleanupTimer_, &QTimer::timeout, this, &CommsThread::cleanup, Qt::DirectConnection);
    connect(this, &CommsThread::nurseryAdded, this, &CommsThread::moveToModel, Qt::QueuedConnection);
    installCallback();
    search_.start();
    cleanupTimer_.start(kCleanupPeriodMs);
    emit searchingChanged();
}

CommsThread::~CommsThread()
{
    search_.stop();
    cleanupTimer_.stop();
    search_.set_callback({});
    // The opens under way use this object: wait until each has left the
    // pending set (an open is bounded by the transport's timeouts).
    std::unique_lock lock(mutex_);
    openEnded_.wait(lock, [&] { return pending_.empty(); });
}

void CommsThread::installCallback()
{
    search_.set_callback([this](const TessivDevice& d) { deviceReported(d); });
}

void CommsThread::startSearch()
{
    installCallback();
    search_.start();
    cleanupTimer_.start(kCleanupPeriodMs);
    emit searchingChanged();
}

void CommsThread::stopSearch()
{
    search_.stop();
    cleanupTimer_.stop();
    emit searchingChanged();
}

void CommsThread::deviceReported(const TessivDevice& device)
{
    std::lock_guard lock(mutex_);
    qCDebug(lcComms).noquote() << "Found:"
                               << loader::enumKey(static_cast<ZelEnums::TransportType>(device.transportType()))
                               << "MM:" << model_.rowCount() << "F:" << pending_.size() << "N:" << nursery_.size();
    for (TessivListElement* e : model_) {
        if (e->device().sameDevice(device)) {
            e->setLastSeen(clock_());
            return;
        }
    }
    for (const auto& p : pending_)
        if (p->sameDevice(device)) return;
    for (const auto& e : nursery_)
        if (e->device().sameDevice(device)) return;
    const TessivDevice* entry = pending_.insert(device.clone()).first->get();
    QThreadPool::globalInstance()->start([this, entry] { open(entry); });
}

std::size_t CommsThread::opening()
{
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void CommsThread::open(const TessivDevice* pending)
{
    // Only this task removes its entry, so it stays valid until then.
    try {
        auto element = std::make_unique<TessivListElement>(pending->clone(), clock_);
        element->moveToThread(thread());
        std::lock_guard lock(mutex_);
        nursery_.push_back(std::move(element));
        emit nurseryAdded();
    } catch (const DeviceBusyException& e) {
        qCWarning(lcComms) << "Instrument not available:" << e.what();
    } catch (ExceptionFormat& e) {
        e.rewrap("Device open failed with: {}");
        HandlerApplication::reportException();
    } catch (...) {
        HandlerApplication::reportException();
    }
    std::lock_guard lock(mutex_);
    pending_.erase(std::find_if(pending_.begin(), pending_.end(),
                                [&](const std::unique_ptr<TessivDevice>& p) { return p.get() == pending; }));
    openEnded_.notify_all();
}

void CommsThread::moveToModel()
{
    std::lock_guard lock(mutex_);
    while (!nursery_.empty()) {
        nursery_.front()->setLastSeen(clock_());
        model_.append(std::move(nursery_.front()));
        nursery_.pop_front();
        qCDebug(lcComms) << "Found Tessiv!";
    }
}

void CommsThread::cleanup()
{
    std::lock_guard lock(mutex_);
    const std::int64_t now = clock_();
    for (int row = 0; const TessivListElement* e = model_.at(row);) {
        const std::int64_t age = now - e->lastSeen();
        const bool fresh = (e->connection() == ZelEnums::USB && age <= kUsbLimitNs) ||
                           (e->connection() == ZelEnums::Eth && age <= kEthernetLimitNs);
        if (fresh && !e->failed())
            ++row;
        else
            model_.remove(row); // the next element moved into this row
    }
}
