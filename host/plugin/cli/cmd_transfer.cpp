// upload and download, through the plug-in's upload task and streamed
// download worker; SigMF export on top of the download's sinks.
#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "commands.hpp"
#include "zellib/exception_format.hpp"
#include "files.hpp"
#include "interrupt.hpp"
#include "progress_bar.hpp"
#include "sigmf.hpp"
#include "plugin/core/transfer_plan.hpp"
#include "units.hpp"
#include "plugin/core/upload.hpp"

namespace StreamCask::cli {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string rateText(double bytes, double seconds)
{
    return seconds > 0 ? si(bytes / seconds, "B/s") : std::string("-");
}

enum class OutFormat { Raw, Volts, Sigmf, SigmfRaw };

OutFormat outFormat(const std::string& name)
{
    if (name == "raw") return OutFormat::Raw;
    if (name == "volts") return OutFormat::Volts;
    if (name == "sigmf") return OutFormat::Sigmf;
    if (name == "sigmf-raw") return OutFormat::SigmfRaw;
    throw UsageError(fmt::format("--format {}: not one of raw, volts, sigmf, sigmf-raw", name));
}

// How a download ended, as its hooks told it.
struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::string error; // a failure of the worker or the sink

    void end()
    {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        changed.notify_all();
    }
    void fail() // inside a catch handler
    {
        std::string text = "Unknown error";
        try {
            throw;
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
        }
        std::lock_guard lock(mutex);
        if (error.empty()) error = std::move(text);
    }
    bool waitEnded(std::chrono::milliseconds t)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, t, [&] { return ended; });
    }
};

void renameOver(const std::string& from, const std::string& to)
{
    std::error_code ec;
    fs::rename(fs::u8path(from), fs::u8path(to), ec);
    if (ec) throw ExceptionFormat("Cannot rename {} to {}: {}", from, to, ec.message());
}

void writeWhole(const std::string& path, const QByteArray& bytes)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw ExceptionFormat("Cannot open file {}", path);
    if (f.write(bytes) != bytes.size() || !f.flush()) throw ExceptionFormat("Cannot write file {}", path);
}

} // namespace

// ---- upload ----------------------------------------------------------------------

void defineUpload(QCommandLineParser& p)
{
    addOption(p, "format", "Sample format of FILE: 12, 16 or c16 (required).", "F");
}

int runUpload(Invocation& inv)
{
    const auto formatText = inv.value("format");
    if (!formatText) throw UsageError("upload: give the sample format with --format 12|16|c16");
    const auto format = uploadFormat(*formatText);
    if (!format) throw UsageError(fmt::format("--format {}: not one of 12, 16, c16", *formatText));
    const std::string path = inv.arg(0);
    const std::string name = inv.arg(1);
    if (name.empty()) throw UsageError("upload: the name is empty");
    QFile source(QString::fromStdString(path));
    if (!source.open(QIODevice::ReadOnly))
        throw ExceptionFormat("Cannot open file {}: {}", path, source.errorString().toStdString());
    const auto size = static_cast<std::uint64_t>(source.size());
    if (size == 0) throw ExceptionFormat("{} is empty", path);

    Session& s = inv.session();
    Client& c = s.client();
    const std::uint32_t blockSize = s.disk().block_size;
    const std::uint64_t blocks = transfer::uploadBlocks(size, blockSize);
    if (blocks > s.disk().free_blocks)
        throw ExceptionFormat("Not enough space on the instrument's disk: {} needs {}, {} are free", path,
                              si(static_cast<double>(blocks * blockSize), "B"),
                              si(static_cast<double>(s.disk().free_bytes()), "B"));
    const metadata meta = uploadMetadata(size, *format);
    const std::uint64_t id = c.createFile(blocks, meta, name);

    const auto started = Clock::now();
    ProgressBar bar("upload", ProgressBar::Unit::Bytes, static_cast<double>(size));
    try {
        StreamCask::runUpload(c, id, source, blocks, blockSize, interrupted(),
                              [&](double p) { bar.update(p * static_cast<double>(size)); });
    } catch (...) {
        bar.finish();
        try {
            c.renameFile(id, name + ".partial");
        } catch (...) {
        }
        throw;
    }
    bar.finish();
    if (interrupted()) {
        c.renameFile(id, name + ".partial");
        fmt::print(stderr, "streamcask: upload cancelled; the file on the instrument is now {} \"{}.partial\"\n", id,
                   name);
        return kInterruptedStatus;
    }
    const double t = secondsSince(started);
    fmt::print("Uploaded {} as {} \"{}\": {} samples, format {}, {} in {} ({})\n", path, id, name, meta.nsamples,
               formatName(*format), si(static_cast<double>(size), "B"), duration(t),
               rateText(static_cast<double>(size), t));
    return 0;
}

// ---- download --------------------------------------------------------------------

void defineDownload(QCommandLineParser& p)
{
    addOption(p, "format", "raw (default), volts, sigmf or sigmf-raw.", "F");
    addOption(p, "gaps", "raw and volts: also write OUT.gaps.json, the samples the recording lost.");
    addOption(p, "start", "First sample (default 0).", "S");
    addOption(p, "end", "Sample after the last one (default the file's end).", "E");
}

int runDownload(Invocation& inv)
{
    const OutFormat out = outFormat(inv.value("format").value_or("raw"));
    const auto startOpt = inv.index("start");
    const auto endOpt = inv.index("end");
    const std::string target = inv.arg(1);
    if (target.empty()) throw UsageError("download: the output name is empty");

    Session& s = inv.session();
    Client& c = s.client();
    const FileEntry f = findFile(c, inv.arg(0));
    const metadata& m = f.info.meta;
    const bool recordingFile = m.format == StreamCaskInterfaceEnums::REAL_12_RAW;
    const bool twelveBit = recordingFile || m.format == StreamCaskInterfaceEnums::REAL_12;
    if (out == OutFormat::Volts && !recordingFile)
        throw ExceptionFormat("Volts are for recordings; {} holds format {} (use raw or sigmf)", fileLabel(f),
                              formatName(m.format));
    const bool volts = out == OutFormat::Volts || (out == OutFormat::Sigmf && recordingFile);
    const bool sigmf = out == OutFormat::Sigmf || out == OutFormat::SigmfRaw;
    const std::uint64_t n = m.nsamples;
    if (n == 0) throw ExceptionFormat("{} holds no samples", fileLabel(f));
    const std::uint64_t start = startOpt.value_or(0);
    const std::uint64_t end = endOpt.value_or(n);
    if (!(start < end && end <= n))
        throw UsageError(fmt::format("download: need 0 <= --start < --end <= {} (the samples of {}); got {} and {}", n,
                                     fileLabel(f), start, end));

    const std::uint32_t blockSize = s.disk().block_size;
    const transfer::DownloadPlan plan = transfer::planDownload(m.format, start, end, volts, blockSize, f.info.blocks);
    if (plan.sinkTotal == 0)
        throw UsageError(fmt::format("download: samples {} to {} hold no pair of 12-bit samples (ranges of 12-bit "
                                     "files start and end at even indices)",
                                     start, end));
    // The exported range as the plan has it: 12-bit indices rounded down to even.
    const std::uint64_t first = twelveBit ? start / 2 * 2 : start;
    const std::uint64_t samples = twelveBit ? (end / 2 * 2 - first) : end - start;

    std::optional<calibration> cal;
    if (recordingFile && (volts || sigmf)) cal = c.getFir(m.monitor_in != 0, m.atten);

    const sigmf::Paths sigmfPaths = sigmf::pathsFor(target);
    const std::string finalPath = sigmf ? sigmfPaths.data : target;
    const std::string partialPath = finalPath + ".partial";
    std::error_code ec;
    if (target.back() == '/' || fs::is_directory(fs::u8path(finalPath), ec))
        throw ExceptionFormat("Cannot open file {}: it is a folder", finalPath);
    const bool unpack = sigmf && twelveBit && !volts; // 12-bit samples as ri16_le
    const std::uint64_t outTotal = unpack ? samples * 2 : plan.sinkTotal;

    sigmf::DataDigest digest(sigmf); // the bytes counted always, hashed for SigMF
    std::unique_ptr<FileWriter> sink;
    try {
        if (volts)
            sink = std::make_unique<FileWriterFIR>(partialPath, outTotal, voltsFilter(*cal));
        else if (unpack)
            sink = std::make_unique<sigmf::Unpack12Writer>(partialPath, outTotal);
        else
            sink = std::make_unique<FileWriter>(partialPath, outTotal);
    } catch (const ExceptionFormat& e) {
        const int error = errno; // what the open of the stream left
        throw ExceptionFormat("{} {}: {}", e.message(), partialPath, std::strerror(error));
    }
    sink->setTap(digest.tap());

    // Shared with the hooks: the worker may still report a failure of its
    // last flow-control command after it told the end.
    const auto shared = std::make_shared<Outcome>();
    Outcome& outcome = *shared;
    DownloadStream::Hooks hooks;
    hooks.ended = [shared] { shared->end(); };
    hooks.failed = [shared] { shared->fail(); };
    if (interrupted()) {
        // Ctrl-C before anything was asked for: nothing to cancel.
        sink.reset();
        std::error_code ec;
        fs::remove(fs::u8path(partialPath), ec);
        fmt::print(stderr, "streamcask: download cancelled before it began\n");
        return kInterruptedStatus;
    }
    const auto started = Clock::now();
    ProgressBar bar("download", ProgressBar::Unit::Bytes, static_cast<double>(outTotal));
    try {
        s.download().start(c, f.id, plan, blockSize, std::move(sink), std::move(hooks));
    } catch (...) {
        std::error_code ec;
        fs::remove(fs::u8path(partialPath), ec); // nothing was transferred
        throw;
    }

    bool cancelled = false;
    bool lost = false;
    bar.update(0);
    while (!outcome.waitEnded(50ms)) {
        bar.update(static_cast<double>(digest.bytes()));
        if (interrupted() && !cancelled) {
            cancelled = true;
            try {
                s.download().cancel(c);
            } catch (...) {
            }
        }
        if (c.broken() && !lost) {
            // No end of the stream will come: end the worker without
            // completing the file.
            lost = true;
            s.downloadCancel() = true;
            std::vector<std::uint8_t> end{0, 0, 0, 0x12};
            s.download().deliver(parseDataMessage(end), std::move(end));
        }
    }
    bar.update(static_cast<double>(digest.bytes()));
    bar.finish();
    const double t = secondsSince(started);
    const std::uint64_t written = digest.bytes();
    const bool complete = written == outTotal;

    std::string error;
    {
        std::lock_guard lock(outcome.mutex);
        error = outcome.error;
    }
    if (!error.empty())
        throw ExceptionFormat("{}; the {} bytes written so far are in {}", error, written, partialPath);
    if (lost) throw ExceptionFormat("The connection to the instrument was lost; the {} bytes written so far are in {}", written, partialPath);
    if (cancelled && !complete) {
        fmt::print(stderr, "streamcask: download cancelled; the {} of {} bytes written so far are in {}\n", written,
                   outTotal, partialPath);
        return kInterruptedStatus;
    }
    if (!complete)
        throw ExceptionFormat("The instrument ended the stream early; the {} of {} bytes written are in {}", written,
                              outTotal, partialPath);

    renameOver(partialPath, finalPath);
    std::string kind = volts ? "volts" : "raw";
    std::optional<recording_gaps> gaps;
    if (recordingFile && (sigmf || inv.isSet("gaps"))) {
        try {
            gaps = c.fileGaps(f.id);
        } catch (const std::exception&) {
            gaps.reset(); // a device program that keeps no list
        }
    }
    if (!sigmf && inv.isSet("gaps")) {
        sigmf::Description d;
        d.datatype = volts ? sigmf::Datatype::rf32_le : sigmf::Datatype::ri16_le;
        d.offset = first;
        d.description = f.info.name;
        d.fileId = f.id;
        d.samples = samples;
        d.fileSamples = n;
        d.gaps = gaps;
        writeWhole(finalPath + ".gaps.json.partial", sigmf::gapsJson(d));
        renameOver(finalPath + ".gaps.json.partial", finalPath + ".gaps.json");
    }
    if (sigmf) {
        sigmf::Description d;
        d.gaps = gaps;
        d.datatype = *sigmf::datatypeFor(m.format, volts);
        d.sampleRate = m.sample_rate;
        d.frequency = m.freq;
        d.offset = first;
        d.description = f.info.name;
        d.hardware = fmt::format("{} serial {}", s.instrument().model, serialText(s.instrument().serial));
        d.recorder = "streamcask 1.0";
        d.sha512 = digest.hex();
        d.fileId = f.id;
        d.storedFormat = m.format;
        d.samples = samples;
        d.fileSamples = n;
        if (recordingFile) {
            sigmf::Receive r;
            r.monitorIn = m.monitor_in != 0;
            r.attenSteps = m.atten;
            r.fullScaleDbm = cal->full_scale_dbm;
            if (!volts) r.taps = sigmf::voltsTaps(*cal);
            d.receive = r;
        }
        writeWhole(sigmfPaths.meta + ".partial", sigmf::metadataJson(d));
        renameOver(sigmfPaths.meta + ".partial", sigmfPaths.meta);
        kind = fmt::format("SigMF {}", sigmf::name(d.datatype));
    }
    fmt::print("Downloaded samples {} to {} of {} as {} to {}: {} in {} ({})\n", first, first + samples, fileLabel(f),
               kind, sigmf ? sigmfPaths.data + " and " + sigmfPaths.meta : finalPath,
               si(static_cast<double>(written), "B"), duration(t), rateText(static_cast<double>(written), t));
    return 0;
}

} // namespace StreamCask::cli
