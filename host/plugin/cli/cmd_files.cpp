// ls, create, rm, mv.
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "commands.hpp"
#include "files.hpp"
#include "plugin/core/recording_file.hpp"
#include "units.hpp"
#include "zellib/exception_format.hpp"

namespace StreamCask::cli {

namespace {

// The longest --seconds: 11.6 days at 200 MS/s (far past any disk).
constexpr double kMaxSeconds = 1e6;

// A file a cancelled recording or upload left (the command renames it
// NAME.partial): where its data ends is unknown.
bool endUnknown(const file& f)
{
    constexpr std::string_view kSuffix = ".partial";
    return f.name.size() > kSuffix.size() &&
           f.name.compare(f.name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

double seconds(const metadata& m) { return m.sample_rate ? static_cast<double>(m.nsamples) / m.sample_rate : NAN; }

// A recording's gap list; not known for other files and where the device
// program keeps none.
recording_gaps gapsOf(Client& c, const FileEntry& f)
{
    if (f.info.meta.format != StreamCaskInterfaceEnums::REAL_12_RAW) return {};
    try {
        return c.fileGaps(f.id);
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

void defineLs(QCommandLineParser& p) { addOption(p, "json", "Print JSON."); }

int runLs(Invocation& inv)
{
    Session& s = inv.session();
    const std::uint64_t blockSize = s.disk().block_size;
    const std::vector<FileEntry> files = listAll(s.client());
    if (inv.isSet("json")) {
        QJsonArray list;
        for (const auto& f : files) {
            const metadata& m = f.info.meta;
            QJsonObject o;
            o["id"] = static_cast<double>(f.id);
            o["name"] = QString::fromStdString(f.info.name);
            o["format"] = QString::fromStdString(formatName(m.format));
            o["format_code"] = static_cast<int>(m.format);
            o["samples"] = static_cast<double>(m.nsamples);
            o["sample_rate"] = static_cast<double>(m.sample_rate);
            o["frequency"] = static_cast<double>(m.freq);
            o["seconds"] = m.sample_rate ? QJsonValue(seconds(m)) : QJsonValue();
            o["bytes"] = static_cast<double>(f.info.blocks * blockSize);
            o["blocks"] = static_cast<double>(f.info.blocks);
            o["fragments"] = static_cast<double>(f.info.frags);
            if (endUnknown(f.info)) o["end_unknown"] = true;
            if (m.format == StreamCaskInterfaceEnums::REAL_12_RAW) {
                o["receive_port"] = m.monitor_in ? "monitor" : "txrx";
                o["attenuation_db"] = m.atten * 0.5;
            }
            // Samples the recording lost; null when not known.
            const recording_gaps g = gapsOf(s.client(), f);
            o["lost_samples"] = g.known ? QJsonValue(static_cast<double>(g.total)) : QJsonValue();
            if (g.known) {
                QJsonArray gaps;
                for (const auto& x : g.gaps)
                    gaps.append(QJsonObject{{"sample_start", static_cast<double>(x.first)},
                                            {"sample_count", static_cast<double>(x.count)}});
                o["gaps"] = gaps;
            }
            // A recording cut by a kill or a power cut: the samples known
            // to be on disk (a lower bound).
            if (g.incomplete) {
                o["incomplete"] = QString::fromStdString(Interface::incompleteText(g));
                o["recorded_samples"] = static_cast<double>(g.recorded);
            }
            list.append(o);
        }
        printJson(list);
        return 0;
    }
    if (files.empty()) {
        fmt::print("No files ({} free)\n", si(static_cast<double>(freeBytesForData(s.disk())), "B"));
        return 0;
    }
    // Names as they print: what they hold that is no text escaped.
    std::vector<std::string> shown;
    std::size_t nameWidth = 4;
    for (const auto& f : files) {
        shown.push_back(printableName(f.info.name));
        nameWidth = std::max(nameWidth, shown.back().size());
    }
    fmt::print("{:>4}  {:<{}}  {:<6}  {:>12}  {:>12}  {:>9}  {:>10}\n", "ID", "NAME", nameWidth, "FORMAT", "SAMPLES",
               "LENGTH", "SIZE", "LOST");
    bool anyIncomplete = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileEntry& f = files[i];
        const metadata& m = f.info.meta;
        const recording_gaps g = gapsOf(s.client(), f);
        const std::string cut = Interface::incompleteText(g);
        anyIncomplete = anyIncomplete || !cut.empty();
        fmt::print("{:>4}  {:<{}}  {:<6}  {:>12}  {:>12}  {:>9}  {:>10}{}\n", f.id, shown[i], nameWidth,
                   formatName(m.format), m.nsamples, m.sample_rate ? duration(seconds(m)) : "-",
                   si(static_cast<double>(f.info.blocks * blockSize), "B"), g.known ? std::to_string(g.total) : "-",
                   cut.empty() ? "" : "  " + cut);
    }
    if (anyIncomplete)
        fmt::print("(incomplete: a recording cut by a kill or a power cut; at least N samples from its start "
                   "reached the disk, the rest of its length is not recorded)\n");
    if (std::any_of(files.begin(), files.end(), [](const FileEntry& f) { return endUnknown(f.info); }))
        fmt::print("(*.partial: a cancelled recording or upload; where its data ends is unknown, its samples "
                   "count the whole file)\n");
    return 0;
}

void defineCreate(QCommandLineParser& p)
{
    addOption(p, "samples", "Length in samples.", "N");
    addOption(p, "seconds", "Length in seconds at 200 MS/s.", "S");
}

int runCreate(Invocation& inv)
{
    const auto samples = inv.index("samples");
    const auto secs = inv.number("seconds");
    if (samples.has_value() == secs.has_value()) throw UsageError("create: give either --samples or --seconds");
    std::uint64_t n = 0;
    if (samples) {
        n = *samples;
    } else {
        if (!(*secs > 0) || *secs > kMaxSeconds)
            throw UsageError(fmt::format("--seconds {}: more than 0 and at most {} (the disk's free space is the other "
                                         "limit: streamcask info shows its record time)",
                                         inv.value("seconds").value_or(""), kMaxSeconds));
        n = static_cast<std::uint64_t>(std::llround(*secs * recording::kSampleRate));
    }
    if (n == 0) throw UsageError("create: the file needs at least one sample");
    const std::string name = inv.arg(0);
    checkName("create", name);

    Session& s = inv.session();
    const std::uint64_t blocks = recording::blocksFor(n, s.disk().block_size);
    // The file's record on the disk counts too.
    if (blocks > freeForData(s.disk(), name.size()))
        throw ExceptionFormat("Not enough space on the instrument's disk: {} needs {}, {} are free", name,
                              si(static_cast<double>(blocks * s.disk().block_size), "B"),
                              si(static_cast<double>(freeBytesForData(s.disk(), name.size())), "B"));
    const std::uint64_t id = s.client().createFile(blocks, recording::emptyMetadata(), name);
    fmt::print("Created {} \"{}\": {} samples ({} at 200 MS/s), {}\n", id, name, n,
               duration(static_cast<double>(n) / recording::kSampleRate),
               si(static_cast<double>(blocks * s.disk().block_size), "B"));
    return 0;
}

int runRm(Invocation& inv)
{
    Session& s = inv.session();
    const FileEntry f = findFile(s.client(), inv.arg(0));
    s.client().deleteFile(f.id);
    fmt::print("Deleted {}\n", fileLabel(f));
    return 0;
}

int runMv(Invocation& inv)
{
    const std::string name = inv.arg(1);
    checkName("mv", name);
    Session& s = inv.session();
    const FileEntry f = findFile(s.client(), inv.arg(0));
    s.client().renameFile(f.id, name);
    fmt::print("Renamed {} to \"{}\"\n", fileLabel(f), name);
    return 0;
}

} // namespace StreamCask::cli
