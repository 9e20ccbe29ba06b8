// The built streamcask command against a real emulated instrument of each
// test's own: every command's main path and its failures, recordings of the
// counting test pattern checked sample by sample in every export, SigMF read
// back by numpy, Ctrl-C during transfers and recordings, the progress bar on
// a terminal only, and the device program ended (or kept) afterwards.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "emulator/front_end.hpp"
#include "host/testkit/cli_fixture.hpp"
#include "host/testkit/fake_instrument.hpp"

namespace {

using namespace clitest;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// `result` is evaluated once: it is often the run itself, and a failure's
// message must show that run, not run the command again.
#define EXPECT_RUN(result, code)                                                                                       \
    do {                                                                                                               \
        const Result& run_ = (result);                                                                                 \
        EXPECT_EQ(run_.status, code) << "stdout: " << run_.out << "\nstderr: " << run_.err;                            \
    } while (0)

Bytes randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
}

// ls --json as a list of objects.
QJsonArray listing(const Bench& bench)
{
    const Result r = bench.run({"--keep", "ls", "--json"});
    EXPECT_RUN(r, 0);
    return json(r.out).array();
}

QJsonObject fileNamed(const Bench& bench, const QString& name)
{
    for (const auto& v : listing(bench))
        if (v.toObject()["name"].toString() == name) return v.toObject();
    return {};
}

// Creates and records a file of `samples`; returns its id.
std::uint64_t recordFile(const Bench& bench, const std::string& name, std::uint64_t samples)
{
    const Result c = bench.run({"--keep", "create", name, "--samples", std::to_string(samples)});
    EXPECT_RUN(c, 0);
    const std::uint64_t id = createdId(c.out);
    const Result r = bench.run({"--keep", "record", std::to_string(id), "--wait"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "Recorded ")) << r.out;
    EXPECT_TRUE(contains(r.out, "Lost samples: gap-free")) << r.out;
    return id;
}

QJsonObject checked(const fs::path& meta)
{
    std::string why;
    const auto summary = pythonCheck(meta, why);
    EXPECT_TRUE(summary) << meta << ": " << why;
    return summary.value_or(QJsonObject{});
}

QJsonObject global(const fs::path& meta) { return json(slurp(meta)).object()["global"].toObject(); }

// ---- instrument --------------------------------------------------------------------

TEST(Cli, SearchListsTheInstrument)
{
    Bench bench;
    const Result r = bench.run({"search", "--seconds", "1"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, bench.search() + "  Tessiv30  serial 001A2B")) << r.out;
    EXPECT_TRUE(contains(r.out, "launcher"));
    const Result j = bench.run({"search", "--seconds", "1", "--json"});
    EXPECT_RUN(j, 0);
    const QJsonArray list = json(j.out).array();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].toObject()["serial"].toString(), "001A2B");
    EXPECT_FALSE(list[0].toObject()["application_running"].toBool());
}

// An instrument attached by USB as well is one instrument: found twice by
// the search, used over its cable when none is named, or named by usb:.
TEST(Cli, AnInstrumentOnUsbToo)
{
    Bench bench({"--usb"});
    const Result j = bench.run({"search", "--seconds", "1", "--json"});
    EXPECT_RUN(j, 0);
    const QJsonArray list = json(j.out).array();
    ASSERT_EQ(list.size(), 2) << j.out;
    EXPECT_EQ(list[1].toObject()["address"].toString(), "usb:00001a2b");
    EXPECT_EQ(list[1].toObject()["serial"].toString(), "001A2B");

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info"}, std::vector<std::string>{"--instrument", "usb:00001a2b", "info"},
          std::vector<std::string>{"--instrument", "1a2b", "info"}}) {
        SCOPED_TRACE(args[args.size() > 1 ? 1 : 0]);
        const int before = bench.programStarts();
        const Result r = bench.run(args);
        EXPECT_RUN(r, 0);
        EXPECT_EQ(bench.programStarts(), before + 1) << r.out << r.err;
        // Started by a run command that came over USB: a positive transaction id.
        const std::string log = slurp(bench.logFile());
        const auto at = log.rfind("Tessiv30App ");
        ASSERT_NE(at, std::string::npos);
        EXPECT_NE(log[at + 12], '-') << "started over the network: " << log.substr(at, 40);
    }
}

// A discovery answer forged to drive the terminal: its model and name are
// printed escaped, on the one line of its instrument.
wire::DiscoveryAnswer forgedAnswer(std::uint32_t serial)
{
    wire::DiscoveryAnswer a;
    a.serial = serial;
    std::snprintf(a.model, sizeof a.model, "%s", "\x1b[2J\x1b[H30");
    std::snprintf(a.friendly_name, sizeof a.friendly_name, "%s",
                  "lab\r\n127.0.0.9  Tessiv30  serial 000001  \"fake\"  launcher\x1b]0;owned\x07\x1b[31m");
    return a;
}

TEST(Cli, ForgedDiscoveryAnswerIsPrintedEscaped)
{
    fake::Instrument forged;
    forged.answer_discovery(forgedAnswer(0x1A2B));
    TempDir dir("cli-forged");
    const Result r = Child({"search", "--seconds", "1"}, forged.address_text(), dir.path(), false).wait(60s);
    EXPECT_RUN(r, 0);
    for (char c : r.out) EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F) << int(c);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.out, forged.address_text() +
                         "  \\x1B[2J\\x1B[H30  serial 001A2B  \"lab\\x0D\\x0A127.0.0.9  Tessiv30  serial 000001  "
                         "\\\"fake\\\"  launcher\\x1B]0;owned\\x07\\x1B[31m\"  launcher\n");
}

// Two instruments answer with one serial number: --instrument SERIAL names
// both and takes neither.
TEST(Cli, TwoInstrumentsWithOneSerialAreRefused)
{
    fake::Instrument one, other;
    wire::DiscoveryAnswer a;
    a.serial = 0x1A2B;
    std::snprintf(a.model, sizeof a.model, "Tessiv30");
    one.answer_discovery(a);
    other.answer_discovery(a);
    TempDir dir("cli-twins");
    const Result r =
        Child({"--instrument", "1A2B", "info"}, one.address_text() + "," + other.address_text(), dir.path(), false)
            .wait(60s);
    EXPECT_RUN(r, 1);
    EXPECT_TRUE(contains(r.err, "More than one instrument answers with serial 001A2B: ")) << r.err;
    EXPECT_TRUE(contains(r.err, one.address_text())) << r.err;
    EXPECT_TRUE(contains(r.err, other.address_text())) << r.err;
    EXPECT_TRUE(one.requests().empty() && other.requests().empty()) << "neither was used";
}

TEST(Cli, InfoThenTheInstrumentIsBackAtItsLauncher)
{
    Bench bench;
    const Result r = bench.run({"info", "--json"});
    EXPECT_RUN(r, 0);
    const QJsonObject o = json(r.out).object();
    EXPECT_EQ(o["serial"].toString(), "001A2B");
    EXPECT_EQ(o["model"].toString(), "Tessiv30");
    EXPECT_EQ(o["firmware"].toString(), "StreamCask V1.30");
    EXPECT_EQ(o["application"].toDouble(), 22);
    EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d+\\.\\d+$").match(o["fpga"].toString()).hasMatch());
    EXPECT_EQ(o["block_size"].toDouble(), 512);
    EXPECT_GT(o["disk_total_bytes"].toDouble(), 200e6);
    EXPECT_LE(o["disk_free_bytes"].toDouble(), o["disk_total_bytes"].toDouble());
    EXPECT_DOUBLE_EQ(o["record_seconds_left"].toDouble(), o["disk_free_bytes"].toDouble() / 3e8);
    // The exit command sent: the instrument restarts into its launcher.
    EXPECT_TRUE(e2e::eventually([&] { return bench.applicationRunning() == std::optional(false); }));

    const Result text = bench.run({"info"});
    EXPECT_RUN(text, 0);
    for (const char* line :
         {"Instrument   ", "Firmware     StreamCask V1.30", "FPGA         ", "Disk         ", "Record time  "})
        EXPECT_TRUE(contains(text.out, line)) << line << "\n" << text.out;
}

TEST(Cli, KeepLeavesTheProgramForTheNextCommand)
{
    Bench bench;
    EXPECT_RUN(bench.run({"--keep", "ls"}), 0);
    EXPECT_EQ(bench.applicationRunning(), std::optional(true));
    EXPECT_EQ(bench.programStarts(), 1);
    // The next command finds it running, uses it and, without --keep, ends it.
    EXPECT_RUN(bench.run({"ls", "--json"}), 0);
    EXPECT_EQ(bench.programStarts(), 1);
    EXPECT_TRUE(e2e::eventually([&] { return bench.applicationRunning() == std::optional(false); }));
    EXPECT_RUN(bench.run({"ls"}), 0);
    EXPECT_EQ(bench.programStarts(), 2);

    // The archive can be named; one that is not there is said so, and
    // nothing was started.
    const Result missing = bench.run({"--zelapp", bench.path("none.zelapp").string(), "ls"});
    EXPECT_RUN(missing, 1);
    EXPECT_TRUE(contains(missing.err, "Requested non existent file")) << missing.err;
    EXPECT_EQ(bench.programStarts(), 2);
    EXPECT_RUN(bench.run({"ls", "--zelapp", TESSIV_ZELAPP}), 0);
    EXPECT_EQ(bench.programStarts(), 3);
}

TEST(Cli, KeptProgramTakesEachNewCommandsDataChannel)
{
    // Commands that send nothing on the data channel leave their connections
    // behind them one after another; every later command still gets its own
    // at once.
    Bench bench;
    EXPECT_RUN(bench.run({"--keep", "info"}), 0);
    for (int round = 0; round < 5; ++round) {
        const Result r = bench.run({"--keep", "info"});
        EXPECT_RUN(r, 0);
        EXPECT_FALSE(contains(r.err, "data channel")) << "info " << round << ": " << r.err;
    }
    for (int round = 0; round < 3; ++round) {
        const Result r = bench.run({"--keep", "ls", "--json"});
        EXPECT_RUN(r, 0);
        EXPECT_FALSE(contains(r.err, "data channel")) << "ls " << round << ": " << r.err;
    }
    EXPECT_EQ(bench.programStarts(), 1);
}

// ---- files -------------------------------------------------------------------------

TEST(Cli, CreateListRenameDelete)
{
    Bench bench;
    const Result none = bench.run({"--keep", "ls"});
    EXPECT_RUN(none, 0);
    EXPECT_TRUE(contains(none.out, "No files"));

    const Result c = bench.run({"--keep", "create", "million", "--samples", "1e6"});
    EXPECT_RUN(c, 0);
    const std::uint64_t id = createdId(c.out);
    const Result s = bench.run({"--keep", "create", "tenth", "--seconds", "0.1"});
    EXPECT_RUN(s, 0);

    QJsonObject f = fileNamed(bench, "million");
    EXPECT_EQ(f["id"].toDouble(), static_cast<double>(id));
    EXPECT_EQ(f["blocks"].toDouble(), 2931); // 977 groups of three blocks
    EXPECT_EQ(f["bytes"].toDouble(), 2931.0 * 512);
    EXPECT_EQ(f["format"].toString(), "rec12");
    EXPECT_EQ(f["samples"].toDouble(), 0); // until it is recorded
    EXPECT_EQ(fileNamed(bench, "tenth")["blocks"].toDouble(), 3 * std::ceil(30e6 / 1536));

    const Result table = bench.run({"--keep", "ls"});
    EXPECT_TRUE(std::regex_search(table.out, std::regex("\\n +" + std::to_string(id) + "  million +rec12 +0 ")))
        << table.out;

    EXPECT_RUN(bench.run({"--keep", "mv", "million", "renamed"}), 0);
    EXPECT_EQ(fileNamed(bench, "renamed")["id"].toDouble(), static_cast<double>(id));
    EXPECT_RUN(bench.run({"--keep", "rm", std::to_string(id)}), 0);
    EXPECT_TRUE(fileNamed(bench, "renamed").isEmpty());
    EXPECT_RUN(bench.run({"rm", "tenth"}), 0);
    EXPECT_TRUE(listing(bench).isEmpty());
}

// New names with a "/" or a control character are refused; a name that is
// also an id names the file of that name, "#ID" the id.
TEST(Cli, NamesAndIds)
{
    Bench bench;
    const fs::path wave = bench.path("wave.i16");
    writeBytes(wave, randomBytes(4000, 4));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"create", "two\nlines", "--samples", "1000"},
          std::vector<std::string>{"create", "a/b", "--samples", "1000"},
          std::vector<std::string>{"create", "\x1b[2Jclear", "--samples", "1000"},
          std::vector<std::string>{"upload", wave.string(), "tab\there", "--format", "16"}}) {
        SCOPED_TRACE(args[1]);
        const Result r = bench.run(args);
        EXPECT_RUN(r, 2);
        EXPECT_TRUE(contains(r.err, "a name cannot hold")) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    }
    const Result a = bench.run({"--keep", "create", "first", "--samples", "1000"});
    EXPECT_RUN(a, 0);
    const std::uint64_t first = createdId(a.out);
    // A second file named as the first one's id.
    const std::string idText = std::to_string(first);
    const Result b = bench.run({"--keep", "create", idText, "--samples", "1000"});
    EXPECT_RUN(b, 0);
    const std::uint64_t second = createdId(b.out);
    ASSERT_NE(first, second);
    const Result mvBad = bench.run({"--keep", "mv", idText, "new\nname"});
    EXPECT_RUN(mvBad, 2);
    EXPECT_TRUE(contains(mvBad.err, "mv: a name cannot hold line breaks or other control characters: \"new\\nname\""))
        << mvBad.err;
    // The name wins ...
    EXPECT_RUN(bench.run({"--keep", "mv", idText, "was-named-as-an-id"}), 0);
    EXPECT_EQ(fileNamed(bench, "was-named-as-an-id")["id"].toDouble(), static_cast<double>(second));
    EXPECT_EQ(fileNamed(bench, "first")["id"].toDouble(), static_cast<double>(first));
    // ... and #ID is the id, with or without a file of that name.
    EXPECT_RUN(bench.run({"--keep", "mv", "was-named-as-an-id", idText}), 0);
    EXPECT_RUN(bench.run({"--keep", "mv", "#" + idText, "renamed-by-id"}), 0);
    EXPECT_EQ(fileNamed(bench, "renamed-by-id")["id"].toDouble(), static_cast<double>(first));
    EXPECT_EQ(fileNamed(bench, QString::fromStdString(idText))["id"].toDouble(), static_cast<double>(second));
    const Result none = bench.run({"--keep", "rm", "#999"});
    EXPECT_RUN(none, 1);
    EXPECT_TRUE(contains(none.err, "No file with the id 999 on the instrument")) << none.err;
    // The file of that name first; then, with no file of that name, the
    // number is the id.
    EXPECT_RUN(bench.run({"--keep", "rm", idText}), 0);
    EXPECT_TRUE(fileNamed(bench, QString::fromStdString(idText)).isEmpty());
    EXPECT_FALSE(fileNamed(bench, "renamed-by-id").isEmpty());
    EXPECT_RUN(bench.run({"--keep", "rm", idText}), 0);
    EXPECT_TRUE(listing(bench).isEmpty());
}

// The free space the command reports is what a new file can have: a file
// of exactly that size is created (whatever the free blocks' count modulo a
// file's group of three blocks).
TEST(Cli, AFileOfTheReportedFreeSizeFits)
{
    Bench bench;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const Result info = bench.run({"--keep", "info", "--json"});
        EXPECT_RUN(info, 0);
        const double free = json(info.out).object()["disk_free_bytes"].toDouble();
        // Whole groups of three 512-byte blocks, 1024 samples each.
        const auto samples = static_cast<std::uint64_t>(std::floor(free / 1536)) * 1024;
        const Result all = bench.run({"--keep", "create", "all", "--samples", std::to_string(samples)});
        EXPECT_RUN(all, 0);
        EXPECT_FALSE(contains(all.err, "No space")) << all.err;
        // One group more does not fit, and says so before asking.
        const Result more = bench.run({"--keep", "create", "more", "--samples", "1024"});
        EXPECT_RUN(more, 1);
        EXPECT_TRUE(contains(more.err, "Not enough space on the instrument's disk")) << more.err;
        EXPECT_RUN(bench.run({"--keep", "rm", "all"}), 0);
        // A small file moves the free blocks' count on by one group and a record.
        EXPECT_RUN(bench.run({"--keep", "create", "filler" + std::to_string(round), "--samples", "1024"}), 0);
    }
    EXPECT_RUN(bench.run({"ls"}), 0);
}

// Failures say what is wrong, on stderr, with a non-zero status: 2 for a
// mistake on the command line, 1 for one the instrument or the PC finds.
TEST(Cli, FailuresInTheSystemsOwnWords)
{
    Bench bench;
    const std::uint64_t rec = recordFile(bench, "rec", 20000);
    const fs::path wave = bench.path("wave.i16");
    writeBytes(wave, randomBytes(4000, 1));
    const Result up = bench.run({"--keep", "upload", wave.string(), "wave", "--format", "16"});
    EXPECT_RUN(up, 0);
    const std::uint64_t wav = createdId(up.out);
    fs::create_directories(bench.path("a-folder"));
    const fs::path odd = bench.path("odd.i16"), thousand = bench.path("thousand.i12");
    writeBytes(odd, randomBytes(1001, 2));
    writeBytes(thousand, randomBytes(1000, 3));
    const std::string out = bench.path("out").string();
    const std::string r = std::to_string(rec), w = std::to_string(wav);
    const std::string other = wire::format_ipv4(e2e::free_address());
    const std::string n = std::to_string(static_cast<std::uint64_t>(fileNamed(bench, "rec")["samples"].toDouble()));
    const std::string range = "need 0 <= --start < --end <= " + n;

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"download", "999", out}, 1, "No file with the id or name \"999\" on the instrument"},
        {{"rm", "nosuch"}, 1, "No file with the name \"nosuch\""},
        {{"play", "nosuch"}, 1, "No file with the name \"nosuch\""},
        {{"--instrument", other, "ls"}, 1, "No instrument answers at " + other},
        {{"--instrument", "ABCDEF", "ls"}, 1, "No instrument with serial ABCDEF answers"},
        {{"--instrument", "1.2.3", "ls"}, 2, "not an IPv4 address nor a serial number"},
        {{"download", r, out, "--format", "wav"}, 2, "--format wav: not one of raw, volts, sigmf, sigmf-raw"},
        {{"upload", wave.string(), "x", "--format", "24"}, 2, "--format 24: not one of 12, 16, c16"},
        {{"upload", wave.string(), "x"}, 2, "--format 12|16|c16"},
        {{"upload", bench.path("missing").string(), "x", "--format", "16"}, 1, "Cannot open file"},
        {{"upload", odd.string(), "x", "--format", "16"},
         1,
         odd.string() + " holds 1001 bytes, not a whole number of samples: for this format its size must be a "
                        "multiple of 2 bytes (one 16-bit sample); 1000 or 1002 bytes would be"},
        {{"upload", thousand.string(), "x", "--format", "12"}, 1, "multiple of 3 bytes (two 12-bit samples)"},
        {{"download", r, out, "--start", "10", "--end", "5"}, 2, range},
        {{"download", r, out, "--end", std::to_string(std::stoull(n) + 1)}, 2, range},
        {{"download", r, out, "--start", "-1"}, 2, "--start: not a sample index"},
        {{"download", r, out, "--start", "4", "--end", "5"}, 2, "hold no pair of 12-bit samples"},
        {{"play", r, "--start", "0", "--end", "99999"}, 2, range},
        {{"play", r, "--loop", "--end", "5"}, 2, "--loop plays the whole file"},
        {{"download", r, bench.path("no/such/dir/x").string()}, 1, "Cannot open file"},
        {{"download", r, bench.path("a-folder").string() + "/"}, 1, "Cannot open file"},
        {{"download", w, out, "--format", "volts"}, 1, "Volts are for recordings"},
        {{"record", w}, 1, "is not a file to record into"},
        {{"create", "x"}, 2, "give either --samples or --seconds"},
        {{"create", "x", "--seconds", "1e7"}, 2, "--seconds 1e7: more than 0 and at most 1000000"},
        {{"create", "x", "--seconds", "0"}, 2, "--seconds 0: more than 0"},
        {{"create", "x", "--samples", "1e12"}, 1, "Not enough space"},
        {{"rx", "--atten", "40"}, 2, "from 0 to 31.5 dB"},
        {{"rx", "--port", "side"}, 2, "not one of monitor, txrx"},
        {{"tx", "--power", "9"}, 2, "from -60 to 5 dBm"},
        {{"tx", "--power", "nan"}, 2, "--power: not a number: \"nan\""},
        {{"tx", "--gain", "inf"}, 2, "--gain: not a number: \"inf\""},
        {{"tx", "--gain", "-Infinity"}, 2, "--gain: not a number"},
        {{"agc", "maybe"}, 2, "on or off"},
        {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
        {{"ls", "extra"}, 2, "usage: streamcask ls"},
        {{"ls", "--colour"}, 2, "Unknown option 'colour'"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const Result res = bench.run(c.args);
        EXPECT_RUN(res, c.status);
        EXPECT_TRUE(contains(res.err, "streamcask: ")) << res.err;
        EXPECT_TRUE(contains(res.err, c.message)) << res.err;
    }
    // Nothing was left behind by the failed downloads.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".partial"));
    // The instrument still answers, the files are intact.
    EXPECT_EQ(std::to_string(static_cast<std::uint64_t>(fileNamed(bench, "rec")["samples"].toDouble())), n);
}

// A command the instrument refuses is reported with the device's own text
// from its error queue.
TEST(Cli, RefusalsQuoteTheDevice)
{
    Bench bench;
    const std::uint64_t id = recordFile(bench, "busy", 200000000 / 4); // 0.25 s
    // Deleting a file while it plays: "FILESYSTEM_DELETE : File in use".
    const Result play = bench.run({"--keep", "play", std::to_string(id), "--loop"});
    EXPECT_RUN(play, 0);
    const Result rm = bench.run({"--keep", "rm", std::to_string(id)});
    EXPECT_RUN(rm, 1);
    EXPECT_TRUE(contains(rm.err, "streamcask: FILESYSTEM_DELETE : File in use")) << rm.err;
    EXPECT_RUN(bench.run({"stop"}), 0);
}

// ---- recordings, sample by sample --------------------------------------------------

// A disk slower than the source (every write command 2 ms): the FPGA laps
// what the disk has not taken. record --wait says how much was lost and
// ends with status 3, or 0 with --accept-loss; ls shows the same figure, and
// every gap lies in the file. A gap-free recording beside it shows 0.
TEST(Cli, RecordWaitReportsLostSamples)
{
    Bench bench({"rx_source=counter", "ssd_write_delay_us=2000"});
    const Result c = bench.run({"--keep", "create", "slow", "--samples", "60000000"});
    EXPECT_RUN(c, 0);
    const std::string id = std::to_string(createdId(c.out));
    const Result r = bench.run({"--keep", "record", id, "--wait"});
    EXPECT_RUN(r, 3);
    EXPECT_TRUE(contains(r.out, "Lost samples: ")) << r.out;
    EXPECT_FALSE(contains(r.out, "gap-free")) << r.out;
    EXPECT_TRUE(contains(r.err, "the recording lost ")) << r.err;

    const QJsonObject f = fileNamed(bench, "slow");
    ASSERT_TRUE(f["lost_samples"].isDouble()) << "known for a recording of this program";
    const double lost = f["lost_samples"].toDouble();
    EXPECT_GT(lost, 0);
    double sum = 0;
    double previous_end = -1;
    for (const auto& v : f["gaps"].toArray()) {
        const QJsonObject g = v.toObject();
        const double start = g["sample_start"].toDouble();
        const double count = g["sample_count"].toDouble();
        EXPECT_GT(count, 0);
        EXPECT_GT(start, previous_end) << "in order, apart";
        previous_end = start + count;
        EXPECT_LE(previous_end, f["samples"].toDouble());
        sum += count;
    }
    EXPECT_EQ(sum, lost);
    const Result ls = bench.run({"ls"}); // the device program ends after it
    EXPECT_RUN(ls, 0);
    EXPECT_TRUE(contains(ls.out, "LOST")) << ls.out;
    EXPECT_TRUE(contains(ls.out, std::to_string(static_cast<std::uint64_t>(lost)))) << ls.out;
    // The list outlives the device program: it is in the file's record.
    EXPECT_EQ(fileNamed(bench, "slow")["lost_samples"].toDouble(-1), lost);

    // The exports carry the gaps of their range: SigMF as annotations and a
    // global total, a raw download in its sidecar, at the same indices.
    const double end = 30000000;
    std::vector<std::pair<double, double>> expected;
    for (const auto& v : f["gaps"].toArray()) {
        const double a = v.toObject()["sample_start"].toDouble();
        const double b = std::min(end, a + v.toObject()["sample_count"].toDouble());
        if (a < end) expected.push_back({a, b - a});
    }
    EXPECT_RUN(bench.run({"--keep", "download", id, bench.path("g").string(), "--format", "sigmf-raw", "--end", "3e7"}),
               0);
    checked(bench.path("g.sigmf-meta"));
    const QJsonObject meta = json(slurp(bench.path("g.sigmf-meta"))).object();
    std::vector<std::pair<double, double>> annotated;
    for (const auto& v : meta["annotations"].toArray())
        if (v.toObject()["core:label"].toString() == "gap")
            annotated.push_back(
                {v.toObject()["core:sample_start"].toDouble(), v.toObject()["core:sample_count"].toDouble()});
    EXPECT_EQ(annotated, expected);
    double inRange = 0;
    for (const auto& e : expected) inRange += e.second;
    EXPECT_EQ(meta["global"].toObject()["tessiv:lost_samples"].toDouble(-1), inRange);
    EXPECT_EQ(meta["global"].toObject()["tessiv:recording_lost_samples"].toDouble(-1), lost);

    EXPECT_RUN(bench.run({"--keep", "download", id, bench.path("g.raw").string(), "--end", "3e7", "--gaps"}), 0);
    const QJsonObject side = json(slurp(bench.path("g.raw.gaps.json"))).object();
    EXPECT_TRUE(side["known"].toBool());
    std::vector<std::pair<double, double>> listed;
    for (const auto& v : side["gaps"].toArray())
        listed.push_back({v.toObject()["sample_start"].toDouble(), v.toObject()["sample_count"].toDouble()});
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(side["lost_samples"].toDouble(-1), inRange);

    const Result again = bench.run({"--keep", "record", id, "--wait", "--accept-loss"});
    EXPECT_RUN(again, 0);
    EXPECT_TRUE(contains(again.out, "Lost samples: ")) << again.out;
}

// The counting pattern (sample k = k mod 4096): a raw download and a raw
// SigMF export hold the same samples, with no gap and no repeat; a range
// export is the same samples from its rounded start.
TEST(Cli, CounterRecordingInRawAndSigmfSampleBySample)
{
    Bench bench({"rx_source=counter"});
    const std::uint64_t samples = 3000000;
    const std::uint64_t id = recordFile(bench, "counter", samples);
    const std::string sid = std::to_string(id);
    const double n = fileNamed(bench, "counter")["samples"].toDouble();
    ASSERT_GE(n, samples);

    EXPECT_RUN(bench.run({"--keep", "download", sid, bench.path("c.raw").string()}), 0);
    const Bytes raw = readBytes(bench.path("c.raw"));
    ASSERT_EQ(raw.size(), static_cast<std::size_t>(n) / 2 * 3);
    const std::vector<std::int16_t> x = unpack12(raw);
    for (std::size_t i = 1; i < x.size(); ++i)
        ASSERT_EQ((x[i] - x[i - 1]) & 0xFFF, 1) << "gap at sample " << i << ": " << x[i] << " after " << x[i - 1];
    EXPECT_FALSE(fs::exists(bench.path("c.raw.partial")));

    EXPECT_RUN(bench.run({"--keep", "download", sid, bench.path("c").string(), "--format", "sigmf-raw"}), 0);
    const QJsonObject summary = checked(bench.path("c.sigmf-meta"));
    EXPECT_EQ(summary["datatype"].toString(), "ri16_le");
    EXPECT_EQ(summary["samples"].toDouble(), static_cast<double>(x.size()));
    const std::vector<std::int16_t> s = int16s(readBytes(bench.path("c.sigmf-data")));
    ASSERT_EQ(s.size(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(s[i], x[i]) << "sample " << i;
    const QJsonObject g = global(bench.path("c.sigmf-meta"));
    EXPECT_EQ(g["core:description"].toString(), "counter");
    EXPECT_EQ(g["core:hw"].toString(), "Tessiv30 serial 001A2B");
    EXPECT_EQ(g["tessiv:receive_port"].toString(), "monitor");
    EXPECT_EQ(g["tessiv:attenuation_db"].toDouble(-1), 0);
    EXPECT_EQ(g["tessiv:fir_taps"].toArray().size(), 39);
    EXPECT_TRUE(g["tessiv:full_scale_dbm"].isDouble());
    EXPECT_EQ(g["tessiv:unit"].toString(), "ADC count");

    // Samples [1001, 500001): both ends rounded down to even.
    EXPECT_RUN(bench.run({"--keep", "download", sid, bench.path("part.sigmf").string(), "--format", "sigmf-raw",
                          "--start", "1001", "--end", "500001"}),
               0);
    const QJsonObject ps = checked(bench.path("part.sigmf-meta"));
    EXPECT_EQ(ps["samples"].toDouble(), 499000);
    EXPECT_EQ(global(bench.path("part.sigmf-meta"))["core:offset"].toDouble(), 1000);
    const std::vector<std::int16_t> p = int16s(readBytes(bench.path("part.sigmf-data")));
    ASSERT_EQ(p.size(), 499000u);
    EXPECT_TRUE(std::equal(p.begin(), p.end(), x.begin() + 1000));
    EXPECT_EQ(global(bench.path("part.sigmf-meta"))["core:sha512"].toString().size(), 128u);

    // Without the hash: the same data, and metadata without core:sha512.
    EXPECT_RUN(bench.run({"--keep", "download", sid, bench.path("fast.sigmf").string(), "--format", "sigmf-raw",
                          "--start", "1001", "--end", "500001", "--no-hash"}),
               0);
    EXPECT_EQ(checked(bench.path("fast.sigmf-meta"))["samples"].toDouble(), 499000);
    EXPECT_FALSE(global(bench.path("fast.sigmf-meta")).contains("core:sha512"));
    EXPECT_EQ(readBytes(bench.path("fast.sigmf-data")), readBytes(bench.path("part.sigmf-data")));

    // The same range raw: the stored bytes of samples 1000...499999.
    EXPECT_RUN(bench.run({"download", sid, bench.path("part.raw").string(), "--start", "1001", "--end", "500001"}), 0);
    const Bytes pr = readBytes(bench.path("part.raw"));
    EXPECT_EQ(pr, Bytes(raw.begin() + 1500, raw.begin() + 750000));
}

// A recording exported as SigMF is the Volts download, byte for byte; a raw
// export with its taps calibrates to the same values.
TEST(Cli, VoltsSigmfIsTheVoltsDownload)
{
    Bench bench;
    const std::uint64_t id = recordFile(bench, "tone", 400000);
    const std::string sid = std::to_string(id);
    const auto n = static_cast<std::size_t>(fileNamed(bench, "tone")["samples"].toDouble());

    EXPECT_RUN(bench.run({"--keep", "download", sid, bench.path("v.f32").string(), "--format", "volts"}), 0);
    EXPECT_RUN(bench.run({"--keep", "download", sid, bench.path("v").string(), "--format", "sigmf"}), 0);
    const Bytes volts = readBytes(bench.path("v.f32"));
    EXPECT_EQ(volts.size(), 4 * n);
    EXPECT_EQ(readBytes(bench.path("v.sigmf-data")), volts);
    const QJsonObject summary = checked(bench.path("v.sigmf-meta"));
    EXPECT_EQ(summary["datatype"].toString(), "rf32_le");
    EXPECT_EQ(summary["numpy_dtype"].toString(), "<f4");
    EXPECT_EQ(summary["samples"].toDouble(), static_cast<double>(n));
    EXPECT_TRUE(summary["finite"].toBool());
    const QJsonObject g = global(bench.path("v.sigmf-meta"));
    EXPECT_EQ(g["tessiv:unit"].toString(), "sqrt(mW)");
    EXPECT_FALSE(g.contains("tessiv:fir_taps"));
    EXPECT_EQ(g["core:sample_rate"].toDouble(), 200e6);

    EXPECT_RUN(bench.run({"download", sid, bench.path("r").string(), "--format", "sigmf-raw"}), 0);
    const QJsonObject rg = global(bench.path("r.sigmf-meta"));
    const QJsonArray taps = rg["tessiv:fir_taps"].toArray();
    ASSERT_EQ(taps.size(), 39);
    const double p = rg["tessiv:full_scale_dbm"].toDouble();
    const float r = static_cast<float>(std::sqrt(2.0) * std::pow(10.0, p / 20.0) * std::ldexp(1.0, -11));
    const double step = std::ldexp(1.0, static_cast<int>(std::ceil(std::log2(r))));
    const std::vector<std::int16_t> x = int16s(readBytes(bench.path("r.sigmf-data")));
    const std::vector<float> v = floats(volts);
    ASSERT_EQ(x.size(), n);
    for (std::size_t j = 0; j + 39 <= n; ++j) {
        double y = 0;
        for (int i = 0; i < 39; ++i) y += taps[i].toDouble() * x[j + static_cast<std::size_t>(i)];
        ASSERT_NEAR(v[j], y, 0.8 * step) << "sample " << j;
    }
}

// A SigMF archive (Python's tarfile reads it): the folder, then the data,
// then the metadata, a valid SigMF pair with the bytes of the plain SigMF
// download; to a name, with its suffix given, and streamed to standard output.
TEST(Cli, SigmfArchiveHoldsThePlainSigmfPair)
{
    Bench bench;
    const std::uint64_t id = recordFile(bench, "tone", 300000);
    const std::string sid = std::to_string(id);
    const fs::path script = bench.path("untar.py");
    writeBytes(script, [] {
        const std::string py = "import sys, tarfile\n"
                               "t = tarfile.open(sys.argv[1], 'r:')\n"
                               "m = sys.argv[2]\n"
                               "names = [x.name for x in t.getmembers()]\n"
                               "want = [m, m + '/' + m + '.sigmf-data', m + '/' + m + '.sigmf-meta']\n"
                               "assert names == want, names\n"
                               "assert t.getmember(m).isdir()\n"
                               "for x in t.getmembers()[1:]:\n"
                               "    assert x.isreg(), x.name\n"
                               "    with open(sys.argv[3] + '/' + x.name.split('/')[-1], 'wb') as f:\n"
                               "        f.write(t.extractfile(x).read())\n";
        return Bytes(py.begin(), py.end());
    }());
    struct Case {
        std::vector<std::string> range;
        const char* format; // of the plain pair
        const char* target; // as given; "-" for standard output
        const char* archive;
        const char* member;
    } cases[] = {
        {{}, "sigmf", "a", "a.sigmf", "a"},
        {{"--start", "1001", "--end", "200001"}, "sigmf", "b.sigmf", "b.sigmf", "b"},
        {{}, "sigmf", "-", "out.sigmf", "tone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::vector<std::string> plain{"--keep",   "download", sid,      bench.path("p").string(),
                                       "--format", c.format,   "--force"};
        plain.insert(plain.end(), c.range.begin(), c.range.end());
        EXPECT_RUN(bench.run(plain), 0);
        const bool toStdout = std::string(c.target) == "-";
        std::vector<std::string> arch{"--keep",   "download",     sid, toStdout ? "-" : bench.path(c.target).string(),
                                      "--format", "sigmf-archive"};
        arch.insert(arch.end(), c.range.begin(), c.range.end());
        const Result r = bench.run(arch);
        EXPECT_RUN(r, 0);
        const fs::path file = bench.path(c.archive);
        if (toStdout) {
            writeBytes(file, Bytes(r.out.begin(), r.out.end()));
            EXPECT_TRUE(contains(r.err, "as SigMF archive rf32_le")) << r.err;
        } else {
            EXPECT_TRUE(contains(r.out, "as SigMF archive rf32_le to " + file.string())) << r.out;
        }
        const fs::path dir = bench.path(std::string("x-") + c.member);
        fs::create_directories(dir);
        const std::string cmd = std::string(PYTHON3) + " '" + script.string() + "' '" + file.string() + "' " +
                                c.member + " '" + dir.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const fs::path meta = dir / (std::string(c.member) + ".sigmf-meta");
        checked(meta);
        EXPECT_EQ(readBytes(dir / (std::string(c.member) + ".sigmf-data")), readBytes(bench.path("p.sigmf-data")));
        EXPECT_EQ(readBytes(meta), readBytes(bench.path("p.sigmf-meta")));
        // Nothing but the archive under the name.
        EXPECT_FALSE(fs::exists(bench.path(std::string(c.member) + ".sigmf-data")));
    }
}

// Uploaded waveforms come back as their stored bytes, and as SigMF in the
// type their format names.
TEST(Cli, UploadsExportInTheirOwnTypes)
{
    Bench bench;
    struct Case {
        const char* format;
        std::size_t size;
        std::size_t samples;
        const char* datatype;
        const char* dtype;
    } cases[] = {
        {"16", 1000002, 500001, "ri16_le", "<i2"},
        {"c16", 1000004, 250001, "ci16_le", "<i2"},
        {"12", 999999, 666666, "ri16_le", "<i2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const Bytes data = randomBytes(c.size, static_cast<unsigned>(c.size));
        const fs::path in = bench.path(std::string("in-") + c.format);
        writeBytes(in, data);
        const Result up =
            bench.run({"--keep", "upload", in.string(), std::string("up-") + c.format, "--format", c.format});
        EXPECT_RUN(up, 0);
        const std::string id = std::to_string(createdId(up.out));
        EXPECT_TRUE(contains(up.out, std::to_string(c.samples) + " samples")) << up.out;

        const fs::path raw = bench.path(std::string("raw-") + c.format);
        EXPECT_RUN(bench.run({"--keep", "download", id, raw.string()}), 0);
        const Bytes back = readBytes(raw);
        const std::size_t stored = std::string(c.format) == "12"   ? c.samples / 2 * 3
                                   : std::string(c.format) == "16" ? c.samples * 2
                                                                   : c.samples * 4;
        ASSERT_EQ(back.size(), stored);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));

        const fs::path base = bench.path(std::string("s-") + c.format);
        EXPECT_RUN(bench.run({"--keep", "download", id, base.string(), "--format", "sigmf"}), 0);
        const QJsonObject summary = checked(base.string() + ".sigmf-meta");
        EXPECT_EQ(summary["datatype"].toString(), c.datatype);
        EXPECT_EQ(summary["numpy_dtype"].toString(), c.dtype);
        EXPECT_EQ(summary["samples"].toDouble(), static_cast<double>(c.samples));
        const Bytes exported = readBytes(base.string() + ".sigmf-data");
        if (std::string(c.format) == "12") {
            const std::vector<std::int16_t> want = unpack12(back);
            EXPECT_EQ(int16s(exported), want);
        } else {
            EXPECT_EQ(exported, back);
        }
        const QJsonObject g = global(base.string() + ".sigmf-meta");
        EXPECT_FALSE(g.contains("tessiv:receive_port")); // not a recording
        EXPECT_EQ(g["core:description"].toString(), QString("up-") + c.format);
    }
    EXPECT_RUN(bench.run({"ls"}), 0);
}

// ---- what is at OUT ----------------------------------------------------------------

// Real files of each kind at OUT: a FIFO and a device are written straight
// through and stay what they are, a link is followed and stays a link, an
// existing file is replaced only with --force, "-" is standard output; a
// name of any legal length works.
TEST(Cli, DownloadOutputsOfEveryKind)
{
    Bench bench;
    const Bytes data = randomBytes(24000, 7);
    const fs::path in = bench.path("in.i16");
    writeBytes(in, data);
    const Result up = bench.run({"--keep", "upload", in.string(), "wave", "--format", "16"});
    EXPECT_RUN(up, 0);
    const std::string id = std::to_string(createdId(up.out));
    const auto download = [&](const std::string& out, std::vector<std::string> more = {}) {
        std::vector<std::string> args{"--keep", "download", id, out};
        args.insert(args.end(), more.begin(), more.end());
        return bench.run(args);
    };
    const std::string older(100, 'o');

    // A FIFO, read by a reader of the test's own.
    {
        const fs::path fifo = bench.path("pipe");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::string got;
        std::thread reader([&] { got = slurp(fifo); });
        const Result r = download(fifo.string());
        reader.join();
        EXPECT_RUN(r, 0);
        EXPECT_EQ(Bytes(got.begin(), got.end()), data);
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    }
    // A device node of the test's own (the null device's numbers).
    {
        const fs::path node = bench.path("null");
        if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
            EXPECT_RUN(download(node.string()), 0);
            EXPECT_TRUE(fs::is_character_file(fs::symlink_status(node)));
        } else {
            std::cout << "[ SKIPPED  ] the device node row: mknod needs root (" << std::strerror(errno) << ")\n";
        }
    }
    // An existing file: kept without --force, replaced with it.
    {
        const fs::path file = bench.path("existing");
        writeBytes(file, Bytes(older.begin(), older.end()));
        const Result r = download(file.string());
        EXPECT_RUN(r, 1);
        EXPECT_TRUE(contains(r.err, file.string() + " exists; give --force to overwrite it")) << r.err;
        EXPECT_EQ(slurp(file), older);
        EXPECT_RUN(download(file.string(), {"--force"}), 0);
        EXPECT_EQ(readBytes(file), data);
    }
    // A symbolic link to a file: followed, and the link stays.
    {
        const fs::path target = bench.path("target"), link = bench.path("link");
        writeBytes(target, Bytes(older.begin(), older.end()));
        fs::create_symlink(target, link);
        EXPECT_RUN(download(link.string()), 1);
        EXPECT_EQ(slurp(target), older);
        EXPECT_RUN(download(link.string(), {"--force"}), 0);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
        EXPECT_EQ(readBytes(target), data);
    }
    // Standard output: the bytes alone, the report on stderr.
    {
        const Result r = download("-");
        EXPECT_RUN(r, 0);
        EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), data);
        EXPECT_TRUE(contains(r.err, "Downloaded samples 0 to 12000")) << r.err;
        const Result sig = download("-", {"--format", "sigmf"});
        EXPECT_RUN(sig, 2);
        EXPECT_TRUE(contains(sig.err, "SigMF is a pair of files")) << sig.err;
    }
    // Names up to the longest a folder takes (SigMF: with its suffix).
    fs::create_directories(bench.path("long"));
    for (std::size_t n : {std::size_t{1}, std::size_t{200}, std::size_t{247}, std::size_t{248}, std::size_t{255}}) {
        SCOPED_TRACE(n);
        const fs::path out = bench.path("long") / std::string(n, 'n');
        EXPECT_RUN(download(out.string()), 0);
        EXPECT_EQ(readBytes(out), data);
    }
    const std::string base = (bench.path("long") / std::string(255 - 11, 's')).string();
    EXPECT_RUN(download(base, {"--format", "sigmf"}), 0);
    EXPECT_EQ(readBytes(base + ".sigmf-data"), data);
    EXPECT_TRUE(fs::exists(base + ".sigmf-meta"));
    // Nothing else was left in the folders: no temporary files.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(bench.path("long"))) {
        EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
        ++entries;
    }
    EXPECT_EQ(entries, 7u);
}

// A full disk under a SigMF export (a small tmpfs of the test's own): a
// failing data or metadata write leaves nothing of the new pair under its
// names, and an older pair whole; the error says why.
TEST(Cli, SigmfPairOnAFullDisk)
{
    Bench bench;
    const fs::path mnt = bench.path("small");
    fs::create_directories(mnt);
    // tmpfs counts whole 4 KiB pages of file data.
    const auto mount = [&](std::size_t pages) {
        return ::mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       ("size=" + std::to_string(pages * 4096)).c_str()) == 0;
    };
    if (!mount(3)) GTEST_SKIP() << "mounting a tmpfs needs root (" << std::strerror(errno) << ")";
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt};
    // 3 pages of samples: the data fits a 3-page disk exactly, the metadata not.
    const Bytes data = randomBytes(3 * 4096, 9);
    const fs::path in = bench.path("in.i16");
    writeBytes(in, data);
    const Result up = bench.run({"--keep", "upload", in.string(), "wave", "--format", "16"});
    EXPECT_RUN(up, 0);
    const std::string id = std::to_string(createdId(up.out));
    const std::string base = (mnt / "x").string();
    const auto entries = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(mnt)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };

    {
        const Result r = bench.run({"--keep", "download", id, base, "--format", "sigmf"});
        EXPECT_RUN(r, 1);
        EXPECT_TRUE(contains(r.err, "Cannot write file " + base + ".sigmf-meta: No space left on device")) << r.err;
        EXPECT_TRUE(entries().empty()) << entries().front();
    }
    // The data itself does not fit: what arrived is in .partial, no name of the pair exists.
    {
        ::umount2(mnt.c_str(), MNT_DETACH);
        ASSERT_TRUE(mount(2));
        const Result r = bench.run({"--keep", "download", id, base, "--format", "sigmf"});
        EXPECT_RUN(r, 1);
        EXPECT_TRUE(contains(r.err, "Cannot write file " + base + ".sigmf-data: No space left on device")) << r.err;
        EXPECT_EQ(entries(), std::vector<std::string>{"x.sigmf-data.partial"});
        fs::remove(mnt / "x.sigmf-data.partial");
    }
    // Over an older pair (one page each), with room for the new data only.
    {
        ::umount2(mnt.c_str(), MNT_DETACH);
        ASSERT_TRUE(mount(5));
        writeBytes(mnt / "x.sigmf-data", Bytes(100, 1));
        writeBytes(mnt / "x.sigmf-meta", Bytes(100, 2));
        const Result r = bench.run({"--keep", "download", id, base, "--format", "sigmf", "--force"});
        EXPECT_RUN(r, 1);
        EXPECT_TRUE(contains(r.err, "No space left on device")) << r.err;
        EXPECT_EQ(entries(), (std::vector<std::string>{"x.sigmf-data", "x.sigmf-meta"}));
        EXPECT_EQ(readBytes(mnt / "x.sigmf-data"), Bytes(100, 1));
        EXPECT_EQ(readBytes(mnt / "x.sigmf-meta"), Bytes(100, 2));
    }
    // With room for both: the new pair replaces the old one.
    {
        ::umount2(mnt.c_str(), MNT_DETACH);
        ASSERT_TRUE(mount(16));
        writeBytes(mnt / "x.sigmf-data", Bytes(100, 1));
        writeBytes(mnt / "x.sigmf-meta", Bytes(100, 2));
        EXPECT_RUN(bench.run({"--keep", "download", id, base, "--format", "sigmf", "--force"}), 0);
        EXPECT_EQ(readBytes(mnt / "x.sigmf-data"), data);
        EXPECT_EQ(entries(), (std::vector<std::string>{"x.sigmf-data", "x.sigmf-meta"}));
        EXPECT_EQ(checked(mnt / "x.sigmf-meta")["samples"].toDouble(), 6144);
    }
}

// ---- Ctrl-C ------------------------------------------------------------------------

// Ctrl-C during a download: the instrument ends the stream, what arrived is
// in OUT.partial, OUT does not exist, and the next commands work.
TEST(Cli, CtrlCDuringADownload)
{
    Bench bench;
    const std::uint64_t id = recordFile(bench, "long", 80000000); // 0.4 s, 320 MB of Volts
    const fs::path out = bench.path("long.f32");
    auto child = bench.start({"download", std::to_string(id), out.string(), "--format", "volts"}, true);
    ASSERT_TRUE(child->waitTerminal(std::regex("download \\[")));
    // Held still while Ctrl-C arrives, so that it lands inside the transfer.
    child->signal(SIGSTOP);
    child->signal(SIGINT);
    child->signal(SIGCONT);
    const Result r = child->wait();
    EXPECT_RUN(r, 130);
    EXPECT_TRUE(contains(r.err, "download cancelled")) << r.err;
    EXPECT_FALSE(fs::exists(out));
    ASSERT_TRUE(fs::exists(out.string() + ".partial"));
    EXPECT_LT(fs::file_size(out.string() + ".partial"), 320000000u);
    EXPECT_EQ(fs::file_size(out.string() + ".partial") % 4, 0u);

    // The instrument answers and the next download runs to its end.
    const Result ls = bench.run({"--keep", "ls", "--json"});
    EXPECT_RUN(ls, 0);
    EXPECT_EQ(json(ls.out).array().size(), 1);
    EXPECT_RUN(bench.run({"download", std::to_string(id), bench.path("head.raw").string(), "--end", "1000000"}), 0);
    EXPECT_EQ(fs::file_size(bench.path("head.raw")), 1500000u);
}

// Ctrl-C during record --wait: the recording is cancelled, the instrument
// ends it, and the file says it is partial.
TEST(Cli, CtrlCDuringARecording)
{
    Bench bench;
    const Result c = bench.run({"--keep", "create", "cut", "--seconds", "0.5"});
    EXPECT_RUN(c, 0);
    auto child = bench.start({"record", "cut", "--wait"}, true);
    ASSERT_TRUE(child->waitTerminal(std::regex("record \\[")));
    child->signal(SIGSTOP);
    child->signal(SIGINT);
    child->signal(SIGCONT);
    const Result r = child->wait();
    EXPECT_RUN(r, 130);
    EXPECT_TRUE(contains(r.err, "recording cancelled")) << r.err;
    EXPECT_TRUE(contains(r.err, "where its data ends is unknown")) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("at least [0-9]+ of its 100000[0-9]* samples were recorded")))
        << r.err;
    EXPECT_TRUE(fileNamed(bench, "cut").isEmpty());
    EXPECT_FALSE(fileNamed(bench, "cut.partial").isEmpty());
    // The listing says so too.
    EXPECT_TRUE(fileNamed(bench, "cut.partial")["end_unknown"].toBool());
    const Result ls = bench.run({"--keep", "ls"});
    EXPECT_TRUE(contains(ls.out, "where its data ends is unknown")) << ls.out;
    EXPECT_RUN(bench.run({"info"}), 0);
}

// The progress bar goes to a terminal only: a log gets the result alone.
TEST(Cli, ProgressBarOnATerminalOnly)
{
    Bench bench;
    const std::uint64_t id = recordFile(bench, "bar", 2000000);
    auto child = bench.start(
        {"--keep", "download", std::to_string(id), bench.path("bar.f32").string(), "--format", "volts"}, true);
    const Result shown = child->wait();
    EXPECT_RUN(shown, 0);
    EXPECT_TRUE(std::regex_search(shown.err, std::regex("download \\[#+\\] 100% +[0-9.]+ [kMG]?B/s +[0-9]+:[0-9]{2}")))
        << shown.err;
    const Result quiet =
        bench.run({"download", std::to_string(id), bench.path("bar2.f32").string(), "--format", "volts"});
    EXPECT_RUN(quiet, 0);
    EXPECT_FALSE(contains(quiet.err, "[")) << quiet.err;
    EXPECT_TRUE(contains(quiet.out, "Downloaded samples 0 to ")) << quiet.out;
}

// ---- radio, playback, spectrum -----------------------------------------------------

// Settings given with --keep reach the next command: the recording is
// stamped with the port and attenuation set before it.
TEST(Cli, ReceiveSettingsReachTheRecording)
{
    Bench bench;
    // Transmit first: a transmit setting gives the Tx / Rx port to the
    // transmitter, and says so.
    const Result tx = bench.run({"--keep", "tx", "--power", "-30.5", "--gain", "3"});
    EXPECT_RUN(tx, 0);
    EXPECT_TRUE(contains(tx.out, "Transmit: full scale -30.50 dBm, digital gain 3.00 dB")) << tx.out;
    EXPECT_TRUE(contains(tx.out, "the receiver listens on Monitor In")) << tx.out;
    const Result rx = bench.run({"--keep", "rx", "--atten", "10.5", "--port", "txrx"});
    EXPECT_RUN(rx, 0);
    EXPECT_TRUE(contains(rx.out, "Receive: Tx / Rx, attenuation 10.5 dB, full scale ")) << rx.out;
    EXPECT_RUN(bench.run({"--keep", "agc", "off"}), 0);
    EXPECT_RUN(bench.run({"--keep", "create", "stamped", "--samples", "30000"}), 0);
    const Result rec = bench.run({"record", "stamped"}); // runs on by itself; the program stays
    EXPECT_RUN(rec, 0);
    EXPECT_TRUE(contains(rec.out, "from Tx / Rx at 10.5 dB")) << rec.out;
    EXPECT_EQ(bench.applicationRunning(), std::optional(true));
    const QJsonObject f = fileNamed(bench, "stamped");
    EXPECT_EQ(f["receive_port"].toString(), "txrx");
    EXPECT_EQ(f["attenuation_db"].toDouble(), 10.5);
    EXPECT_EQ(bench.programStarts(), 1);
    EXPECT_RUN(bench.run({"stop"}), 0);
    EXPECT_TRUE(e2e::eventually([&] { return bench.applicationRunning() == std::optional(false); }));
}

TEST(Cli, PlaybackOnceARangeAndALoop)
{
    Bench bench;
    const fs::path wave = bench.path("wave.c16");
    writeBytes(wave, randomBytes(4 * 200000, 3));
    const Result up = bench.run({"--keep", "upload", wave.string(), "wave", "--format", "c16"});
    EXPECT_RUN(up, 0);
    const std::string id = std::to_string(createdId(up.out));

    const Result once = bench.run({"--keep", "play", id, "--wait"});
    EXPECT_RUN(once, 0);
    EXPECT_TRUE(contains(once.out, "Played samples 0 to 200000 of " + id)) << once.out;
    const Result range = bench.run({"play", "wave", "--start", "1000", "--end", "101000", "--wait"});
    EXPECT_RUN(range, 0);
    EXPECT_TRUE(contains(range.out, "Played samples 1000 to 101000")) << range.out;

    auto loop = bench.start({"play", id, "--loop", "--wait"}, true);
    ASSERT_TRUE(loop->waitTerminal(std::regex("in a loop; Ctrl-C stops it")));
    loop->signal(SIGINT);
    const Result stopped = loop->wait();
    EXPECT_RUN(stopped, 0);
    EXPECT_TRUE(contains(stopped.out, "Stopped playing")) << stopped.out;
    EXPECT_TRUE(e2e::eventually([&] { return bench.applicationRunning() == std::optional(false); }));
}

TEST(Cli, SpectrumPeakAndCsv)
{
    Bench bench;
    const Result peak = bench.run({"spectrum"});
    EXPECT_RUN(peak, 0);
    // The emulator's 10 dBm tone at 2420 MHz, in the bin nearest it; 0.31 MHz
    // off the bin's centre, the window takes a little of it away.
    std::smatch level;
    ASSERT_TRUE(std::regex_match(peak.out, level, std::regex("peak 2419\\.688 MHz  (-?[0-9]+\\.[0-9]) dBm\\n")))
        << peak.out;
    EXPECT_NEAR(std::stod(level[1]), 9.5, 0.6);
    const Result csv = bench.run({"spectrum", "--csv", "--atten", "6"});
    EXPECT_RUN(csv, 0);
    std::istringstream lines(csv.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "frequency_hz,level_dbm");
    int bins = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, std::regex("[0-9]+,-?[0-9]+\\.[0-9]{2}"))) << line;
        ++bins;
    }
    EXPECT_EQ(bins, 128);
    EXPECT_TRUE(contains(csv.out, "\n2390000000,"));
    EXPECT_TRUE(contains(csv.out, "\n2489218750,"));
}

// A tone of known power at the connectors reads as that power: in the
// spectrum (dBm) at each port and attenuation, in a Volts download of a
// recording (mean square in mW), and in its SigMF export for a client that
// follows only the metadata (sigmf_tone.py).
TEST(Cli, ToneReadsItsConnectorPower)
{
    // On a bin of the spectrum, well below the full scale (about 24 dBm + the
    // attenuation).
    constexpr double kDbm = 9, kRf = 2460.3125e6;
    Bench bench({"tone_dbm=9", "tone_rf_frequency=2460.3125e6"});
    struct Row {
        const char* port;
        const char* atten;
    } rows[] = {{"monitor", "0"}, {"txrx", "0"}, {"monitor", "12.5"}, {"txrx", "6"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.port) + " " + r.atten);
        const Result s = bench.run({"--keep", "spectrum", "--port", r.port, "--atten", r.atten});
        EXPECT_RUN(s, 0);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(s.out, m, std::regex("peak 2460\\.312 MHz  (-?[0-9]+\\.[0-9]) dBm\\n"))) << s.out;
        EXPECT_NEAR(std::stod(m[1]), kDbm, 0.3);
    }

    // The kept program keeps the last settings (Tx / Rx, 6 dB) for record
    // --wait, which takes the data channel it left; back to the start-up
    // setting (Monitor In, 0 dB) for the recording.
    EXPECT_RUN(bench.run({"--keep", "rx", "--port", "monitor", "--atten", "0"}), 0);
    const Result made = bench.run({"--keep", "create", "tone", "--samples", "400000"});
    EXPECT_RUN(made, 0);
    const std::string sid = std::to_string(createdId(made.out));
    const Result rec = bench.run({"--keep", "record", sid, "--wait"});
    EXPECT_RUN(rec, 0);
    EXPECT_TRUE(contains(rec.out, "from Monitor In at 0.0 dB")) << rec.out;
    const auto n = static_cast<std::size_t>(fileNamed(bench, "tone")["samples"].toDouble());
    EXPECT_RUN(bench.run({"--keep", "download", sid, bench.path("v.f32").string(), "--format", "volts"}), 0);
    const std::vector<float> v = floats(readBytes(bench.path("v.f32")));
    ASSERT_EQ(v.size(), n);
    double sum = 0;
    for (std::size_t j = 0; j + 38 < n; ++j) sum += static_cast<double>(v[j]) * v[j];
    EXPECT_NEAR(10 * std::log10(sum / static_cast<double>(n - 38)), kDbm, 0.3);

    EXPECT_RUN(bench.run({"download", sid, bench.path("t").string(), "--format", "sigmf"}), 0);
    checked(bench.path("t.sigmf-meta"));
    const QJsonObject root = json(slurp(bench.path("t.sigmf-meta"))).object();
    const QJsonObject g = root["global"].toObject();
    EXPECT_EQ(g["tessiv:receive_port"].toString(), "monitor");
    EXPECT_EQ(g["tessiv:attenuation_db"].toDouble(-1), 0);
    EXPECT_EQ(g["tessiv:unit"].toString(), "sqrt(mW)");
    EXPECT_DOUBLE_EQ(g["tessiv:volts_per_unit"].toDouble(), std::sqrt(0.05));
    EXPECT_EQ(g["tessiv:band_start_hz"].toDouble(), 2390e6);
    EXPECT_EQ(g["tessiv:band_sense"].toString(), "upright");
    EXPECT_EQ(g["tessiv:fir_delay_samples"].toInt(), 19);
    const QJsonArray annotations = root["annotations"].toArray();
    ASSERT_EQ(annotations.size(), 1);
    EXPECT_EQ(annotations[0].toObject()["core:sample_start"].toDouble(), static_cast<double>(n - 38));
    EXPECT_EQ(annotations[0].toObject()["core:sample_count"].toDouble(), 38);

    const fs::path meta = bench.path("t.sigmf-meta");
    const std::string cmd = std::string(PYTHON3) + " " + SIGMF_TONE + " '" + meta.string() + "' >'" +
                            bench.path("tone.json").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const QJsonObject found = json(slurp(bench.path("tone.json"))).object();
    EXPECT_NEAR(found["rf_hz"].toDouble(), kRf, 2e3);
    EXPECT_NEAR(found["power_dbm"].toDouble(), kDbm, 0.3);
    EXPECT_EQ(found["dropped"].toInt(), 38);
}

// Without a valid record (a blank flash) the levels are off by what the
// neutral defaults imply: P = 24.31 dBm on Monitor In whatever the
// attenuation, pass-through taps, so a tone reads
//   24.31 - adc_full_scale + response(port, attenuation, f)
// off its power: +0.42 dB at 2460.3125 MHz and 0 dB, -12.14 dB at 12.5 dB.
TEST(Cli, UncalibratedToneIsOffByTheDefaults)
{
    Bench bench({"calibration=blank", "tone_dbm=9", "tone_rf_frequency=2460.3125e6"});
    for (const char* atten : {"0", "12.5"}) {
        SCOPED_TRACE(atten);
        const unsigned steps = static_cast<unsigned>(std::stod(atten) * 2);
        const double off = (46.2f - 21.89f) - emu::front_end::kAdcFullScaleDbm +
                           emu::front_end::response_db(0, steps, 2460.3125e6) + 20 * std::log10(0x1FFFF / 131072.0);
        EXPECT_NEAR(off, steps ? -12.14 : 0.42, 0.01);
        const Result s = bench.run({"--keep", "spectrum", "--port", "monitor", "--atten", atten});
        EXPECT_RUN(s, 0);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(s.out, m, std::regex("peak 2460\\.312 MHz  (-?[0-9]+\\.[0-9]) dBm\\n"))) << s.out;
        EXPECT_NEAR(std::stod(m[1]) - 9, off, 0.3);
    }
}

// A recording left running by record without --wait ends with stop; the
// instrument then returns to its launcher.
TEST(Cli, StopEndsARecordingLeftRunning)
{
    Bench bench;
    EXPECT_RUN(bench.run({"--keep", "create", "left", "--seconds", "0.5"}), 0);
    const Result rec = bench.run({"record", "left"});
    EXPECT_RUN(rec, 0);
    EXPECT_TRUE(contains(rec.out, "streamcask stop ends it early")) << rec.out;
    EXPECT_EQ(bench.applicationRunning(), std::optional(true));
    const Result stop = bench.run({"stop"});
    EXPECT_RUN(stop, 0);
    EXPECT_TRUE(e2e::eventually([&] { return bench.applicationRunning() == std::optional(false); }));
    // The program ls starts and keeps takes the next host's data channel
    // once ls has gone: a download uses it as it is.
    const Result again = bench.run({"--keep", "ls"});
    EXPECT_RUN(again, 0);
    const int starts = bench.programStarts();
    const Result down = bench.run({"download", "left", bench.path("left.raw").string(), "--end", "1000"});
    EXPECT_RUN(down, 0);
    EXPECT_FALSE(contains(down.err, "starting it afresh")) << down.err;
    EXPECT_EQ(bench.programStarts(), starts);
    EXPECT_EQ(fs::file_size(bench.path("left.raw")), 1500u);
}

} // namespace
