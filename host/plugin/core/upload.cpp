/*
 * Sends a file as a stream of asynchronous block writes and gives it its final name once the last
 * block has been read back intact. runUpload fills and queues the requests on its own thread,
 * while their callbacks report through a shared InFlight record. That record's count throttles
 * sending and tells when the writes have drained; its error carries a failed write back to the
 * loop. The size and metadata helpers do not touch the instrument.
 */
#include "upload.hpp"

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer_plan.hpp"
#include "zellib/exception_format.hpp"

namespace StreamCask {

namespace {

// Sleep between looks at the in-flight count, and so also the delay before a waiting upload
// notices a cancel or a failed write.
constexpr auto kPoll = std::chrono::milliseconds(10);

// Shared with the writes' callbacks, which may run after the upload ended.
struct InFlight {
    // Writes queued whose success or error callback has not yet run.
    std::atomic<std::uint64_t> count{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::string error;

    // Rethrowing is how the message is got out of an exception_ptr; a null pointer or a type
    // outside std::exception keeps "Unknown error". The text is stored before `failed` is set, so
    // check() finds it in place once it sees the flag.
    void fail(std::exception_ptr e)
    {
        std::string text = "Unknown error";
        try {
            if (e) std::rethrow_exception(e);
        } catch (const std::exception& x) {
            text = x.what();
        } catch (...) {
        }
        {
            std::lock_guard lock(mutex);
            if (failed) return;
            error = std::move(text);
        }
        failed = true;
    }
    void check()
    {
        if (!failed) return;
        std::lock_guard lock(mutex);
        throw ExceptionFormat(ExceptionFormat::Verbatim{}, error);
    }
};

// Reads up to n bytes, as many as the device has (a file gives them all
// unless it ends).
qint64 readUpTo(QIODevice& source, std::uint8_t* into, qint64 n)
{
    // A single read may return less than asked, so reading goes on until n bytes are in or the
    // source gives 0. A short result therefore means the source had no more to give.
    qint64 got = 0;
    while (got < n) {
        const qint64 r = source.read(reinterpret_cast<char*>(into) + got, n - got);
        if (r < 0) throw ExceptionFormat("Cannot read file ({})", source.errorString().toStdString());
        if (r == 0) break;
        got += r;
    }
    return got;
}

// The last block read back once every write was accepted. The instrument
// reads it only after the writes queued before it have landed; one that is
// slow to land them answers "Timed out", and is asked again.
void confirmLastBlock(Interface& client, std::uint64_t fd, std::uint64_t blocks, const std::vector<std::uint8_t>& sent)
{
    if (blocks == 0) return;
    constexpr int kTries = 3;
    for (int attempt = 1;; ++attempt) {
        std::vector<std::uint8_t> onDisk;
        try {
            onDisk = client.readFile(fd, blocks - 1, 1);
        } catch (const std::exception&) {
            // A failed read is tried up to three times, but not on a broken connection. A mismatch
            // is thrown outside this try block and so ends the upload at once.
            if (attempt == kTries || client.broken()) throw;
            continue;
        }
        if (onDisk != sent) throw ExceptionFormat("the instrument's disk does not hold the file's last block as sent");
        return;
    }
}

} // namespace

std::string partialName(const std::string& name) { return name + ".partial"; }

std::uint64_t uploadSampleBytes(FILE_FORMAT format)
{
    switch (format) {
    case StreamCaskInterfaceEnums::REAL_12:
    case StreamCaskInterfaceEnums::REAL_12_RAW: return 3;
    case StreamCaskInterfaceEnums::REAL_16: return 2;
    case StreamCaskInterfaceEnums::CPLX_16: return 4;
    }
    // With 1 for an unknown format, checkUploadSize accepts any size but 0.
    return 1;
}

void checkUploadSize(const std::string& label, std::uint64_t size, FILE_FORMAT format)
{
    if (size == 0) throw ExceptionFormat("{} is empty", label);
    const std::uint64_t k = uploadSampleBytes(format);
    if (size % k == 0) return;
    const char* what = k == 3 ? "two 12-bit samples" : k == 2 ? "one 16-bit sample" : "one complex 16-bit sample";
    // The message names the nearest valid sizes on both sides: 1000 bytes of 12-bit data give 999
    // and 1002.
    throw ExceptionFormat("{} holds {} bytes, not a whole number of samples: for this format its size must be a "
                          "multiple of {} bytes ({}); {} or {} bytes would be",
                          label, size, k, what, size / k * k, (size / k + 1) * k);
}

metadata uploadMetadata(std::uint64_t size, FILE_FORMAT format)
{
    metadata m;
    m.nsamples = transfer::uploadSamples(size, format);
    m.freq = 0;
    m.sample_rate = 200000000;
    m.format = format;
    m.atten = 0;
    m.monitor_in = 0;
    return m;
}

void runUpload(Interface& client, std::uint64_t fd, QIODevice& source, std::uint64_t blocks, std::uint32_t blockSize,
               const std::atomic<bool>& cancel, const std::function<void(double)>& progress,
               const std::string& finalName)
{
    auto report = [&](double p) {
        if (progress) progress(p);
    };
    try {
        const std::uint32_t chunk = transfer::uploadChunkBytes(blockSize);
        if (chunk == 0) throw ExceptionFormat("The instrument reports a block size of 0");
        // Each callback holds its own reference, so the record outlives this function if it leaves
        // with writes outstanding.
        auto inFlight = std::make_shared<InFlight>();
        std::uint64_t sent = 0;
        std::vector<std::uint8_t> lastBlock; // as sent, to check it on the disk
        while (sent < blocks && !cancel) {
            inFlight->check();
            const std::uint64_t n = inFlight->count;
            report(transfer::uploadProgress(sent, n, chunk, blockSize, blocks));
            // With 61440-byte chunks, sending goes on at 1092 writes outstanding and pauses at
            // 1093. The pause returns to the loop's top, where failure and cancel are looked at
            // again.
            if (!transfer::uploadMaySend(chunk, n)) {
                std::this_thread::sleep_for(kPoll);
                continue;
            }
            // The file is read straight into the request that is sent.
            std::vector<std::uint8_t> request = Interface::writeRequest(fd, sent, chunk);
            const qint64 got = readUpTo(source, Interface::writeData(request), chunk);
            if (got == 0) break;
            const std::size_t padded = transfer::paddedLength(static_cast<std::size_t>(got), blockSize);
            // Zeros must fill the tail before the request is cut to size. With 4096-byte blocks, a
            // last read of 5000 bytes is padded to 8192 and the rest of the chunk is dropped.
            std::memset(Interface::writeData(request) + got, 0, padded - static_cast<std::size_t>(got));
            request.resize(16 + padded);
            // The request is moved away below, so the final block is copied now for the later
            // comparison.
            if (sent + padded / blockSize >= blocks)
                lastBlock.assign(Interface::writeData(request) + padded - blockSize,
                                 Interface::writeData(request) + padded);
            // Counted before the call because the callback may run before writeFile returns;
            // counting afterwards could let the unsigned count wrap below zero.
            ++inFlight->count;
            client.writeFile(
                std::move(request), [inFlight] { --inFlight->count; },
                [inFlight](std::exception_ptr e) {
                    // The error is recorded before the count drops, so a drain loop that sees 0
                    // cannot miss it in the check that follows.
                    inFlight->fail(e);
                    --inFlight->count;
                });
            sent += padded / blockSize;
        }
        while (inFlight->count != 0 && !cancel) {
            inFlight->check();
            report(transfer::uploadDrainProgress(inFlight->count, chunk, blockSize, blocks));
            std::this_thread::sleep_for(kPoll);
        }
        // Catches a failure that came with the last callback. It stands before the cancel test, so
        // a recorded failure is thrown even when the upload was cancelled.
        inFlight->check();
        if (cancel) return;
        if (sent < blocks) throw ExceptionFormat("Cannot read file (it ended after {} of {} blocks)", sent, blocks);
        // The rename must come after this check: a file that fails it keeps its partial name.
        confirmLastBlock(client, fd, blocks, lastBlock);
        client.renameFile(fd, finalName);
        report(1.0);
    } catch (ExceptionFormat& e) {
        // Our own exception gets the prefix in place and is rethrown; other standard exceptions
        // are converted, so callers meet one type.
        e.rewrap("Upload failed: {}");
        throw;
    } catch (const std::exception& e) {
        throw ExceptionFormat("Upload failed: {}", std::string(e.what()));
    }
}

} // namespace StreamCask
