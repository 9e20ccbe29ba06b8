#pragma once
// One use of an instrument by the command: found through the search,
// connected, the device program started from the archive beside the command
// as the plug-in starts it from its data pack (or found running, left there
// by an earlier --keep), and ended with the exit command when the session
// ends, unless it is kept.
//
// A device program gives its data channel to the first host that connects
// in its run and to no later one. A program found running has given it to
// the command that started it; a command that needs the data channel
// (download, spectrum, record or play with --wait) then finds it silent and
// starts the program afresh.
//
// Threads: the session and its commands run on the main thread; the data
// callback runs on a transport thread and only hands messages to the
// download worker or records them in Events.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli_client.hpp"
#include "instrument_finder.hpp"
#include "plugin/core/data_message.hpp"
#include "plugin/core/download.hpp"

namespace StreamCask::cli {

struct SessionOptions {
    InstrumentChoice instrument;
    bool keep = false;      // leave the device program running
    std::string zelapp;     // the device program archive; empty: <model>_StreamCask.zelapp beside the command
    bool needsData = false; // the command waits for what the data channel brings
};

// What the device program pushes on the data channel, as the commands wait
// for it.
class Events {
public:
    struct State {
        std::uint64_t recordingEnds = 0;      // 0xA2 seen
        std::uint64_t playbackEnds = 0;       // 0xA1 seen
        std::uint64_t statuses = 0;           // 0xC1 seen
        progress status;                      // the latest
        std::uint64_t samplesSeen = 0;        // 0xC2 seen
        std::vector<std::uint8_t> samples;    // the latest 1536 packed bytes
        std::optional<std::uint8_t> agcAtten; // the latest 0xC3
    };

    void record(const DataMessage& m);
    State snapshot() const;
    // Waits until `until(state)` holds or `timeout` passes; returns the state.
    template <typename Until> State waitFor(std::chrono::milliseconds timeout, Until until) const
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return until(state_); });
        return state_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    State state_;
};

class Session {
public:
    static constexpr std::uint32_t kApplication = 22; // the StreamCask device program

    explicit Session(const SessionOptions& options);
    // Stops the data callback and the download worker, then ends the device
    // program unless it is kept.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Client& client() { return *client_; }
    const FoundInstrument& instrument() const { return instrument_; }
    const disk_info& disk() const { return disk_; }
    // Whether this session started the device program (else it was running).
    bool started() const { return started_; }

    DownloadStream& download() { return *download_; }
    std::atomic<bool>& downloadCancel() { return downloadCancel_; }
    Events& events() { return events_; }

    // The device program must outlive the command: a recording or playback
    // that was not waited for goes on.
    void keepProgram() { keep_ = true; }
    bool kept() const { return keep_; }

    // Fails with "The connection to the instrument was lost" once it has.
    void checkConnection() const;

    // What the instrument is busy with, from its next status message (they
    // come every 300 ms); nothing is known if none comes within a second
    // (the data channel went to another host).
    struct Activity {
        bool known = false;
        bool recording = false;
        bool playing = false;
    };
    Activity activity();
    // Whether a restart was needed to get the data channel.
    bool restarted() const { return restarted_; }

private:
    // Connects to the instrument found and starts the device program unless
    // it runs.
    void open();
    // Ends the device program and waits for the instrument's launcher.
    void endProgram();
    // Drops the connection (data callback, worker, client).
    void close() noexcept;
    void onData(std::vector<std::uint8_t> message);
    std::vector<std::uint8_t> readArchive(const std::string& name) const;

    FoundInstrument instrument_;
    std::string zelapp_;
    bool keep_;
    bool started_ = false;
    bool restarted_ = false;
    std::unique_ptr<Client> client_;
    disk_info disk_;
    std::atomic<bool> downloadCancel_{false};
    std::unique_ptr<DownloadStream> download_;
    Events events_;
    DroppedMessages dropped_;
};

} // namespace StreamCask::cli
