// upload and download, through the plug-in's upload task and streamed
// download worker; SigMF export on top of the download's sinks.
#include <QFile>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "commands.hpp"
#include "download_outcome.hpp"
#include "files.hpp"
#include "interrupt.hpp"
#include "plugin/core/file_writer.hpp"
#include "plugin/core/output_file.hpp"
#include "plugin/core/transfer_plan.hpp"
#include "plugin/core/upload.hpp"
#include "progress_bar.hpp"
#include "sigmf.hpp"
#include "units.hpp"
#include "zellib/exception_format.hpp"

namespace StreamCask::cli {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A steady clock is used, so a change to the system time during a transfer does not distort the
// duration.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string rateText(double bytes, double seconds)
{
    // A transfer too quick to measure shows "-" in place of a division by zero.
    return seconds > 0 ? si(bytes / seconds, "B/s") : std::string("-");
}

// Sigmf and SigmfArchive turn recordings into volts, while SigmfRaw keeps their samples and only
// widens them to 16 bits.
enum class OutFormat { Raw, Volts, Sigmf, SigmfRaw, SigmfArchive };

// Names match exactly and in lower case. The exception leaves before runDownload asks for a
// session, so a mistyped format costs no contact with the instrument.
OutFormat outFormat(const std::string& name)
{
    if (name == "raw") return OutFormat::Raw;
    if (name == "volts") return OutFormat::Volts;
    if (name == "sigmf") return OutFormat::Sigmf;
    if (name == "sigmf-raw") return OutFormat::SigmfRaw;
    if (name == "sigmf-archive") return OutFormat::SigmfArchive;
    throw UsageError(fmt::format("--format {}: not one of raw, volts, sigmf, sigmf-raw, sigmf-archive", name));
}

// Opens OUT by the output rules; an existing file is refused with the
// option that allows replacing it.
OutputFile openOutput(const std::string& path, bool force)
{
    try {
        return OutputFile::open(path, force);
    } catch (const OutputExists& e) {
        // Only the "already exists" case is reworded. Other failures of open pass through to the
        // caller unchanged.
        throw ExceptionFormat("{} exists; give --force to overwrite it", e.path());
    }
}

// The descriptor moves out of the OutputFile into the writer, but the name does not: the caller
// still has to commit the OutputFile afterwards.
void writeWhole(OutputFile& out, const QByteArray& bytes)
{
    FileWriter w(out.releaseFd(), out.label(), static_cast<std::uint64_t>(bytes.size()));
    w.write(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())));
    w.close();
}

} // namespace

// ---- upload ----------------------------------------------------------------------

void defineUpload(QCommandLineParser& p)
{
    addOption(p, "format", "Sample format of FILE: 12, 16 or c16 (required).", "F");
}

// Works in two stages. The arguments and the local file are checked first, without a session; then
// space is checked, the file is created on the instrument under its partial name, and the
// plug-in's upload task sends the data. Cancelling is reported through the exit status, other
// failures through exceptions.
int runUpload(Invocation& inv)
{
    const auto formatText = inv.value("format");
    // There is no default, because nothing in the upload detects or converts the format: it only
    // sets the size check and the metadata.
    if (!formatText) throw UsageError("upload: give the sample format with --format 12|16|c16");
    const auto format = uploadFormat(*formatText);
    if (!format) throw UsageError(fmt::format("--format {}: not one of 12, 16, c16", *formatText));
    const std::string path = inv.arg(0);
    const std::string name = inv.arg(1);
    checkName("upload", name);
    QFile source(QString::fromStdString(path));
    if (!source.open(QIODevice::ReadOnly))
        throw ExceptionFormat("Cannot open file {}: {}", path, source.errorString().toStdString());
    const auto size = static_cast<std::uint64_t>(source.size());
    // The bytes go unchanged: a file that is not whole samples is refused,
    // not cut.
    checkUploadSize(path, size, *format);

    Session& s = inv.session();
    Client& c = s.client();
    const std::uint32_t blockSize = s.disk().block_size;
    const std::uint64_t blocks = transfer::uploadBlocks(size, blockSize);
    // The comparison is in whole blocks, and the free count depends on the length of the name as
    // well. The message therefore states the space as blocks times block size, not as the file's
    // own length.
    if (blocks > freeForData(s.disk(), name.size()))
        throw ExceptionFormat("Not enough space on the instrument's disk: {} needs {}, {} are free", path,
                              si(static_cast<double>(blocks * blockSize), "B"),
                              si(static_cast<double>(freeBytesForData(s.disk(), name.size())), "B"));
    const metadata meta = uploadMetadata(size, *format);
    // Named NAME.partial until the instrument confirms the last write.
    const std::uint64_t id = c.createFile(blocks, meta, partialName(name));

    const auto started = Clock::now();
    ProgressBar bar("upload", ProgressBar::Unit::Bytes, static_cast<double>(size));
    try {
        // The qualifier picks the plug-in's function over the command of the same name in this
        // namespace. Its progress value is scaled by the size because the bar counts bytes: 0.5 of
        // a 1,000,000-byte file shows as 500,000. The final name is passed along because the file
        // was created under another one.
        StreamCask::runUpload(
            c, id, source, blocks, blockSize, interrupted(),
            [&](double p) { bar.update(p * static_cast<double>(size)); }, name);
    } catch (...) {
        // The bar is ended before the exception goes on, so that an error message does not land on
        // a half-drawn bar.
        bar.finish();
        throw;
    }
    bar.finish();
    if (interrupted()) {
        fmt::print(stderr, "streamcask: upload cancelled; the file on the instrument is now {} \"{}\"\n", id,
                   partialName(name));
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
    addOption(p, "format",
              "raw (default), volts, sigmf, sigmf-raw or sigmf-archive (one OUT.sigmf: the SigMF pair of sigmf "
              "in a tar archive). SigMF's core:sha512 is computed as the data is written: one thread hashing bounds "
              "the export's speed (see --no-hash).",
              "F");
    addOption(p, "no-hash", "sigmf, sigmf-raw and sigmf-archive: leave out core:sha512 (it is optional), for speed.");
    // For the SigMF formats this option changes nothing, since runDownload asks for a recording's
    // gaps there anyway.
    addOption(p, "gaps", "raw and volts: also write OUT.gaps.json, the samples the recording lost.");
    addOption(p, "start", "First sample (default 0).", "S");
    addOption(p, "end", "Sample after the last one (default the file's end).", "E");
    addOption(p, "force", "Overwrite an existing file at OUT.");
}

// Checks everything it can before the stream starts, hands a sink to the download worker, then
// polls until the worker reports its end. Success is decided by comparing the bytes counted with
// the total computed beforehand. Only a complete download is committed to its final name; metadata
// and the gap list are fetched and written after the data.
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
    // Recordings are told apart from other 12-bit files because only they have a calibration and a
    // gap list. Both kinds share the pairwise packing, which is what twelveBit stands for below.
    const bool recordingFile = m.format == StreamCaskInterfaceEnums::REAL_12_RAW;
    const bool twelveBit = recordingFile || m.format == StreamCaskInterfaceEnums::REAL_12;
    if (out == OutFormat::Volts && !recordingFile)
        throw ExceptionFormat("Volts are for recordings; {} holds format {} (use raw or sigmf)", fileLabel(f),
                              formatName(m.format));
    const bool archive = out == OutFormat::SigmfArchive;
    // For a recording, sigmf gives volts and sigmf-raw does not; for any other file this stays
    // false, as the volts format was refused above. So volts implies recordingFile, which the uses
    // of the calibration rely on.
    const bool volts = out == OutFormat::Volts || ((out == OutFormat::Sigmf || archive) && recordingFile);
    const bool sigmf = out == OutFormat::Sigmf || out == OutFormat::SigmfRaw || archive;
    const std::uint64_t n = m.nsamples;
    // Tested before the range, where the defaults 0 and 0 would otherwise fail with a misleading
    // message about --start and --end.
    if (n == 0) throw ExceptionFormat("{} holds no samples", fileLabel(f));
    const std::uint64_t start = startOpt.value_or(0);
    const std::uint64_t end = endOpt.value_or(n);
    // The end is exclusive. With 1000 samples, 0 to 1000 is accepted, while 5 to 5 and 0 to 1001
    // are refused.
    if (!(start < end && end <= n))
        throw UsageError(fmt::format("download: need 0 <= --start < --end <= {} (the samples of {}); got {} and {}", n,
                                     fileLabel(f), start, end));

    const std::uint32_t blockSize = s.disk().block_size;
    const transfer::DownloadPlan plan = transfer::planDownload(m.format, start, end, volts, blockSize, f.info.blocks);
    // A range that passed the check above can still come out empty: in a 12-bit file, 4 to 5
    // rounds down to 4 to 4.
    if (plan.sinkTotal == 0)
        throw UsageError(fmt::format("download: samples {} to {} hold no pair of 12-bit samples (ranges of 12-bit "
                                     "files start and end at even indices)",
                                     start, end));
    // The exported range as the plan has it: 12-bit indices rounded down to even.
    const std::uint64_t first = twelveBit ? start / 2 * 2 : start;
    // For example, 3 to 9 in a 12-bit file becomes first 2 and 6 samples, that is 2 to 8.
    const std::uint64_t samples = twelveBit ? (end / 2 * 2 - first) : end - start;

    // Set whenever it is read later: the volts filter and the SigMF receive details are both
    // reached only for recordings, under conditions that also hold here.
    std::optional<calibration> cal;
    // The correction is asked for with the port and attenuation stored in the file, not with the
    // instrument's present settings.
    if (recordingFile && (volts || sigmf)) cal = c.getFir(m.monitor_in != 0, m.atten);

    if (sigmf && !archive && target == "-")
        throw UsageError("download: SigMF is a pair of files; give a name, not - (or use --format sigmf-archive)");
    const bool force = inv.isSet("force");
    const sigmf::Paths sigmfPaths = sigmf::pathsFor(target);
    // A streamed archive to standard output holds a recording named after the file.
    const sigmf::ArchivePaths archivePaths =
        target == "-" ? sigmf::ArchivePaths{"-", sigmf::archivePathsFor(f.info.name.empty() ? std::string("recording")
                                                                                            : f.info.name)
                                                     .member}
                      : sigmf::archivePathsFor(target);
    // Both names checked before anything is transferred.
    OutputFile dataOut = openOutput(archive ? archivePaths.archive : sigmf ? sigmfPaths.data : target, force);
    // Stays unopened except for a SigMF pair; the archive carries its metadata inside the one
    // output.
    OutputFile metaOut;
    if (sigmf && !archive) metaOut = openOutput(sigmfPaths.meta, force);
    const std::string finalPath = dataOut.label();
    const bool unpack = sigmf && twelveBit && !volts; // 12-bit samples as ri16_le
    // The widened samples take more room than the packed ones: 1000 samples are 1500 bytes stored
    // but 2000 as ri16_le. This total must match what the sink writes, since completeness is
    // judged against it.
    const std::uint64_t outTotal = unpack ? samples * 2 : plan.sinkTotal;

    // The worker feeds this local object through the tap, so the function must wait for the
    // worker's end before leaving it.
    sigmf::DataDigest digest(sigmf && !inv.isSet("no-hash")); // the bytes counted always, hashed for SigMF
    std::unique_ptr<FileWriter> sink;
    std::unique_ptr<sigmf::ArchiveWriter> tar;
    {
        // The order matters here. The archive writer needs the descriptor while dataOut still has
        // it, and releaseFd then passes it to the sink. The tar header states the member's size
        // ahead of its data, which is why outTotal must be known already.
        const std::string label = dataOut.label();
        // The archive's headers before the data, on the same open file.
        if (archive) tar = std::make_unique<sigmf::ArchiveWriter>(dataOut.fd(), label, archivePaths.member, outTotal);
        if (volts)
            sink = std::make_unique<FileWriterFIR>(dataOut.releaseFd(), label, outTotal, voltsFilter(*cal));
        else if (unpack)
            sink = std::make_unique<sigmf::Unpack12Writer>(dataOut.releaseFd(), label, outTotal);
        else
            sink = std::make_unique<FileWriter>(dataOut.releaseFd(), label, outTotal);
    }
    // Must come before start, which takes the sink away. From then on progress is read from the
    // digest alone.
    sink->setTap(digest.tap());

    // Shared with the hooks: the worker may still report a failure of its
    // last flow-control command after it told the end.
    const auto shared = std::make_shared<Outcome>();
    Outcome& outcome = *shared;
    DownloadStream::Hooks hooks;
    hooks.ended = [shared] { shared->end(); };
    hooks.failed = [shared] { shared->fail(); };
    if (interrupted()) {
        // Ctrl-C before anything was asked for: nothing to cancel (the
        // temporary files go with their OutputFile).
        fmt::print(stderr, "streamcask: download cancelled before it began\n");
        return kInterruptedStatus;
    }
    const auto started = Clock::now();
    ProgressBar bar("download", ProgressBar::Unit::Bytes, static_cast<double>(outTotal));
    s.download().start(c, f.id, plan, blockSize, std::move(sink), std::move(hooks));

    bool cancelled = false;
    bool lost = false;
    bar.update(0);
    // The wait doubles as the pace of the loop: the bar, Ctrl-C and the connection are looked at
    // about every 50 ms. Neither a cancel nor a lost connection leaves the loop directly; it goes
    // on until the worker has reported its end.
    while (!outcome.waitEnded(50ms)) {
        bar.update(static_cast<double>(digest.bytes()));
        if (interrupted() && !cancelled) {
            // Set before the call, so a cancel that throws is not repeated on each pass. Its
            // failure can be dropped because a broken connection is handled just below.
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
            // Set ahead of the hand-made message, so that the worker finds the cancel when it
            // takes that message in.
            s.downloadCancel() = true;
            std::vector<std::uint8_t> end{0, 0, 0, 0x12};
            s.download().deliver(parseDataMessage(end), std::move(end));
        }
    }
    // Bytes that arrived after the last pass of the loop are still missing from the bar.
    bar.update(static_cast<double>(digest.bytes()));
    bar.finish();
    const double t = secondsSince(started);
    const std::uint64_t written = digest.bytes();
    const bool complete = written == outTotal;

    std::string error;
    {
        // The lock is needed even after the end was reported, as a late failure may still be
        // storing its text.
        std::lock_guard lock(outcome.mutex);
        error = outcome.error;
    }
    // Where the bytes of an incomplete download are: OUT.partial where that
    // can be had safely (the data went straight to a FIFO or device otherwise).
    const auto keptText = [&] {
        // Calling this has an effect, since keep is what leaves the data under the .partial name.
        // It is therefore called only on paths that give up on the download.
        if (dataOut.direct()) return fmt::format("went to {}", finalPath);
        return fmt::format("are in {}", dataOut.keep(".partial"));
    };
    if (!error.empty()) throw ExceptionFormat("{}; the {} bytes written so far {}", error, written, keptText());
    if (lost)
        throw ExceptionFormat("The connection to the instrument was lost; the {} bytes written so far {}", written,
                              keptText());
    // A Ctrl-C that came too late to stop the last byte is ignored here, and the complete file is
    // committed as usual.
    if (cancelled && !complete) {
        fmt::print(stderr, "streamcask: download cancelled; the {} of {} bytes written so far {}\n", written, outTotal,
                   keptText());
        return kInterruptedStatus;
    }
    if (!complete)
        throw ExceptionFormat("The instrument ended the stream early; the {} of {} bytes written {}", written, outTotal,
                              keptText());

    std::string kind = volts ? "volts" : "raw";
    std::optional<recording_gaps> gaps;
    // An empty optional covers both files that are not recordings and lists that could not be had;
    // the descriptions take it over as it is.
    if (recordingFile && (sigmf || inv.isSet("gaps"))) {
        try {
            gaps = c.fileGaps(f.id);
        } catch (const std::exception&) {
            gaps.reset(); // a device program that keeps no list
        }
    }
    std::optional<sigmf::Description> sidecar;
    if (!sigmf && inv.isSet("gaps")) {
        sigmf::Description d;
        d.datatype = volts ? sigmf::Datatype::rf32_le : sigmf::Datatype::ri16_le;
        d.offset = first;
        d.description = f.info.name;
        d.fileId = f.id;
        d.samples = samples;
        d.fileSamples = n;
        d.gaps = gaps;
        sidecar = d;
    }
    if (sigmf) {
        sigmf::Description d;
        d.gaps = gaps;
        d.datatype = *sigmf::datatypeFor(m.format, volts);
        d.sampleRate = m.sample_rate;
        d.frequency = m.freq;
        // The rounded start is recorded, not the one typed, so that the offset matches the first
        // sample written.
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
            // The filter goes into the metadata only where it has not been applied; samples in
            // volts have already been through it.
            if (!volts) r.taps = sigmf::voltsTaps(*cal);
            d.receive = r;
        }
        // Both files complete before either takes its name; a failure
        // leaves an older pair as it was and nothing of this one.
        if (archive) {
            try {
                tar->finish(sigmf::metadataJson(d));
                dataOut.commit();
            } catch (ExceptionFormat& e) {
                // Output that went straight through has already left, so the claim that nothing
                // was written would be false there.
                if (!dataOut.direct()) e.rewrap("{}; nothing of the SigMF archive was written");
                throw;
            }
        } else {
            try {
                writeWhole(metaOut, sigmf::metadataJson(d));
                OutputFile::commitPair(dataOut, metaOut);
            } catch (ExceptionFormat& e) {
                e.rewrap("{}; nothing of the SigMF pair was written");
                throw;
            }
        }
        kind = fmt::format("SigMF {}{}", archive ? "archive " : "", sigmf::name(d.datatype));
    } else {
        dataOut.commit();
    }
    // By now the data has its final name, so a refusal here, such as an existing gaps file without
    // --force, leaves the download in place.
    if (sidecar) {
        // Beside the data: OUT.gaps.json (gaps.json for standard output).
        OutputFile side =
            openOutput(dataOut.isStdout() ? std::string("gaps.json") : dataOut.path() + ".gaps.json", force);
        writeWhole(side, sigmf::gapsJson(*sidecar));
        side.commit();
    }
    // The report on standard error where the data went to standard output.
    fmt::print(dataOut.isStdout() ? stderr : stdout, "Downloaded samples {} to {} of {} as {} to {}: {} in {} ({})\n",
               first, first + samples, fileLabel(f), kind,
               sigmf && !archive ? dataOut.path() + " and " + metaOut.path() : finalPath,
               si(static_cast<double>(written), "B"), duration(t), rateText(static_cast<double>(written), t));
    return 0;
}

} // namespace StreamCask::cli
