#pragma once
// The live list of instruments: search reports in, open instruments out.
//
// Despite its name it has no thread of its own: it lives on the GUI thread.
// The search reports every instrument again and again from the library's
// search thread; a new one is opened and identified on the global thread
// pool (pending set), waits in the nursery until the GUI thread moves it
// into the model, and is dropped when it has not been reported for 2 s (USB)
// or 3 s (Ethernet), or when an operation on it failed.
//
// One lock guards the pending set, the nursery and the model's contents. The
// search callback only compares devices and stamps times under it; all
// instrument I/O of an open runs on the pool thread.
#include <QObject>
#include <QTimer>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "linklib/linklib.hpp"
#include "monotonic_clock.hpp"
#include "tessiv_list_element.hpp"
#include "zellib/qml_list_model.hpp"

class CommsThread : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool searching READ searching NOTIFY searchingChanged)
    // Where the search looks, for the user: "USB and 127.0.0.1", or the
    // addresses of TESSIV_SEARCH as written.
    Q_PROPERTY(QString searchedPlaces READ searchedPlaces CONSTANT)

public:
    // Starts the search at once.
    explicit CommsThread(loader::Clock clock = loader::steadyNanoseconds, QObject* parent = nullptr);
    // Stops the search and waits for the opens under way.
    ~CommsThread() override;
    CommsThread(const CommsThread&) = delete;
    CommsThread& operator=(const CommsThread&) = delete;

    bool searching() const { return search_.searching(); }
    static QString searchedPlaces();

    // The list shown to the user ("tessivModel").
    QmlListModel<TessivListElement>& model() { return model_; }

    // The search callback (library thread): a known instrument's row is
    // stamped, a new one is opened.
    void deviceReported(const TessivDevice& device);

    // Instruments being opened now.
    std::size_t opening();

    static constexpr std::int64_t kUsbLimitNs = 2'000'000'000;
    static constexpr std::int64_t kEthernetLimitNs = 3'000'000'000;
    static constexpr int kCleanupPeriodMs = 200;

signals:
    void searchingChanged();
    // An element was put into the nursery (emitted on a pool thread).
    void nurseryAdded();

public slots:
    // Drops rows too old for their connection, or failed.
    void cleanup();
    void stopSearch();
    void startSearch();
    // Moves every nursery element into the model.
    void moveToModel();

private:
    using Pending = std::set<std::unique_ptr<TessivDevice>>;
    // Opens the instrument of a pending entry (pool thread).
    void open(const TessivDevice* pending);
    void installCallback();

    TessivSearch search_;
    QTimer cleanupTimer_;
    std::mutex mutex_;
    std::condition_variable openEnded_; // a pending entry left the set
    Pending pending_;
    std::deque<std::unique_ptr<TessivListElement>> nursery_;
    QmlListModel<TessivListElement> model_;
    const loader::Clock clock_;
};
