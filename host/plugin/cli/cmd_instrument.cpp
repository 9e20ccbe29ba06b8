// search and info.
#include <QJsonArray>
#include <QJsonObject>

#include <cmath>

#include <fmt/format.h>

#include "commands.hpp"
#include "files.hpp"
#include "linklib/printable.hpp"
#include "plugin/core/recording_file.hpp"
#include "units.hpp"

namespace StreamCask::cli {

void defineSearch(QCommandLineParser& p)
{
    addOption(p, "seconds", "How long to search (default 2).", "N");
    addOption(p, "json", "Print JSON.");
}

int runSearch(Invocation& inv)
{
    const double seconds = inv.number("seconds").value_or(2);
    if (!(seconds > 0 && seconds <= 3600)) throw UsageError("--seconds: from more than 0 up to 3600");
    const auto found = searchInstruments(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
    if (inv.isSet("json")) {
        QJsonArray list;
        for (const auto& f : found) {
            QJsonObject o;
            o["address"] = QString::fromStdString(f.address);
            o["model"] = QString::fromStdString(f.model);
            o["serial"] = QString::fromStdString(serialText(f.serial));
            o["friendly_name"] = QString::fromStdString(f.friendlyName);
            o["application_running"] = f.applicationRunning;
            list.append(o);
        }
        printJson(list);
    } else {
        for (const auto& f : found)
            fmt::print("{}  {}  serial {}  \"{}\"  {}\n", f.address, linklib::printable(f.model), serialText(f.serial),
                       linklib::printable(f.friendlyName), f.applicationRunning ? "application running" : "launcher");
    }
    if (found.empty()) {
        const char* s = std::getenv("TESSIV_SEARCH");
        fmt::print(stderr, "streamcask: No instrument answers at {} (TESSIV_SEARCH)\n", s && *s ? s : "127.0.0.1");
        return 1;
    }
    return 0;
}

void defineInfo(QCommandLineParser& p) { addOption(p, "json", "Print JSON."); }

int runInfo(Invocation& inv)
{
    Session& s = inv.session();
    Client& c = s.client();
    const TessivInterface::Features f = c.features();
    const std::uint32_t serial = c.serialNumber();
    const std::string name = c.friendlyName();
    const disk_info d = c.diskInfo();
    const std::uint32_t w = f.fpgaVersion;
    const std::string fpga = fmt::format("{}.{}.{}", w >> 24, (w >> 16) & 0xFF, (w >> 8) & 0xFF);
    // Recordings take 1.5 bytes per sample at the instrument's 200 MS/s.
    // The free space is what a new file can have (its record on the disk
    // taken off).
    const double recordSeconds = static_cast<double>(freeBytesForData(d)) / (1.5 * recording::kSampleRate);

    if (inv.isSet("json")) {
        QJsonObject o;
        o["address"] = QString::fromStdString(s.instrument().address);
        o["model"] = QString::fromStdString(s.instrument().model);
        o["serial"] = QString::fromStdString(serialText(serial));
        o["friendly_name"] = QString::fromStdString(name);
        o["firmware"] = QString::fromStdString(f.firmware);
        o["system"] = QString::fromStdString(f.systemVersion);
        o["application"] = static_cast<double>(f.application);
        o["fpga"] = QString::fromStdString(fpga);
        o["fpga_date"] = static_cast<double>(f.fpgaDate);
        o["fpga_time"] = static_cast<double>(f.fpgaTime);
        o["disk_total_bytes"] = static_cast<double>(d.total_bytes());
        o["disk_free_bytes"] = static_cast<double>(freeBytesForData(d));
        o["block_size"] = static_cast<double>(d.block_size);
        o["record_seconds_left"] = recordSeconds;
        printJson(o);
        return 0;
    }
    fmt::print("Instrument   {}  {}  serial {}  \"{}\"\n", s.instrument().address,
               linklib::printable(s.instrument().model), serialText(serial), linklib::printable(name));
    fmt::print("Firmware     {}\n", linklib::printable(f.firmware));
    fmt::print("System       {}\n", linklib::printable(f.systemVersion));
    fmt::print("FPGA         {}  (date {:08X}, time {:08X})\n", fpga, f.fpgaDate, f.fpgaTime);
    fmt::print("Disk         {} total, {} free ({}-byte blocks)\n", si(static_cast<double>(d.total_bytes()), "B"),
               si(static_cast<double>(freeBytesForData(d)), "B"), d.block_size);
    fmt::print("Record time  {} left at 200 MS/s\n", duration(recordSeconds));
    return 0;
}

} // namespace StreamCask::cli
