/*
 * Holds the one table that ties each command name to its help texts, argument limits, option setup
 * and body, and looks commands up in it by name. A row's define function fills a parser with the
 * command's options, mostly through addOption, and its run function carries the command out and
 * gives the exit status. The table is built once and never changes, so pointers into it can be
 * kept. A small JSON printer for the command bodies stands beside it.
 */
#include "commands.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cstdio>

namespace StreamCask::cli {

namespace {

// Fills the define column for commands without options, so that the pointer is never null and can
// be called without a test.
void none(QCommandLineParser&) {}

} // namespace

// Hands out a reference to the single table; callers must not expect a copy of their own.
const std::vector<Command>& commandTable()
{
    // Built on the first call and kept until the program ends. Rows are filled by position, in the
    // order of Command's members, so a new member in the middle would shift the values after it. A
    // row that stops after its run function gets the defaults, instrument true and Data::No. One
    // that needs another data value has to write out the true before it, as record and download
    // do; search alone sets instrument to false.
    static const std::vector<Command> table = {
        {"search", "", "list the instruments that answer at the addresses of TESSIV_SEARCH",
         "Searches like the loader and prints one line per instrument: address, model, serial, friendly name and "
         "whether an application runs. Exit status 1 when none answers.",
         0, 0, defineSearch, runSearch, false},
        {"info", "", "identity, firmware, FPGA, disk space and the record time left",
         "The record time left is the free disk space at 200 MS/s (1.5 bytes per sample).", 0, 0, defineInfo, runInfo},
        {"ls", "", "list the files on the instrument",
         "Columns: id, name, format (12, 16, c16; rec12 for recordings), samples, length in time, size on disk.", 0, 0,
         defineLs, runLs},
        {"create", "NAME", "create an empty file to record into",
         "Give its length with --samples or --seconds (at 200 MS/s). The file takes whole groups of three disk "
         "blocks, as the plug-in's files do.",
         1, 1, defineCreate, runCreate},
        {"record", "ID|NAME", "record into a file",
         "Without --wait the recording runs on by itself and the device program stays running until it ends or "
         "`streamcask stop`. With --wait a progress bar follows it to the end; Ctrl-C cancels it (the file is then "
         "renamed NAME.partial; the instrument does not say where its data ends, so the message gives the last "
         "progress it sent and ls marks the file).",
         1, 1, defineRecord, runRecord, true, Data::WithWait},
        {"play", "ID|NAME", "play a file through the transmit path",
         "Plays samples [--start, --end) once (default the whole file) or, with --loop, the whole file in a loop. "
         "Without --wait the playback runs on by itself (`streamcask stop` ends it).",
         1, 1, definePlay, runPlay, true, Data::WithWait},
        {"stop", "", "end a running recording or playback", "", 0, 0, none, runStop},
        {"upload", "FILE NAME", "upload a waveform file the instrument can play",
         "The bytes go unchanged: FILE holds samples in the chosen --format already (12: signed 12-bit, two in "
         "three bytes; 16: signed 16-bit; c16: 16-bit real and imaginary parts). Ctrl-C cancels; the file on the "
         "instrument is then renamed NAME.partial.",
         2, 2, defineUpload, runUpload},
        {"download", "ID|NAME OUT", "download a file: raw, volts or SigMF",
         "raw: the stored bytes. volts: recordings as calibrated 32-bit floats. sigmf: OUT.sigmf-data and "
         "OUT.sigmf-meta, recordings in volts (rf32_le), other files as 16-bit integers (ri16_le, ci16_le). "
         "sigmf-raw: recordings as their 12-bit samples sign-extended to ri16_le, with the correction filter in the "
         "metadata. sigmf-archive: one OUT.sigmf, the SigMF tar archive holding what sigmf writes (the folder OUT/ "
         "with OUT.sigmf-data, then OUT.sigmf-meta), streamed, so that it can go to standard output too. --start and "
         "--end are sample indices (end exclusive; 12-bit ranges are rounded down to even "
         "indices). OUT - is standard output; an existing FIFO or character device at OUT is written straight "
         "through, a symbolic link is followed, and an existing file is overwritten only with --force. A file is "
         "written under a hidden temporary name (.OUT-XXXXXX) in its folder and gets its name when complete (a "
         "SigMF pair both its names once both files are complete); Ctrl-C or a failure leaves what arrived in "
         "OUT.partial (OUT.sigmf-data.partial).",
         2, 2, defineDownload, runDownload, true, Data::Yes},
        {"rm", "ID|NAME", "delete a file", "", 1, 1, none, runRm},
        {"mv", "ID|NAME NEWNAME", "rename a file", "", 2, 2, none, runMv},
        {"rx", "", "receive settings: attenuation and port",
         "An option left out takes its start-up value (Monitor In, 0 dB). Settings last as long as the device "
         "program runs: use --keep to give them to later commands.",
         0, 0, defineRx, runRx},
        {"tx", "", "transmit settings: full-scale power and digital gain",
         "An option left out takes its start-up value (-20 dBm, 0 dB).", 0, 0, defineTx, runTx},
        {"agc", "on|off", "automatic receive attenuation", "", 1, 1, none, runAgc},
        {"spectrum", "", "the live spectrum: its peak, or all of it as CSV",
         "Levels in dBm at the receive connector (the calibrated samples; a tone on a bin reads as its power), 128 "
         "bins of 781.25 kHz from 2390 MHz. The "
         "correction is that of --port and --atten (default Monitor In, 0 dB); giving either sets it on the "
         "instrument too.",
         0, 0, defineSpectrum, runSpectrum, true, Data::Yes},
    };
    return table;
}

// Compares the whole name with regard to case, so neither "LS" nor a shortened "down" finds
// anything.
const Command* findCommand(const QString& name)
{
    // Bound by reference on purpose: the address returned is that of the table's own row, whereas
    // a copy would be gone after the loop.
    for (const Command& c : commandTable())
        if (name == QLatin1String(c.name)) return &c;
    // An unknown name is not an error here; the caller has to test for null before using the
    // result.
    return nullptr;
}

// Leaving out valueName makes a plain switch such as --force; giving it makes an option that
// expects a value, like --start S. Option names must differ within one parser, as Qt does not add
// a second option with a name already taken.
void addOption(QCommandLineParser& p, const char* name, const char* description, const char* valueName)
{
    // Descriptions are read as UTF-8 and may hold any character, while names and value names are
    // read as Latin-1 and should stay plain ASCII.
    if (valueName)
        p.addOption(QCommandLineOption(QString::fromLatin1(name), QString::fromUtf8(description),
                                       QString::fromLatin1(valueName)));
    else
        p.addOption(QCommandLineOption(QString::fromLatin1(name), QString::fromUtf8(description)));
}

// Meant for arrays and objects, the two kinds a JSON document can hold at its top. Any other
// value, such as a number or string, turns into an empty object in toObject and prints as that.
void printJson(const QJsonValue& value)
{
    QJsonDocument doc = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    const QByteArray text = doc.toJson(QJsonDocument::Indented);
    // Written by length and not through a format string, so percent signs in the data come out as
    // they are.
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout);
}

} // namespace StreamCask::cli
