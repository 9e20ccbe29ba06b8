#include "download.hpp"

#include <algorithm>

#include "zellib/exception_format.hpp"

namespace StreamCask {

DownloadStream::DownloadStream(const TessivTransport& transport, std::atomic<bool>& cancel)
    : flow_(TessivTransport(transport), Interface::Worker{}), cancel_(cancel)
{}

DownloadStream::~DownloadStream()
{
    if (!worker_.joinable()) return;
    stopping_ = true;
    push({}, false);
    worker_.join();
}

void DownloadStream::start(Interface& client, std::uint64_t fd, const transfer::DownloadPlan& plan,
                           std::uint32_t blockSize, std::unique_ptr<FileWriter> sink, Hooks hooks)
{
    if (worker_.joinable()) worker_.join(); // the previous download has ended
    cancel_ = false;
    queued_ = 0;
    client.hostHappiness(true);
    happy_ = true;
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
    }
    sink_ = std::move(sink);
    hooks_ = std::move(hooks);
    try {
        std::uint64_t left = plan.length;
        if (plan.head) {
            const std::vector<std::uint8_t> block = client.readFile(fd, plan.headBlock, 1);
            std::span<const std::uint8_t> tail(block);
            tail = tail.subspan(std::min<std::size_t>(plan.headOffset, tail.size()));
            sink_->write(tail);
            left -= std::min<std::uint64_t>(left, tail.size());
        }
        if (sink_->complete() || plan.asyncCount == 0 || left == 0) {
            // Nothing (more) to stream: the range ends in the head block, or
            // at the file's end.
            end(client, true, true);
            return;
        }
        streamLeft_ = std::uint64_t{plan.asyncCount} * blockSize;
        running_ = true; // from here on the data callback queues file data
        client.readFileAsync(fd, plan.asyncBlock, plan.asyncCount);
    } catch (...) {
        running_ = false;
        sink_.reset();
        hooks_ = {};
        throw;
    }
    worker_ = std::thread([this] { work(); });
}

void DownloadStream::push(std::vector<std::uint8_t> message, bool counted)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(message));
        if (counted) ++queued_;
    }
    wake_.notify_one();
}

void DownloadStream::deliver(const DataMessage& parsed, std::vector<std::uint8_t>&& message)
{
    if (!running_) return;
    switch (parsed.kind) {
    case DataMessage::Kind::FileData: push(std::move(message), true); break;
    case DataMessage::Kind::FileDataLast:
        push(std::move(message), true);
        push({}, false);
        break;
    default:
        if (parsed.endsStream()) push({}, false); // 0x12, or a malformed 0x11
        break;
    }
}

bool DownloadStream::cancel(Interface& client)
{
    if (!running_) return false;
    cancel_ = true;
    client.hostHappiness(true);
    happy_ = true;
    client.readFileAsyncCancel();
    return true;
}

void DownloadStream::work()
{
    bool complete = false;
    bool failed = false;
    try {
        for (;;) {
            std::vector<std::uint8_t> message;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                message = std::move(queue_.front());
                queue_.pop_front();
            }
            if (message.empty()) break;
            const std::int64_t queued = --queued_;

            if (queued > kUnhappyAbove && happy_ && !cancel_) {
                flow_.hostHappiness(false);
                happy_ = false;
            } else if (queued < kHappyBelow && !happy_) {
                flow_.hostHappiness(true);
                happy_ = true;
            }

            if (!cancel_ && streamLeft_ > 0) {
                std::span<const std::uint8_t> data = parseDataMessage(message).payload;
                data = data.first(static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), streamLeft_)));
                streamLeft_ -= data.size();
                if (sink_->write(data)) {
                    complete = true;
                    break;
                }
            }
            flow_.recycleData(std::move(message));
            if (hooks_.progress)
                hooks_.progress(
                    sink_->total() ? static_cast<double>(sink_->written()) / static_cast<double>(sink_->total()) : 1.0);
        }
    } catch (...) {
        failed = true;
        if (hooks_.failed) hooks_.failed();
    }
    // The stream ended before the range was complete: the file ends there
    // (the Volts filter then reads zeros past it).
    const bool endedShort = !complete && !failed && !cancel_ && !stopping_;
    end(flow_, endedShort, complete || endedShort);
}

void DownloadStream::end(Interface& client, bool finishSink, bool complete)
{
    try {
        if (sink_) {
            if (finishSink) sink_->finish();
            sink_->close();
            if (complete && hooks_.completed) hooks_.completed();
        }
    } catch (...) {
        if (hooks_.failed) hooks_.failed();
    }
    sink_.reset();
    running_ = false;
    // The instrument may send again; a failure of that command is reported
    // before the end, as every failure is.
    try {
        client.hostHappiness(true);
    } catch (...) {
        if (hooks_.failed) hooks_.failed();
    }
    happy_ = true;
    if (hooks_.ended) hooks_.ended();
    hooks_ = {};
}

} // namespace StreamCask
