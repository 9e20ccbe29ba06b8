// _tessiv: the speed-critical half of the Python module tessiv. One
// Instrument is one session of the streamcask command's own code (search,
// connection, start and end of the device program), its file, streaming,
// radio and transfer calls, and downloads that fill a numpy array's buffer
// straight from the download worker.
//
// The GIL is released for everything that waits on the instrument; the
// waiting thread takes it back every 50 ms to look for Ctrl-C
// (PyErr_CheckSignals) and to report progress. A Ctrl-C cancels the
// transfer as the command cancels it, waits for the instrument to end the
// stream, and then raises KeyboardInterrupt.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <QIODevice>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "plugin/cli/download_outcome.hpp"
#include "plugin/cli/files.hpp"
#include "plugin/cli/instrument_finder.hpp"
#include "plugin/cli/session.hpp"
#include "plugin/cli/sigmf.hpp"
#include "plugin/cli/units.hpp"
#include "plugin/core/file_writer.hpp"
#include "plugin/core/recording_file.hpp"
#include "plugin/core/spectrum.hpp"
#include "plugin/core/transfer_plan.hpp"
#include "plugin/core/upload.hpp"
#include "zellib/exception_format.hpp"

namespace py = pybind11;
using namespace StreamCask;
using namespace StreamCask::cli;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// ---- errors ----------------------------------------------------------------------

// The Python classes of tessiv._errors, by kind.
enum class Kind { Error, NotFound, Busy, Refused, ConnectionLost, Cancelled };

// Carries the kind from where a failure is noticed to the exception translator, which picks the
// Python class by it. It holds no Python object, so it can be thrown while the GIL is released.
class ModuleError : public std::runtime_error {
public:
    ModuleError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// A value outside what a call takes (ValueError).
class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Gives the slot that holds the Python class for a kind. The module's start fills the slots
// through this reference and the clean-up capsule empties them. The slots follow the order of
// `Kind`, so a new kind needs a larger array here and a higher limit in the clean-up loop.
py::object& errorClass(Kind kind)
{
    static py::object classes[6];
    return classes[static_cast<int>(kind)];
}

const char* kLost = "The connection to the instrument was lost";

// Searching backwards from position 0 tries that one position, so a long text without the prefix
// is not scanned.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// ---- waiting with Ctrl-C ---------------------------------------------------------

// Blocks SIGINT and SIGTERM in the calling thread while it lives, so that the
// threads started meanwhile (transport, download worker, upload, page
// mapping) inherit the block: Ctrl-C then reaches Python's main thread only,
// never interrupting a transfer thread's system call.
class SignalsBlocked {
public:
    // Saves the thread's present mask in `old_` while adding the two signals to it. The mask
    // belongs to the calling thread, so the object must be destroyed on the thread that made it. A
    // new thread copies the mask of its creator at its creation, so the block has to stand by then
    // and may end right after.
    SignalsBlocked()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    // Puts the saved mask back instead of unblocking the two signals, so a signal that was blocked
    // before, by the caller or by an outer instance, stays blocked.
    ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t old_;
};

// Runs `step` every 50 ms with the GIL released until it returns true; in
// between, with the GIL held, checks for signals and calls `progress` with
// `fraction()`. A pending signal's exception (or the progress callback's) is
// returned, not raised: the caller cancels and waits on before raising it.
template <typename Done, typename Fraction>
std::optional<py::error_already_set> waitReleased(Done done, const py::object& progress, Fraction fraction)
{
    // Reported from the start (a callback sees the transfer begin however
    // fast it ends), then every 50 ms.
    for (bool first = true;; first = false) {
        // The first round skips the wait and goes straight to the signal check and the progress
        // report. From then on each round waits first, so a finished transfer returns without
        // another report; the callers send the closing 1.0 themselves.
        if (!first) {
            bool finished = false;
            {
                // `done` runs without the GIL and so must not touch Python objects. The inner
                // scope ends before the signal check, because that check and the progress callback
                // need the GIL again.
                py::gil_scoped_release release;
                finished = done(50ms);
            }
            if (finished) return std::nullopt;
        }
        // A non-zero result means that a signal handler has set a Python exception, usually
        // KeyboardInterrupt. Constructing error_already_set takes that exception out of the
        // interpreter, so the caller can keep it while it cancels and waits.
        if (PyErr_CheckSignals() != 0) return py::error_already_set();
        if (!progress.is_none()) {
            try {
                py::object r = progress(fraction());
                // The test is for the object False itself. A callback without a return statement
                // gives None, and that, like 0 or an empty list, lets the transfer go on.
                if (r.ptr() == Py_False) {
                    PyErr_SetString(errorClass(Kind::Cancelled).ptr(), "Cancelled by the progress callback");
                    return py::error_already_set();
                }
            } catch (py::error_already_set& e) {
                return std::move(e);
            }
        }
    }
}

// ---- sinks and sources in memory ---------------------------------------------------

// Complex 16-bit samples (I, Q little-endian int16) into complex64.
class ComplexWriter : public FileWriter {
public:
    // `memory` holds 8 bytes per sample.
    explicit ComplexWriter(std::span<std::uint8_t> memory) : FileWriter(memory) {}

    // Takes stream pieces of any length, which may cut a four-byte sample anywhere. With nothing
    // held over, a piece of 6 bytes converts one sample and keeps 2 bytes in `partial_`; a next
    // piece of 2 bytes completes that sample and converts it from there. Returns whether the
    // memory is full.
    bool write(std::span<const std::uint8_t> bytes) override
    {
        if (complete()) return true;
        std::size_t i = 0;
        while (partialCount_ > 0 && partialCount_ < 4 && i < bytes.size()) partial_[partialCount_++] = bytes[i++];
        if (partialCount_ == 4) {
            convert(partial_.data(), 1);
            partialCount_ = 0;
        }
        // Counts whole samples in what is left after the held-over bytes. At most three bytes
        // remain behind them, so the loop at the end cannot overrun `partial_`.
        const std::size_t whole = (bytes.size() - i) / 4;
        convert(bytes.data() + i, whole);
        i += whole * 4;
        for (; i < bytes.size(); ++i) partial_[partialCount_++] = bytes[i];
        return complete();
    }

private:
    // Converts `n` samples through a buffer on the stack, 4096 at a time, which makes 32 KiB of
    // floats per round. The values are not scaled: -32768 becomes -32768.0, and a float holds each
    // int16 exactly.
    void convert(const std::uint8_t* b, std::size_t n)
    {
        constexpr std::size_t kTile = 4096;
        float out[2 * kTile];
        for (std::size_t done = 0; done < n;) {
            const std::size_t t = std::min(kTile, n - done);
            for (std::size_t k = 0; k < 2 * t; ++k) {
                std::int16_t v;
                // `done` counts samples of four bytes and `k` counts single values of two, so the
                // value lies at byte 4 * done + 2 * k. The copy through memcpy is needed because
                // `b` may have any alignment.
                std::memcpy(&v, b + 2 * (2 * done + k), 2);
                out[k] = static_cast<float>(v);
            }
            put(out, 8 * t);
            done += t;
        }
    }

    std::array<std::uint8_t, 4> partial_{};
    // Bytes of a cut sample waiting in `partial_`: 0 to 3 between calls to write().
    std::size_t partialCount_ = 0;
};

// An upload's source: the samples of an array, in the stored format of the
// file, produced as the upload reads them (no copy of the whole array).
class ArraySource : public QIODevice {
public:
    enum class Form { Int16, Pack12, Complex };
    // `samples` values (pairs for Complex: int16 or float32 I and Q).
    ArraySource(const void* data, std::size_t samples, Form form, bool floats)
        : data_(static_cast<const std::uint8_t*>(data)), samples_(samples), form_(form), floats_(floats)
    {
        // Opened here so that the upload can read at once. The object keeps only a pointer to the
        // samples, so the array's buffer must outlive it.
        open(QIODevice::ReadOnly);
    }
    // Gives the length of the stored form, not of the array: 1000 complex64 samples take 8000
    // bytes in memory and 4000 here.
    qint64 size() const override { return static_cast<qint64>(bytes()); }
    bool isSequential() const override { return true; }
    std::uint64_t bytes() const
    {
        switch (form_) {
        case Form::Int16: return samples_ * 2;
        case Form::Complex: return samples_ * 4;
        // An odd last sample takes two bytes of its own: 5 samples make 2 * 3 + 2 = 8 bytes, and 4
        // samples make 6.
        case Form::Pack12: return samples_ / 2 * 3 + (samples_ % 2) * 2;
        }
        return 0;
    }

protected:
    // Continues at output byte `pos_` and stops at `max` or at the end of the stored form,
    // whichever comes first. Each branch works out its bytes from `pos_` alone, so a read may end
    // in the middle of a sample or of a packed pair and the next one goes on from there. At the
    // end it returns 0.
    qint64 readData(char* out, qint64 max) override
    {
        auto* o = reinterpret_cast<std::uint8_t*>(out);
        std::uint64_t n = 0;
        const std::uint64_t total = bytes();
        while (n < static_cast<std::uint64_t>(max) && pos_ < total) {
            if (form_ == Form::Int16 || (form_ == Form::Complex && !floats_)) {
                // Here the stored form equals the array's bytes, so one copy covers all that the
                // caller has room for, and the loop ends after it.
                const std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(max) - n, total - pos_);
                std::memcpy(o + n, data_ + pos_, static_cast<std::size_t>(take));
                n += take;
                pos_ += take;
            } else if (form_ == Form::Complex) {
                // float32 pairs with whole values in range (checked before).
                const std::uint64_t value = pos_ / 2;
                // Two output bytes come from each four-byte float. Output byte 5 belongs to value
                // 2, which is read from array byte 8, and is that value's high byte.
                float f;
                std::memcpy(&f, data_ + 4 * value, 4);
                const auto v = static_cast<std::int16_t>(f);
                const std::uint8_t b[2] = {static_cast<std::uint8_t>(v & 0xFF),
                                           static_cast<std::uint8_t>((v >> 8) & 0xFF)};
                o[n++] = b[pos_ % 2];
                ++pos_;
            } else {
                // Two samples in three bytes, the first in bits 0-11.
                const std::uint64_t group = pos_ / 3;
                // The mask cuts the sign extension down to 12 bits. The samples 1 and -1 become
                // 0x001 and 0xFFF, together 0xFFF001, and go out as the bytes 01, F0, FF. For an
                // odd last sample the partner counts as 0, and bytes() ends the stream after two
                // bytes of that group.
                const std::uint32_t a = sample(2 * group) & 0xFFF;
                const std::uint32_t c = 2 * group + 1 < samples_ ? sample(2 * group + 1) & 0xFFF : 0;
                const std::uint32_t v = a | c << 12;
                o[n++] = static_cast<std::uint8_t>(v >> (8 * (pos_ % 3)));
                ++pos_;
            }
        }
        return static_cast<qint64>(n);
    }
    // An upload reads from this device and does not write to it, so a write reports failure.
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    // Keeps the sign through the widening; the caller masks the result to the 12 bits it stores.
    std::uint32_t sample(std::uint64_t i) const
    {
        std::int16_t v;
        std::memcpy(&v, data_ + 2 * i, 2);
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
    }

    const std::uint8_t* data_;
    std::uint64_t samples_;
    Form form_;
    bool floats_;
    // The next byte of the stored form to hand out. It is not a sample number or, except where the
    // bytes are copied unchanged, an offset into the array.
    std::uint64_t pos_ = 0;
};

// ---- the download ----------------------------------------------------------------

// Maps the pages of a new array ahead of the download, on a thread of its
// own: a fresh array's first touch of each page (the kernel clears it)
// otherwise costs the download worker as much time as the transfer itself.
// MADV_POPULATE_WRITE leaves the contents alone, so it may run beside the
// writer; a kernel without it just declines.
class Prefault {
public:
    // Rounds the start up and the end down to page borders, so only pages wholly inside the array
    // are touched, and madvise gets the aligned start it requires. With pages of 4096 bytes,
    // memory at address 5000 begins at 8192. The part pages at both ends are left to the writer's
    // first touch.
    explicit Prefault(std::span<std::uint8_t> memory)
    {
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto begin = (reinterpret_cast<std::uintptr_t>(memory.data()) + page - 1) / page * page;
        const auto end = (reinterpret_cast<std::uintptr_t>(memory.data()) + memory.size()) / page * page;
        // Below 16 MiB no thread is started. The first comparison must come first: where no whole
        // page fits, `end` can lie below `begin` and the unsigned difference would wrap to a huge
        // number.
        if (end <= begin || end - begin < 2 * kStep) return;
        // Two threads taking turns at 8 MiB stretches keep ahead of the
        // download where one clearing pages alone would not.
        const SignalsBlocked blocked;
        for (std::uintptr_t t = 0; t < kThreads; ++t)
            threads_.emplace_back([this, begin, end, t] {
                // Each thread begins at its own stretch and steps over the other's: thread 0 maps
                // 0-8 and 16-24 MiB, thread 1 maps 8-16 and 24-32 MiB. `stop_` is read between
                // stretches, so the destructor waits for at most one stretch per thread. A refusal
                // ends this thread's loop without an error.
                for (std::uintptr_t at = begin + t * kStep; at < end && !stop_; at += kThreads * kStep)
                    if (::madvise(reinterpret_cast<void*>(at), std::min(kStep, end - at), MADV_POPULATE_WRITE) != 0)
                        break;
            });
    }
    ~Prefault()
    {
        // The threads work on the array's memory, so they must have ended before it can be freed.
        // Setting the flag first keeps the joins short when the download ends or fails early.
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    Prefault(const Prefault&) = delete;
    Prefault& operator=(const Prefault&) = delete;

private:
    static constexpr std::uintptr_t kStep = 8u << 20;
    static constexpr std::uintptr_t kThreads = 2;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The radio settings this session knows (the device has no query for them).
struct Radio {
    // An empty field means that the setting is not known, which Python sees as None. A field is
    // filled by the start-up of the device program or by a successful call that sets it.
    std::optional<bool> monitorIn;
    std::optional<std::uint8_t> attenSteps;
    std::optional<double> power;
    std::optional<double> gain;
    std::optional<bool> agc;
};

// ---- the instrument ----------------------------------------------------------------

class Instrument {
public:
    Instrument(const std::string& choice, bool keep, const std::string& zelapp)
    {
        SessionOptions o;
        try {
            o.instrument = InstrumentChoice::parse(choice);
        } catch (const std::exception& e) {
            std::string text = e.what();
            // Drops the 13 characters of the command's option name from the message, since a
            // Python caller gave no such option.
            if (startsWith(text, "--instrument ")) text = text.substr(13);
            throw ArgumentError(text);
        }
        o.keep = keep;
        o.zelapp = zelapp;
        // Downloads, the spectrum and waits for the end of a recording
        // need the data channel.
        o.needsData = true;
        try {
            // Finding and starting the instrument can take long, so other Python threads run
            // meanwhile. The release ends before the handlers below run, because it belongs to the
            // try block.
            py::gil_scoped_release release;
            const SignalsBlocked blocked;
            session_ = std::make_unique<Session>(o);
        } catch (const CmdInvalidResponse& e) {
            throw ModuleError(Kind::Refused, e.what());
        } catch (const std::exception& e) {
            // The kind is chosen by the wording of the session's messages. If that wording
            // changes, the error still arrives, but as the general Error in place of NotFound or
            // Busy.
            const std::string text = e.what();
            if (startsWith(text, "No instrument")) throw ModuleError(Kind::NotFound, text);
            if (contains(text, "runs another application")) throw ModuleError(Kind::Busy, text);
            throw ModuleError(Kind::Error, text);
        }
        // When the session did not start the program, the fields stay empty, and radio() shows
        // None until the matching setup call has been made.
        if (session_->started()) {
            // The start-up settings the session gave.
            radio_.monitorIn = true;
            radio_.attenSteps = 0;
            radio_.power = -20;
            radio_.gain = 0;
            radio_.agc = false;
        }
    }

    ~Instrument()
    {
        // Ending the session may wait on the instrument and its threads, so the GIL is released
        // for it. It is held again when the body ends, before the members are destroyed;
        // `pendingInterrupt_` may hold a Python exception and needs that.
        py::gil_scoped_release release;
        session_.reset();
    }

    void close(bool keepProgram)
    {
        if (!session_) return;
        // The GIL must go before the lock is asked for. A call on another thread can hold `mutex_`
        // and need the GIL to finish, and waiting for it with the GIL held would stop both. On the
        // way out the order is reversed: the lock is given back first.
        py::gil_scoped_release release;
        std::lock_guard lock(mutex_);
        // A recording or playback not waited for needs the program after us.
        if (keepProgram || streaming_) session_->keepProgram();
        try {
            session_.reset();
        } catch (...) {
        }
    }

    bool closed() const { return !session_; }
    bool started() const { return session_ && session_->started(); }

    py::dict info()
    {
        // The values are fetched with the GIL released and put into the dict with it held again.
        // The plain C++ variables outside the inner block carry them across, since Python objects
        // may be touched only with the GIL.
        return call([&] {
            TessivInterface::Features f;
            std::uint32_t serial = 0;
            std::string name;
            disk_info d;
            {
                py::gil_scoped_release release;
                f = client().features();
                serial = client().serialNumber();
                name = client().friendlyName();
                d = client().diskInfo();
            }
            const std::uint32_t w = f.fpgaVersion;
            py::dict o;
            o["address"] = session_->instrument().address;
            o["model"] = session_->instrument().model;
            o["serial"] = serialText(serial);
            o["name"] = name;
            o["firmware"] = f.firmware;
            o["system"] = f.systemVersion;
            o["application"] = f.application;
            // Shows the upper three bytes of the version word: 0x01020300 reads "1.2.3". The
            // lowest byte is left out.
            o["fpga"] = fmt::format("{}.{}.{}", w >> 24, (w >> 16) & 0xFF, (w >> 8) & 0xFF);
            o["fpga_date"] = f.fpgaDate;
            o["fpga_time"] = f.fpgaTime;
            o["disk_total"] = d.total_bytes();
            o["disk_free"] = d.free_bytes();
            o["block_size"] = d.block_size;
            // A recording takes 12 bits, or 1.5 bytes, per sample, so the divisor is the number of
            // bytes that one second fills.
            o["record_seconds_left"] = static_cast<double>(d.free_bytes()) / (1.5 * recording::kSampleRate);
            return o;
        });
    }

    // ---- radio ----

    void rxSetup(bool monitorIn, int steps)
    {
        // The settings are remembered only after the instrument has taken the command. If
        // rxSetup() throws, `radio_` keeps the values from before, which spectrum() and radio() go
        // on using.
        call([&] {
            py::gil_scoped_release release;
            client().rxSetup(monitorIn, static_cast<std::uint8_t>(steps));
            radio_.monitorIn = monitorIn;
            radio_.attenSteps = static_cast<std::uint8_t>(steps);
        });
    }
    void txSetup(double power, double gain)
    {
        call([&] {
            py::gil_scoped_release release;
            client().txSetup(power, gain);
            radio_.power = power;
            radio_.gain = gain;
        });
    }
    void setAgc(bool on)
    {
        call([&] {
            py::gil_scoped_release release;
            client().agc(on);
            radio_.agc = on;
        });
    }
    py::dict radio()
    {
        // The dict is built in radioDict(), which takes no lock itself, so it can run inside
        // call().
        return call([&] { return radioDict(); });
    }
    py::dict radioDict()
    {
        py::dict d;
        // Turns an empty setting into None and a known one into its Python value.
        auto opt = [](const auto& v) -> py::object { return v ? py::cast(*v) : py::none(); };
        d["monitor_in"] = opt(radio_.monitorIn);
        d["atten_steps"] = opt(radio_.attenSteps);
        // The automatic gain's latest change of the attenuation.
        if (session_) {
            // The attenuation reported by the automatic gain replaces the one last set, but only
            // while this session knows that the automatic gain is on. With it off or unknown, an
            // older report is ignored and the set value stands.
            if (const auto a = session_->events().snapshot().agcAtten; a && radio_.agc.value_or(false))
                d["atten_steps"] = *a;
        }
        d["power"] = opt(radio_.power);
        d["gain"] = opt(radio_.gain);
        d["agc"] = opt(radio_.agc);
        return d;
    }

    // ---- files ----

    py::list files()
    {
        // The whole list is fetched before the first dict is made, so the GIL is given up once and
        // not for each file. The block size is needed to turn a file's blocks into bytes.
        return call([&] {
            std::vector<FileEntry> all;
            std::uint32_t blockSize = 0;
            {
                py::gil_scoped_release release;
                all = listAll(client());
                blockSize = session_->disk().block_size;
            }
            py::list out;
            for (const FileEntry& f : all) out.append(fileDict(f, blockSize));
            return out;
        });
    }

    py::dict file(const std::string& name)
    {
        return call([&] { return fileDict(find(name), session_->disk().block_size); });
    }

    std::uint64_t create(const std::string& name, std::uint64_t samples)
    {
        return call([&] {
            if (name.empty()) throw ArgumentError("create: the name is empty");
            if (samples == 0) throw ArgumentError("create: the file needs at least one sample");
            py::gil_scoped_release release;
            const disk_info d = client().diskInfo();
            // The room is compared in blocks, the unit in which the disk gives it out, so a file
            // that ends inside a block counts that block in full. A ModuleError thrown here passes
            // the release guard, which takes the GIL back before the error reaches Python.
            const std::uint64_t blocks = recording::blocksFor(samples, d.block_size);
            if (blocks > d.free_blocks)
                throw ModuleError(Kind::Refused,
                                  fmt::format("Not enough space on the instrument's disk: {} needs {}, {} are free",
                                              name, si(static_cast<double>(blocks * d.block_size), "B"),
                                              si(static_cast<double>(d.free_bytes()), "B")));
            return createChecked(blocks, recording::emptyMetadata(), name);
        });
    }

    void rm(const std::string& name)
    {
        call([&] {
            // Looks the name up first, because the instrument deletes by id. find() releases the
            // GIL itself and so must be called while it is held, before the release on the next
            // line.
            const FileEntry f = find(name);
            py::gil_scoped_release release;
            client().deleteFile(f.id);
        });
    }

    void mv(const std::string& name, const std::string& to)
    {
        call([&] {
            // An empty new name is refused before anything is sent to the instrument.
            if (to.empty()) throw ArgumentError("mv: the new name is empty");
            const FileEntry f = find(name);
            py::gil_scoped_release release;
            client().renameFile(f.id, to);
        });
    }

    // ---- recording and playback ----

    py::dict record(const std::string& name, bool wait, const py::object& progress)
    {
        return call([&] {
            const FileEntry f = find(name);
            // Only a file in the raw 12-bit format that create() prepares can be recorded into;
            // checking before the start keeps uploads of other formats from being overwritten.
            if (f.info.meta.format != StreamCaskInterfaceEnums::REAL_12_RAW)
                throw ModuleError(Kind::Error, fmt::format("{} is not a file to record into (format {}); make one "
                                                           "with create(name, seconds=...)",
                                                           fileLabel(f), formatName(f.info.meta.format)));
            checkIdle("record");
            std::uint64_t before = 0;
            FileEntry now;
            {
                py::gil_scoped_release release;
                // The count of ended recordings is taken before the start. If it were taken after,
                // the end notice of a very short recording could already be in it, and follow()
                // would wait for one more that does not come.
                before = session_->events().snapshot().recordingEnds;
                client().rxStart(f.id);
                // Reads the file's entry again once the recording has started. The returned dict
                // is made from this entry, also when the call then waits for the end.
                now = FileEntry{f.id, client().fileInfo(f.id)};
                // Set only when nobody waits here for the end; close() then leaves the device
                // program running so that the recording can go on.
                streaming_ = !wait;
            }
            if (wait) {
                // True means that Ctrl-C or the progress callback cancelled the recording. The
                // file is then renamed to mark it as incomplete, and call() raises the kept
                // exception afterwards; raising it at once would skip the rename.
                if (follow(true, before, progress)) {
                    py::gil_scoped_release release;
                    client().renameFile(f.id, now.info.name + ".partial");
                }
            }
            return fileDict(now, session_->disk().block_size);
        });
    }

    void play(const std::string& name, std::optional<std::uint64_t> start, std::optional<std::uint64_t> end, bool loop,
              bool wait, const py::object& progress)
    {
        call([&] {
            // A loop is started by file id alone, so a range given with it could not be honoured.
            if (loop && (start || end)) throw ArgumentError("play: loop plays the whole file; leave out start and end");
            const FileEntry f = find(name);
            const std::uint64_t n = f.info.meta.nsamples;
            if (n == 0) throw ModuleError(Kind::Error, fmt::format("{} holds no samples", fileLabel(f)));
            const std::uint64_t s = start.value_or(0);
            const std::uint64_t e = end.value_or(n);
            // The end is exclusive. For a file of 100 samples, 0 to 100 is the whole file, while a
            // start of 100 or an end of 101 is refused; so is an empty range.
            if (!(s < e && e <= n))
                throw ArgumentError(fmt::format("play: need 0 <= start < end <= {} (the samples of {}); got {} and {}",
                                                n, fileLabel(f), s, e));
            checkIdle("play");
            std::uint64_t before = 0;
            {
                py::gil_scoped_release release;
                // Taken before the start for the same reason as in record(): the end notice of a
                // short playback must still raise the count above it.
                before = session_->events().snapshot().playbackEnds;
                if (loop)
                    client().txStartLoop(f.id);
                else
                    client().txStart(f.id, s, e - s);
                streaming_ = !wait;
            }
            // The result is not needed, as a cancelled playback leaves nothing to rename. The kept
            // exception is raised by call() once this function returns.
            if (wait) follow(false, before, progress);
        });
    }

    py::dict stop()
    {
        return call([&] {
            py::gil_scoped_release release;
            // What runs and how many ends were seen are both taken before the cancels. They tell
            // the wait below which notices to expect: when only a recording runs, a new recording
            // end is enough, and when nothing runs the wait is over at once.
            const Session::Activity a = session_->activity();
            const Events::State before = session_->events().snapshot();
            client().txCancel();
            client().rxCancel();
            streaming_ = false;
            const Events::State after = session_->events().waitFor(30000ms, [&](const Events::State& st) {
                return (!a.recording || st.recordingEnds > before.recordingEnds) &&
                       (!a.playing || st.playbackEnds > before.playbackEnds);
            });
            // waitFor() also returns when its 30 seconds are over, so the state it gave is checked
            // again to tell an end from a timeout.
            if ((a.recording && after.recordingEnds == before.recordingEnds) ||
                (a.playing && after.playbackEnds == before.playbackEnds))
                throw ModuleError(Kind::Error, "The instrument did not end what it was told to stop");
            // The dict needs the GIL, which the enclosing release gave up. It is declared after
            // this guard, so it is gone before the guard lets go.
            py::gil_scoped_acquire hold;
            py::dict d;
            d["known"] = a.known;
            d["recording"] = a.recording;
            d["playing"] = a.playing;
            return d;
        });
    }

    py::dict activity()
    {
        return call([&] {
            Session::Activity a;
            {
                py::gil_scoped_release release;
                a = session_->activity();
            }
            py::dict d;
            d["known"] = a.known;
            d["recording"] = a.recording;
            d["playing"] = a.playing;
            return d;
        });
    }

    // ---- transfers ----

    py::array read(const std::string& name, std::uint64_t start, std::optional<std::uint64_t> endOpt, bool volts,
                   const py::object& progress, const py::object& into)
    {
        return call([&]() -> py::array {
            const FileEntry f = find(name);
            const metadata& m = f.info.meta;
            // A recording is also a 12-bit file, but not the other way round: volts need the port
            // and attenuation stored with a recording, while unpacking applies to both formats.
            const bool recordingFile = m.format == StreamCaskInterfaceEnums::REAL_12_RAW;
            const bool twelveBit = recordingFile || m.format == StreamCaskInterfaceEnums::REAL_12;
            const bool complex = m.format == StreamCaskInterfaceEnums::CPLX_16;
            if (volts && !recordingFile)
                throw ModuleError(Kind::Error, fmt::format("Volts are for recordings; {} holds format {} (read it "
                                                           "with volts=False)",
                                                           fileLabel(f), formatName(m.format)));
            const Range r = range(f, start, endOpt, volts, "read");
            std::optional<calibration> cal;
            if (volts) {
                py::gil_scoped_release release;
                // Asks for the calibration of the port and attenuation stored with the recording,
                // not of the radio's present settings, which may have changed since.
                cal = client().getFir(m.monitor_in != 0, m.atten);
            }
            // The array: a new one, or the caller's (reused: its pages are
            // mapped already), of the dtype the file reads as.
            const py::dtype dtype = volts     ? py::dtype::of<float>()
                                    : complex ? py::dtype::of<std::complex<float>>()
                                              : py::dtype::of<std::int16_t>();
            py::array out;
            if (into.is_none()) {
                // A new one-dimensional array, whose memory is not filled in advance; its pages
                // are what the prefault below maps.
                out = py::array(dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(r.samples)},
                                std::vector<py::ssize_t>{});
            } else {
                // Borrows the caller's object without a conversion. A converting cast could make a
                // copy, and the samples would then land in that copy and not in the array the
                // caller holds.
                py::array given = py::reinterpret_borrow<py::array>(into);
                const std::string want = py::str(static_cast<const py::handle&>(dtype));
                // Compares the dtype objects by identity. NumPy keeps one object for each built-in
                // type in native byte order, so an array with swapped bytes is refused along with
                // one of another type.
                if (!given.dtype().is(dtype))
                    throw ArgumentError(fmt::format("read: out must be a {} array for these samples, not {}", want,
                                                    std::string(py::str(static_cast<py::handle>(given.dtype())))));
                // The writer fills the memory from front to back, so an array with gaps, such as
                // every second element of a larger one, cannot take it.
                if (!(given.flags() & py::array::c_style) || !given.writeable())
                    throw ArgumentError("read: out must be a writeable C-contiguous array");
                if (static_cast<std::uint64_t>(given.size()) < r.samples)
                    throw ArgumentError(
                        fmt::format("read: out holds {} samples; the range has {}", given.size(), r.samples));
                out = given;
            }
            // Limits the writer to the bytes of the range, even in a larger array: 1000 complex
            // samples use the first 8000 bytes. What lies behind them stays as it was, and the
            // writer's total is exactly what the download has to reach.
            const std::span<std::uint8_t> memory =
                span(out).first(static_cast<std::size_t>(r.samples * dtype.itemsize()));
            std::unique_ptr<FileWriter> sink;
            // Volts must be tested first, since such a file is a 12-bit one as well and would
            // otherwise be unpacked to integers. What matches none of the first three cases is
            // written as it arrives.
            if (volts)
                sink = std::make_unique<FileWriterFIR>(memory, voltsFilter(*cal));
            else if (complex)
                sink = std::make_unique<ComplexWriter>(memory);
            else if (twelveBit)
                sink = std::make_unique<sigmf::Unpack12Writer>(memory);
            else
                sink = std::make_unique<FileWriter>(memory);
            // Declared after `out`, so on every way out, exceptions included, its threads are
            // joined before the array can be freed. A caller's array is not prefaulted.
            std::optional<Prefault> prefault;
            if (into.is_none()) prefault.emplace(memory);
            const std::uint64_t total = sink->total();
            // The download worker adds to this through the tap while the waiting thread reads it,
            // hence the atomic. The writer itself is handed over to download(), so the count has
            // to live outside it.
            std::atomic<std::uint64_t> written{0};
            sink->setTap([&written](std::span<const std::uint8_t> b) { written += b.size(); });
            download(
                f, r.plan, std::move(sink), progress,
                [&] { return static_cast<double>(written) / static_cast<double>(total); },
                [&] { return written.load(); }, total);
            // Returns a flat view of the caller's own memory with just the samples read: an array
            // of 1000 filled with a range of 600 gives a view of 600. The array is C-contiguous,
            // so flattening it makes no copy.
            if (!into.is_none()) return out.attr("reshape")(-1)[py::slice(0, static_cast<py::ssize_t>(r.samples), 1)];
            return out;
        });
    }

    // Writes the same SigMF pair as `streamcask download --format sigmf`
    // (or sigmf-raw with volts false). Returns the paths.
    std::pair<std::string, std::string> toSigmf(const std::string& name, const std::string& target, bool voltsWanted,
                                                std::uint64_t start, std::optional<std::uint64_t> endOpt,
                                                const py::object& progress)
    {
        return call([&] {
            const FileEntry f = find(name);
            const metadata& m = f.info.meta;
            const bool recordingFile = m.format == StreamCaskInterfaceEnums::REAL_12_RAW;
            const bool twelveBit = recordingFile || m.format == StreamCaskInterfaceEnums::REAL_12;
            // Asking for volts on a file that is not a recording is no error here, unlike in
            // read(): the samples are then written without conversion to volts.
            const bool volts = voltsWanted && recordingFile;
            const Range r = range(f, start, endOpt, volts, "to_sigmf");
            if (target.empty()) throw ArgumentError("to_sigmf: the path is empty");
            std::optional<calibration> cal;
            // Fetched for raw output too, because the metadata of each recording carries the full
            // scale, and raw output also carries the filter taps for a later conversion.
            if (recordingFile) {
                py::gil_scoped_release release;
                cal = client().getFir(m.monitor_in != 0, m.atten);
            }
            const sigmf::Paths paths = sigmf::pathsFor(target);
            // The data is collected under this name and renamed when complete, so a download that
            // breaks off does not leave a partial file under the final name.
            const std::string partial = paths.data + ".partial";
            std::error_code ec;
            // Refused before the download, since otherwise a long transfer would run and only the
            // rename at its end would fail.
            if (target.back() == '/' || fs::is_directory(fs::u8path(paths.data), ec))
                throw ModuleError(Kind::Error, fmt::format("Cannot open file {}: it is a folder", paths.data));
            const bool unpack = twelveBit && !volts;
            // Unpacked 12-bit samples are written as two bytes each, so 1000 samples make 2000
            // bytes; in the other cases the plan's own total holds. Progress and the check for a
            // short stream both go by this number.
            const std::uint64_t outTotal = unpack ? r.samples * 2 : r.plan.sinkTotal;
            auto digest = std::make_shared<sigmf::DataDigest>(true);
            std::unique_ptr<FileWriter> sink;
            try {
                if (volts)
                    sink = std::make_unique<FileWriterFIR>(partial, outTotal, voltsFilter(*cal));
                else if (unpack)
                    sink = std::make_unique<sigmf::Unpack12Writer>(partial, outTotal);
                else
                    sink = std::make_unique<FileWriter>(partial, outTotal);
            } catch (const ExceptionFormat& e) {
                // Saved at once, because building the message makes calls that may change errno.
                const int error = errno;
                throw ModuleError(Kind::Error, fmt::format("{} {}: {}", e.message(), partial, std::strerror(error)));
            }
            // The tap passes the written bytes to the digest during the download. Its byte count
            // serves for progress and its hash goes into the metadata, so the file need not be
            // read a second time.
            sink->setTap(digest->tap());
            try {
                download(
                    f, r.plan, std::move(sink), progress,
                    [&] { return static_cast<double>(digest->bytes()) / static_cast<double>(outTotal); },
                    [&] { return digest->bytes(); }, outTotal);
            } catch (...) {
                // A failure, a lost connection and Ctrl-C all come through here and remove the
                // partial file. The result of the removal is ignored so that the first exception
                // is the one reported.
                fs::remove(fs::u8path(partial), ec);
                throw;
            }
            // The data gets its final name before the metadata is written, so new metadata appears
            // only beside complete data. If a later step fails, the data file stays without its
            // new description.
            fs::rename(fs::u8path(partial), fs::u8path(paths.data), ec);
            if (ec)
                throw ModuleError(Kind::Error,
                                  fmt::format("Cannot rename {} to {}: {}", partial, paths.data, ec.message()));
            sigmf::Description d;
            d.datatype = *sigmf::datatypeFor(m.format, volts);
            d.sampleRate = m.sample_rate;
            d.frequency = m.freq;
            // The first sample really delivered. In a 12-bit file an odd start is moved down by
            // one, so this can differ from `start`.
            d.offset = r.first;
            d.description = f.info.name;
            d.hardware =
                fmt::format("{} serial {}", session_->instrument().model, serialText(session_->instrument().serial));
            d.recorder = "tessiv (Python) 1.0";
            d.sha512 = digest->hex();
            d.fileId = f.id;
            d.storedFormat = m.format;
            d.samples = r.samples;
            d.fileSamples = m.nsamples;
            if (recordingFile) {
                sigmf::Receive rc;
                rc.monitorIn = m.monitor_in != 0;
                rc.attenSteps = m.atten;
                // `cal` is filled under the same condition as this branch, so it holds a value
                // here.
                rc.fullScaleDbm = cal->full_scale_dbm;
                // Only raw samples need the taps: a reader can make volts from them. Samples
                // already in volts have been through the filter.
                if (!volts) rc.taps = sigmf::voltsTaps(*cal);
                d.receive = rc;
            }
            const QByteArray json = sigmf::metadataJson(d);
            const std::string metaPartial = paths.meta + ".partial";
            {
                std::ofstream out(fs::u8path(metaPartial), std::ios::binary | std::ios::trunc);
                out.write(json.constData(), json.size());
                // Closed before the test, since buffered bytes may fail to reach the disk only at
                // the close.
                out.close();
                if (!out) throw ModuleError(Kind::Error, fmt::format("Cannot write file {}", metaPartial));
            }
            fs::rename(fs::u8path(metaPartial), fs::u8path(paths.meta), ec);
            if (ec)
                throw ModuleError(Kind::Error,
                                  fmt::format("Cannot rename {} to {}: {}", metaPartial, paths.meta, ec.message()));
            return std::make_pair(paths.data, paths.meta);
        });
    }

    // `array` checked by the Python half: int16 (form 12 or 16), or
    // complex64 / int16 pairs (c16), C-contiguous.
    std::uint64_t write(const std::string& name, py::buffer array, const std::string& formatText,
                        const py::object& progress)
    {
        return call([&] {
            if (name.empty()) throw ArgumentError("write: the name is empty");
            const auto format = uploadFormat(formatText);
            if (!format) throw ArgumentError(fmt::format("write: format {}: not one of 12, 16, c16", formatText));
            const py::buffer_info b = array.request();
            std::size_t count = 1;
            // Multiplies the dimensions to get the number of elements, whatever the shape.
            for (auto s : b.shape) count *= static_cast<std::size_t>(s);
            ArraySource::Form form = ArraySource::Form::Int16;
            bool floats = false;
            std::size_t samples = count;
            if (*format == StreamCaskInterfaceEnums::CPLX_16) {
                form = ArraySource::Form::Complex;
                // A complex64 element is one sample of 8 bytes. With int16 pairs, each element is
                // half a sample: an array of shape (1000, 2) has 2000 elements and 1000 samples.
                floats = b.itemsize == 8; // complex64, else int16 pairs
                if (!floats) samples = count / 2;
            } else if (*format == StreamCaskInterfaceEnums::REAL_12) {
                form = ArraySource::Form::Pack12;
            }
            if (samples == 0) throw ArgumentError("write: the array is empty");
            // Reads straight from the array's buffer. The buffer view `b` stays alive to the end
            // of this function, after the worker has been joined, so the memory remains valid for
            // the whole upload.
            ArraySource source(b.ptr, samples, form, floats);
            const std::uint64_t size = source.bytes();
            const std::uint32_t blockSize = session_->disk().block_size;
            std::uint64_t id = 0;
            std::uint64_t blocks = 0;
            {
                py::gil_scoped_release release;
                const disk_info d = client().diskInfo();
                // Space is reserved by the stored size, not the array's size in memory, and
                // compared with the free blocks before the file is created, so an upload that
                // cannot fit leaves no entry behind.
                blocks = transfer::uploadBlocks(size, blockSize);
                if (blocks > d.free_blocks)
                    throw ModuleError(Kind::Refused,
                                      fmt::format("Not enough space on the instrument's disk: {} needs {}, {} are free",
                                                  name, si(static_cast<double>(blocks * blockSize), "B"),
                                                  si(static_cast<double>(d.free_bytes()), "B")));
                // Named NAME.partial until the instrument confirms the last write.
                id = createChecked(blocks, uploadMetadata(size, *format), partialName(name));
            }
            // From here to the join, the worker uses these variables by reference. The two atomics
            // are shared freely, `finished` is guarded by `m`, and `failure` is read only after
            // the join.
            std::atomic<bool> cancel{false};
            std::atomic<double> fraction{0};
            std::mutex m;
            std::condition_variable cv;
            bool finished = false;
            std::exception_ptr failure;
            // Kept in an optional so that the block can end as soon as the worker has been
            // created. Were it to last through the wait, Ctrl-C would not reach this thread until
            // the upload was over.
            std::optional<SignalsBlocked> blocked(std::in_place);
            std::thread worker([&] {
                try {
                    runUpload(
                        client(), id, source, blocks, blockSize, cancel, [&](double p) { fraction = p; }, name);
                } catch (...) {
                    // An exception that left the thread's function would end the whole process, so
                    // it is kept and thrown again on the calling thread.
                    failure = std::current_exception();
                }
                // The flag changes under the lock, so the waiting thread cannot miss the notice
                // between testing the flag and going to sleep.
                std::lock_guard lock(m);
                finished = true;
                cv.notify_all();
            });
            blocked.reset();
            auto done = [&](std::chrono::milliseconds t) {
                std::unique_lock lock(m);
                return cv.wait_for(lock, t, [&] { return finished; });
            };
            std::optional<py::error_already_set> stopped =
                waitReleased(done, progress, [&] { return fraction.load(); });
            // Cancelling only asks: the join below still waits for the worker, which uses the
            // source, the flags and the client until it returns. The GIL is released meanwhile.
            if (stopped) cancel = true;
            {
                py::gil_scoped_release release;
                worker.join();
            }
            // The interrupt comes first, because a cancelled upload may also have left a failure
            // of its own, which would hide why it stopped.
            if (stopped) throw std::move(*stopped);
            if (failure) std::rethrow_exception(failure);
            if (!progress.is_none()) progress(1.0);
            return id;
        });
    }

    // ---- spectrum ----

    py::tuple spectrum()
    {
        return call([&] {
            std::vector<float> levels, trace;
            {
                // Read while the GIL is still held. Settings that are not known fall back to the
                // monitor input with no attenuation, the values the start-up gives.
                const bool monitorIn = radio_.monitorIn.value_or(true);
                const std::uint8_t steps = radio_.attenSteps.value_or(0);
                py::gil_scoped_release release;
                const LiveFilter h = liveFilter(client().getFir(monitorIn, steps));
                const Spectrum spectrum;
                client().setSampleMessagePeriod(2);
                // Switches the messages off again on every way out, also when the wait below
                // fails. An error is swallowed because an exception leaving a destructor would end
                // the process.
                struct Off {
                    Client& c;
                    ~Off()
                    {
                        try {
                            c.setSampleMessagePeriod(0);
                        } catch (...) {
                        }
                    }
                } off{client()};
                // The first message may show samples from before the settings.
                const std::uint64_t wanted = session_->events().snapshot().samplesSeen + 2;
                // The limit holds for the wait as a whole, while each single wait lasts at most
                // 100 ms, so that the connection is checked in between.
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                Events::State st;
                for (;;) {
                    st = session_->events().waitFor(100ms,
                                                    [&](const Events::State& x) { return x.samplesSeen >= wanted; });
                    // Tested before the connection and the deadline, so a message that came in the
                    // last moment still counts.
                    if (st.samplesSeen >= wanted) break;
                    session_->checkConnection();
                    if (std::chrono::steady_clock::now() > deadline)
                        throw ModuleError(Kind::Error, "The instrument sent no samples message within 10 s");
                }
                spectrum.process(st.samples, h, levels, trace);
            }
            // The command's scale: 10 log10(1000 / 50) dB from the live
            // plot's volts^2 to dBm into 50 ohm.
            constexpr double kDbmOffset = 13.010299956639813;
            // The GIL is held again from here, as the arrays are Python objects; the computation
            // above worked on plain vectors.
            py::array_t<double> hz(static_cast<py::ssize_t>(levels.size()));
            py::array_t<double> dbm(static_cast<py::ssize_t>(levels.size()));
            auto x = hz.mutable_unchecked<1>();
            auto y = dbm.mutable_unchecked<1>();
            for (std::size_t i = 0; i < levels.size(); ++i) {
                const auto k = static_cast<py::ssize_t>(i);
                // The bins start at 2.39 GHz and are 200 MHz / kN apart, so bin kN / 2 stands for
                // 2.49 GHz.
                x(k) = 2.39e9 + static_cast<double>(i) * 2e8 / Spectrum::kN;
                y(k) = levels[i] + kDbmOffset;
            }
            return py::make_tuple(hz, dbm);
        });
    }

private:
    // A range as it will be delivered. `first` and `samples` are the figures after rounding to
    // whole 12-bit pairs, and so may differ from what the caller asked for.
    struct Range {
        std::uint64_t first = 0, samples = 0;
        transfer::DownloadPlan plan;
    };

    // Gives the session's client, or the module's error when the instrument is closed. It touches
    // no Python object and may be called with the GIL released; its callers run inside call(),
    // which holds the lock.
    Client& client()
    {
        if (!session_) throw ModuleError(Kind::Error, "The instrument is closed");
        return session_->client();
    }

    static std::span<std::uint8_t> span(py::array& a)
    {
        // mutable_data() throws for a read-only array, so the span is only made over memory that
        // may be written.
        return std::span(static_cast<std::uint8_t*>(a.mutable_data()), static_cast<std::size_t>(a.nbytes()));
    }

    FileEntry find(const std::string& name)
    {
        if (!session_) throw ModuleError(Kind::Error, "The instrument is closed");
        try {
            // Must be entered with the GIL held, as it is released here; a caller that has already
            // given it up must not call find().
            py::gil_scoped_release release;
            return findFile(client(), name);
        } catch (const ExceptionFormat& e) {
            // Turns the command's message into the Python module's words: "No file x (streamcask
            // ls lists them)" becomes "No file x (files() lists them)". Other failures go on
            // unchanged to call(), which sorts them.
            if (startsWith(e.message(), "No file")) {
                std::string text = e.message();
                const auto at = text.find(" (streamcask ls lists them)");
                if (at != std::string::npos) text = text.substr(0, at) + " (files() lists them)";
                throw ModuleError(Kind::NotFound, text);
            }
            throw;
        }
    }

    // A refusal (0x7F) is raised as Refused in the device's words by the
    // caller's wrapper.
    std::uint64_t createChecked(std::uint64_t blocks, const metadata& meta, const std::string& name)
    {
        return client().createFile(blocks, meta, name);
    }

    Range range(const FileEntry& f, std::uint64_t start, std::optional<std::uint64_t> endOpt, bool volts,
                const char* what)
    {
        const metadata& m = f.info.meta;
        const std::uint64_t n = m.nsamples;
        const bool twelveBit =
            m.format == StreamCaskInterfaceEnums::REAL_12_RAW || m.format == StreamCaskInterfaceEnums::REAL_12;
        if (n == 0) throw ModuleError(Kind::Error, fmt::format("{} holds no samples", fileLabel(f)));
        const std::uint64_t end = endOpt.value_or(n);
        // The end is exclusive and defaults to the file's sample count. The comparison refuses
        // empty and reversed ranges as well as those that reach past the end.
        if (!(start < end && end <= n))
            throw ArgumentError(fmt::format("{}: need 0 <= start < end <= {} (the samples of {}); got {} and {}", what,
                                            n, fileLabel(f), start, end));
        Range r;
        r.plan = transfer::planDownload(m.format, start, end, volts, session_->disk().block_size, f.info.blocks);
        // A plan without output means that the range covers no whole pair, as 4 to 5 does in a
        // 12-bit file. It is refused here, before an array or a file is made for it.
        if (r.plan.sinkTotal == 0)
            throw ArgumentError(fmt::format("{}: samples {} to {} hold no pair of 12-bit samples (ranges of 12-bit "
                                            "files start and end at even indices)",
                                            what, start, end));
        // 12-bit samples are packed in pairs, so both ends are rounded down to even numbers: 5 to
        // 11 becomes 4 to 10, with `first` 4 and 6 samples. The result must agree with the plan
        // made above, since read() sizes its array by these figures.
        r.first = twelveBit ? start / 2 * 2 : start;
        r.samples = twelveBit ? (end / 2 * 2 - r.first) : end - start;
        return r;
    }

    // Refuses a recording or playback while one runs (the instrument would
    // take it over silently).
    void checkIdle(const char* what)
    {
        Session::Activity a;
        {
            // The answer is plain C++ data, so it can be fetched without the GIL, which callers
            // hold on entry.
            py::gil_scoped_release release;
            a = session_->activity();
        }
        if (a.recording || a.playing)
            throw ModuleError(Kind::Busy, fmt::format("The instrument is {}; stop() ends it before {}",
                                                      a.recording ? "recording" : "playing",
                                                      what == std::string("record") ? "a recording" : "a playback"));
    }

    // Streams `plan` of file `f` into `sink` and waits for the end: Ctrl-C
    // (or the progress callback) cancels it as the command does.
    template <typename Fraction, typename Written>
    void download(const FileEntry& f, const transfer::DownloadPlan& plan, std::unique_ptr<FileWriter> sink,
                  const py::object& progress, Fraction fraction, Written written, std::uint64_t total)
    {
        // Held jointly by this function and the hooks. The wait after a cancel has a limit, so the
        // worker may still call a hook after this function has returned, and the outcome must
        // exist then.
        const auto shared = std::make_shared<Outcome>();
        DownloadStream::Hooks hooks;
        hooks.ended = [shared] { shared->end(); };
        hooks.failed = [shared] { shared->fail(); };
        Client& c = client();
        {
            py::gil_scoped_release release;
            const SignalsBlocked blocked;
            session_->download().start(c, f.id, plan, session_->disk().block_size, std::move(sink), std::move(hooks));
        }
        bool lost = false;
        // Waits up to `t` for the worker's end and also watches the connection. It runs without
        // the GIL, both from waitReleased() and from the loop after a cancel.
        auto done = [&](std::chrono::milliseconds t) {
            if (shared->waitEnded(t)) return true;
            if (c.broken() && !lost) {
                // No end of the stream will come: end the worker.
                lost = true;
                // `lost` makes this happen once. The cancel flag is set before the end message is
                // handed in, and the function still returns false: the next calls wait until the
                // worker has really ended.
                session_->downloadCancel() = true;
                std::vector<std::uint8_t> end{0, 0, 0, 0x12};
                session_->download().deliver(parseDataMessage(end), std::move(end));
            }
            return false;
        };
        std::optional<py::error_already_set> stopped = waitReleased(done, progress, fraction);
        if (stopped) {
            py::gil_scoped_release release;
            try {
                // A cancel that cannot be sent is not reported here; if the connection is gone,
                // done() notices it in the loop below and ends the worker itself.
                session_->download().cancel(c);
            } catch (...) {
            }
            // The instrument ends the stream; the worker drains it.
            const auto limit = std::chrono::steady_clock::now() + 60s;
            while (!done(50ms) && std::chrono::steady_clock::now() < limit) {
            }
        }
        std::string error;
        {
            // The hooks write the outcome on the worker's thread, which may still be running if
            // the wait above reached its limit, so the text is copied under the lock.
            std::lock_guard lock(shared->mutex);
            error = shared->error;
        }
        // The order decides which cause the caller sees. The user's interrupt goes first, then a
        // lost connection, then the worker's own error. The byte count is tested last, since each
        // of the others can also leave the stream short.
        if (stopped) throw std::move(*stopped);
        if (lost || c.broken()) throw ModuleError(Kind::ConnectionLost, kLost);
        if (!error.empty()) throw ModuleError(Kind::Error, error);
        // Catches a stream that ended in good order but too early. Both numbers count bytes handed
        // to the tap of the writer, not packed bytes on the line.
        if (written() != total)
            throw ModuleError(Kind::Error,
                              fmt::format("The instrument ended the stream early ({} of {} bytes)", written(), total));
        if (!progress.is_none()) progress(1.0);
    }

    // Follows a recording or playback to its end notice; Ctrl-C cancels it
    // and waits for the notice. Returns whether it was cancelled (the
    // KeyboardInterrupt is raised after the caller's clean-up).
    bool follow(bool recording, std::uint64_t before, const py::object& progress)
    {
        // Recording and playback share all of this function; the flag selects the counter, the
        // progress figures and the cancel command.
        auto ends = [recording](const Events::State& st) { return recording ? st.recordingEnds : st.playbackEnds; };
        // The end has come when the counter rises above the value the caller took before the
        // start. After a wait without a notice the connection is checked.
        auto done = [&](std::chrono::milliseconds t) {
            const Events::State st =
                session_->events().waitFor(t, [&](const Events::State& x) { return ends(x) > before; });
            if (ends(st) > before) return true;
            session_->checkConnection();
            return false;
        };
        auto fraction = [&] {
            const StreamCask::progress p = session_->events().snapshot().status;
            const std::uint64_t d = recording ? p.rx_position : p.tx_position;
            const std::uint64_t all = recording ? p.rx_total : p.tx_total;
            // The total can be 0 when the status has no figures, and the fraction is then 0
            // instead of a division by zero.
            return all ? static_cast<double>(d) / static_cast<double>(all) : 0.0;
        };
        std::optional<py::error_already_set> stopped = waitReleased(done, progress, fraction);
        if (!stopped) {
            if (!progress.is_none()) progress(1.0);
            return false;
        }
        {
            py::gil_scoped_release release;
            if (recording)
                client().rxCancel();
            else
                client().txCancel();
            // The cancel only asks the instrument to stop. Waiting for its end notice lets
            // record() rename the file once it is no longer being written; without a notice, an
            // error is raised after 30 seconds.
            const auto limit = std::chrono::steady_clock::now() + 30s;
            while (!done(100ms))
                if (std::chrono::steady_clock::now() > limit)
                    throw ModuleError(Kind::Error,
                                      fmt::format("The instrument did not end the {} it was told to cancel",
                                                  recording ? "recording" : "playback"));
        }
        // Kept until the caller has cleaned up; raisePending() throws it when the call is done.
        // This is moved with the GIL held again, as it contains Python objects.
        pendingInterrupt_ = std::move(*stopped);
        return true;
    }

    // Builds Python objects and so needs the GIL; it asks the instrument nothing.
    py::dict fileDict(const FileEntry& f, std::uint32_t blockSize)
    {
        const metadata& m = f.info.meta;
        py::dict o;
        o["id"] = f.id;
        o["name"] = f.info.name;
        o["format"] = formatName(m.format);
        o["samples"] = m.nsamples;
        o["sample_rate"] = m.sample_rate;
        o["frequency"] = m.freq;
        // A file without a sample rate has no duration, so None is given and nothing is divided by
        // zero. 1,000,000 samples at 2,000,000 per second give 0.5.
        o["seconds"] = m.sample_rate ? py::cast(static_cast<double>(m.nsamples) / m.sample_rate) : py::none();
        // The room taken on the disk in whole blocks, which can be more than the samples need.
        o["size"] = f.info.blocks * blockSize;
        o["blocks"] = f.info.blocks;
        o["fragments"] = f.info.frags;
        if (m.format == StreamCaskInterfaceEnums::REAL_12_RAW) {
            o["port"] = m.monitor_in ? "monitor" : "txrx";
            // The stored value counts half steps: 7 gives 3.5. Files that are not recordings have
            // no receive settings to show, hence None for both entries.
            o["atten"] = m.atten * 0.5;
        } else {
            o["port"] = py::none();
            o["atten"] = py::none();
        }
        return o;
    }

    // Runs one call under the instrument's lock (taken with the GIL
    // released) and turns its failures into the module's errors.
    template <typename F> auto call(F f) -> decltype(f())
    {
        // Tested here to fail at once, and again below, because close() on another thread may have
        // ended the session while this call waited for the lock.
        if (!session_) throw ModuleError(Kind::Error, "The instrument is closed");
        std::unique_lock lock(mutex_, std::defer_lock);
        {
            // The present holder may need the GIL before it can give the lock back, so waiting for
            // the lock with the GIL held could block both threads for good. The mutex is not
            // recursive: `f` may use private helpers such as find(), but not a method that goes
            // through call() itself.
            py::gil_scoped_release release;
            lock.lock();
        }
        if (!session_) throw ModuleError(Kind::Error, "The instrument is closed");
        try {
            // A void result cannot be stored in a variable, so the two cases are written apart. In
            // both, a kept interrupt is raised after `f` has finished its clean-up, and a result
            // already made is dropped.
            if constexpr (std::is_void_v<decltype(f())>) {
                f();
                raisePending();
            } else {
                auto r = f();
                raisePending();
                return r;
            }
        } catch (const CmdInvalidResponse& e) {
            std::string text;
            {
                // The lock is still held in the handlers, so the client can be asked for its
                // errors. Those with the refused command's code are joined by "; ", and a failure
                // while asking leaves the text as collected so far.
                py::gil_scoped_release release;
                try {
                    if (!client().broken())
                        for (const DeviceError& d : client().takeErrors())
                            if (d.code == e.command()) text += (text.empty() ? "" : "; ") + d.text;
                } catch (...) {
                }
            }
            // Without words from the device the exception's own text is used. A broken connection
            // outranks both, since the refusal is then not the real cause.
            if (text.empty()) text = e.what();
            if (session_ && client().broken()) throw ModuleError(Kind::ConnectionLost, kLost);
            throw ModuleError(contains(text, "File in use") ? Kind::Busy : Kind::Refused, text);
        } catch (const ModuleError&) {
            // ModuleError, ArgumentError and Python's own exceptions are passed on as they are.
            // They derive from std::exception too, so without these handlers the last one would
            // turn each of them into a general Error.
            throw;
        } catch (const ArgumentError&) {
            throw;
        } catch (const py::error_already_set&) {
            throw;
        } catch (const std::exception& e) {
            if (session_ && session_->client().broken()) throw ModuleError(Kind::ConnectionLost, kLost);
            throw ModuleError(Kind::Error, e.what());
        }
    }

    void raisePending()
    {
        // The exception is moved out and the member emptied before the throw, so that the next
        // call on this instrument does not raise it a second time.
        if (pendingInterrupt_) {
            py::error_already_set e = std::move(*pendingInterrupt_);
            pendingInterrupt_.reset();
            throw e;
        }
    }

    std::unique_ptr<Session> session_;
    // Held by call() for the whole of a call, waits included: while one thread waits in record()
    // or read(), calls from other threads queue behind it.
    std::mutex mutex_;
    Radio radio_;
    bool streaming_ = false; // a recording or playback started without waiting, not stopped since
    // Carries a cancelled recording's or playback's exception from follow() to raisePending(). It
    // is a Python object and is handled with the GIL held.
    std::optional<py::error_already_set> pendingInterrupt_;
};

py::list search(const std::optional<std::vector<std::string>>& addresses, double seconds)
{
    // Written as a negated condition so that NaN, for which every comparison is false, is refused
    // as well.
    if (!(seconds > 0 && seconds <= 3600)) throw ArgumentError("search: seconds from more than 0 up to 3600");
    std::optional<std::string> old;
    bool replaced = false;
    // The search takes its addresses from the environment, so a given list is joined with commas,
    // as in "a,b", and set there for the duration of this call. None leaves the variable as the
    // user has it.
    if (addresses) {
        std::string setting;
        for (const auto& a : *addresses) setting += (setting.empty() ? "" : ",") + a;
        // Copied into a string before the variable is changed, because the pointer from getenv()
        // need not stay valid after setenv().
        if (const char* o = std::getenv("TESSIV_SEARCH")) old = o;
        ::setenv("TESSIV_SEARCH", setting.c_str(), 1);
        replaced = true;
    }
    // Puts the variable back on every way out, also when the search throws. A variable that did
    // not exist before is removed, not left behind empty.
    struct Restore {
        bool replaced;
        std::optional<std::string>& old;
        ~Restore()
        {
            if (!replaced) return;
            if (old)
                ::setenv("TESSIV_SEARCH", old->c_str(), 1);
            else
                ::unsetenv("TESSIV_SEARCH");
        }
    } restore{replaced, old};
    std::vector<FoundInstrument> found;
    try {
        py::gil_scoped_release release;
        const SignalsBlocked blocked;
        // The time is cut to whole milliseconds: 0.5 seconds becomes 500.
        found = searchInstruments(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
    } catch (const std::invalid_argument& e) {
        throw ArgumentError(e.what());
    } catch (const std::exception& e) {
        throw ModuleError(Kind::Error, e.what());
    }
    py::list out;
    for (const auto& f : found) {
        py::dict d;
        d["address"] = f.address;
        d["model"] = f.model;
        d["serial"] = serialText(f.serial);
        d["name"] = f.friendlyName;
        d["application_running"] = f.applicationRunning;
        out.append(d);
    }
    return out;
}

} // namespace

PYBIND11_MODULE(_tessiv, m)
{
    m.doc() = "The speed-critical half of tessiv (use the tessiv package, not this module).";
    // The classes come from the Python half, so what is raised here can be caught by the same
    // names there. If the import fails, loading this module fails with it.
    const py::module_ errors = py::module_::import("tessiv._errors");
    errorClass(Kind::Error) = errors.attr("Error");
    errorClass(Kind::NotFound) = errors.attr("NotFound");
    errorClass(Kind::Busy) = errors.attr("Busy");
    errorClass(Kind::Refused) = errors.attr("Refused");
    errorClass(Kind::ConnectionLost) = errors.attr("ConnectionLost");
    errorClass(Kind::Cancelled) = errors.attr("Cancelled");
    // Runs for a C++ exception that leaves a bound function. A type that neither handler names
    // leaves the lambda again, and pybind11 then tries its other translators.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const ModuleError& e) {
            PyErr_SetString(errorClass(e.kind()).ptr(), e.what());
        } catch (const ArgumentError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });
    // The classes live as long as the interpreter; release them at its end.
    m.add_object("_cleanup", py::capsule([] {
                     // The slots are static, so without this they would be released at the
                     // process's end, when the interpreter is already gone. The limit must equal
                     // the number of kinds.
                     for (int k = 0; k < 6; ++k) errorClass(static_cast<Kind>(k)) = py::object();
                 }));

    // With the default None the search uses the environment's own setting.
    m.def("search", &search, py::arg("addresses") = py::none(), py::arg("seconds") = 1.0);

    // The constructor's errors pass through the translator too, so a failed connection raises the
    // module's own classes. Except for `close` and the constructor, the methods are bound without
    // argument names or defaults, so the Python half must pass each argument by position.
    py::class_<Instrument>(m, "Instrument")
        .def(py::init<const std::string&, bool, const std::string&>(), py::arg("choice"), py::arg("keep"),
             py::arg("zelapp"))
        .def("close", &Instrument::close, py::arg("keep_program") = false)
        .def_property_readonly("closed", &Instrument::closed)
        .def_property_readonly("started", &Instrument::started)
        .def("info", &Instrument::info)
        .def("rx_setup", &Instrument::rxSetup)
        .def("tx_setup", &Instrument::txSetup)
        .def("set_agc", &Instrument::setAgc)
        .def("radio", &Instrument::radio)
        .def("files", &Instrument::files)
        .def("file", &Instrument::file)
        .def("create", &Instrument::create)
        .def("rm", &Instrument::rm)
        .def("mv", &Instrument::mv)
        .def("record", &Instrument::record)
        .def("play", &Instrument::play)
        .def("stop", &Instrument::stop)
        .def("activity", &Instrument::activity)
        .def("read", &Instrument::read)
        .def("write", &Instrument::write)
        .def("to_sigmf", &Instrument::toSigmf)
        .def("spectrum", &Instrument::spectrum);
}
