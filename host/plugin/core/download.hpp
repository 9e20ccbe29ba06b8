#pragma once
// Streamed downloads: the instrument pushes a file's blocks on the data
// channel (FILE_READ_ASYNC) and a worker thread of our own writes them to
// the PC file. The data callback hands the file messages over through a
// queue; the worker throttles the instrument with the host-happiness flag,
// unhappy above 100 queued messages and happy again below 50.
//
// Threads: start() and cancel() on the caller's thread (the GUI's),
// deliver() on the transport's data thread, the worker on its own; the
// hooks are called on the worker (or, for a transfer that ends inside
// start(), on the caller's thread).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "data_message.hpp"
#include "file_writer.hpp"
#include "plugin/interface/streamcask_interface.hpp"
#include "transfer_plan.hpp"

namespace StreamCask {

class DownloadStream {
public:
    static constexpr std::int64_t kUnhappyAbove = 100;
    static constexpr std::int64_t kHappyBelow = 50;

    struct Hooks {
        std::function<void(double)> progress; // written / total of the sink
        std::function<void()> ended;          // the transfer is over (completed, failed or cancelled)
        std::function<void()> failed;         // called inside a catch handler, before ended
        // The sink holds the whole range (or all of the file there was) and
        // is closed: before ended, never for a cancelled or failed download.
        // What it throws is a failure of the download.
        std::function<void()> completed;
    };

    // The worker sends its flow control through its own client on a copy
    // of `transport`. `cancel` is the owner's cancel flag (shared with its
    // uploads); start() clears it.
    DownloadStream(const TessivTransport& transport, std::atomic<bool>& cancel);
    // Ends a worker that still waits with an end marker, and joins it.
    ~DownloadStream();
    DownloadStream(const DownloadStream&) = delete;
    DownloadStream& operator=(const DownloadStream&) = delete;

    // Starts the download of `plan` from file `fd` into `sink`: joins the
    // previous worker, clears the cancel flag, tells the instrument the host
    // is happy, discards what is still queued, reads an unaligned head
    // block with `client`, asks for the rest with FILE_READ_ASYNC and starts
    // the worker. A range that the head (or nothing) already completes ends
    // here, as the worker would. Throws what the commands throw; the
    // transfer has then not started (no hook is called).
    //
    // The instrument sends whole 256 KiB chunks, the last one filled up past
    // the blocks asked for; only the plan's asyncCount x blockSize bytes of
    // the stream are file data, so the sink never sees more.
    void start(Interface& client, std::uint64_t fd, const transfer::DownloadPlan& plan, std::uint32_t blockSize,
               std::unique_ptr<FileWriter> sink, Hooks hooks);

    // A data message for the download (0x10, 0x11, 0x12, or a malformed
    // 0x11), from the data callback. Dropped while no download runs.
    void deliver(const DataMessage& parsed, std::vector<std::uint8_t>&& message);

    // Cancels a running download: sets the cancel flag, makes the host happy
    // and sends FILE_READ_ASYNC_CANCEL; the worker keeps draining the stream
    // until the instrument ends it. False when no download runs.
    bool cancel(Interface& client);

    // Whether a download's sink exists (from start until the worker ends).
    bool running() const { return running_; }
    std::int64_t queued() const { return queued_; }
    bool hostHappy() const { return happy_; }

private:
    void work();
    void push(std::vector<std::uint8_t> message, bool counted);
    // The end of a transfer: the sink closed and gone, the hooks told, the
    // host happy again.
    // `complete`: the sink holds all it will (the completed hook runs).
    void end(Interface& client, bool finishSink, bool complete);

    Interface flow_;
    std::atomic<bool>& cancel_;
    std::unique_ptr<FileWriter> sink_; // the worker's while it runs
    std::uint64_t streamLeft_ = 0;     // file bytes still to come in the stream
    Hooks hooks_;
    std::thread worker_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::vector<std::uint8_t>> queue_; // an empty message ends the worker
    std::atomic<std::int64_t> queued_{0};
    std::atomic<bool> happy_{true};
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false}; // the owner goes away: no file is completed
};

} // namespace StreamCask
