// The command's parts that need no instrument: SigMF data and metadata, the
// 12-bit unpacking sink, the checksum tap, the Volts taps a raw export
// carries, the error-queue stamps, --instrument, the progress line.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstring>
#include <random>

#include "plugin/cli/cli_client.hpp"
#include "plugin/cli/files.hpp"
#include "plugin/cli/instrument_finder.hpp"
#include "plugin/cli/invocation.hpp"
#include "plugin/cli/progress_bar.hpp"
#include "plugin/cli/sigmf.hpp"
#include "plugin/cli/units.hpp"
#include "plugin/core/recording_file.hpp"
#include "testkit/temp_dir.hpp"
#include "zellib/exception_format.hpp"

using tessiv::testkit::TempDir;

namespace {

using namespace StreamCask;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector instead of an error, so a caller sees it as a
// wrong size.
Bytes readAll(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fixed seed makes the data repeatable: std::mt19937 yields the same sequence on each
// platform, and the low eight bits of each draw become one byte, so a failing sample index can be
// reproduced.
Bytes randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
}

// Builds a calibration from 20 signed coefficients and a full-scale power in dBm. The coefficients
// are half of a symmetric filter; sigmf::voltsTaps expands them to 39 taps.
calibration lowPass(float p)
{
    const std::int32_t taps[20] = {90000, 52000, -3000, -21000, -6000, 9000, 5500, -3500, -3700, 800,
                                   2000,  300,   -900,  -400,   300,   250,  -80,  -120,  20,    40};
    calibration c;
    // Each coefficient is stored as an 18-bit two's complement field with the upper bits clear:
    // -3000 becomes 262144 - 3000 = 259144. A value must lie in -131072 ... 131071 to survive the
    // mask; the largest here is 90000.
    for (std::size_t k = 0; k < 20; ++k) c.words[k] = static_cast<std::uint32_t>(taps[k]) & 0x3FFFF;
    c.full_scale_dbm = p;
    return c;
}

// A plain decoder kept apart from the code under test, so that the sinks are compared with
// something other than themselves. Three bytes hold two samples, the first in the low 12 bits: 01
// F8 FF reads as 0xFFF801, giving 0x801 = 2049, hence -2047, then 0xFFF = 4095, hence -1. One or
// two bytes left over at the end are ignored.
std::vector<int> model12(const Bytes& b)
{
    std::vector<int> x;
    for (std::size_t i = 0; i + 3 <= b.size(); i += 3) {
        const std::uint32_t v = b[i] | b[i + 1] << 8 | std::uint32_t{b[i + 2]} << 16;
        // The word has 24 bits, so the upper sample needs a shift but no mask. Values from 2048 up
        // have the sign bit of a 12-bit number set.
        for (std::uint32_t s : {v & 0xFFF, v >> 12})
            x.push_back(s >= 2048 ? static_cast<int>(s) - 4096 : static_cast<int>(s));
    }
    return x;
}

// ---- the 12-bit unpacking sink ------------------------------------------------------

// Every way of cutting the stream into writes gives the same little-endian
// 16-bit samples, stops at the total, and the tap's hash is the file's.
TEST(Unpack12Writer, SignExtendsAcrossAnyCutsAndStopsAtItsTotal)
{
    TempDir dir;
    // 4001 groups of three bytes unpack to 8002 samples. The total below keeps 7999 of them, an
    // odd number, so the sink has to stop between the two samples of a group.
    const Bytes packed = randomBytes(3 * 4001, 7);
    const std::vector<int> x = model12(packed);
    // Pieces of 1 and 2 bytes split each group, 3 keeps to the group borders, 4, 5 and 1000 drift
    // across them, and 65536 is more than the 12003 bytes there are, so everything comes in one
    // write.
    for (std::size_t piece : {1u, 2u, 3u, 4u, 5u, 1000u, 65536u}) {
        SCOPED_TRACE(piece);
        const auto path = dir / "u";
        const std::uint64_t total = 2 * 7999; // one sample short of what comes
        sigmf::DataDigest digest;
        {
            // The total counts output bytes, two per sample, not samples and not packed input
            // bytes.
            sigmf::Unpack12Writer sink(path.string(), total);
            // The tap goes in before the first write, since the digest is compared with a hash of
            // the whole file. The digest is declared outside the sink's scope and so outlives the
            // sink that feeds it.
            sink.setTap(digest.tap());
            bool complete = false;
            // The loop goes on after the total is reached. With one-byte pieces the last writes
            // bring nothing that is still wanted, yet they must report completion too, because the
            // variable keeps just the last result.
            for (std::size_t at = 0; at < packed.size(); at += piece)
                complete = sink.write(std::span(packed).subspan(at, std::min(piece, packed.size() - at)));
            EXPECT_TRUE(complete);
            // Closing comes before the file is read back, so that no output is still waiting in a
            // buffer.
            sink.close();
        }
        const Bytes out = readAll(path);
        ASSERT_EQ(out.size(), total);
        for (std::size_t i = 0; i < out.size() / 2; ++i)
            ASSERT_EQ(static_cast<std::int16_t>(out[2 * i] | out[2 * i + 1] << 8), x[i]) << "sample " << i;
        // The tap counts what was kept: surplus input past the total must reach neither the file
        // nor the digest.
        EXPECT_EQ(digest.bytes(), total);
        const QByteArray expected = QCryptographicHash::hash(
            QByteArray(reinterpret_cast<const char*>(out.data()), static_cast<int>(out.size())),
            QCryptographicHash::Sha512);
        EXPECT_EQ(digest.hex(), expected.toHex().toStdString());
        // Into memory: the same bytes, none past it.
        Bytes memory(total + 4, 0x5A);
        sigmf::Unpack12Writer inMemory(std::span<std::uint8_t>(memory).first(total));
        for (std::size_t at = 0; at < packed.size(); at += piece)
            inMemory.write(std::span(packed).subspan(at, std::min(piece, packed.size() - at)));
        EXPECT_TRUE(inMemory.complete());
        EXPECT_EQ(Bytes(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(total)), out);
        EXPECT_EQ(Bytes(memory.begin() + static_cast<std::ptrdiff_t>(total), memory.end()), Bytes(4, 0x5A));
    }
}

// ---- data types --------------------------------------------------------------------

TEST(SigmfDatatype, FollowsTheStoredFormat)
{
    using F = StreamCaskInterfaceEnums::FILE_FORMAT;
    // Volts exist for REAL_12_RAW alone; for the other formats a Volts request has no datatype,
    // and nullopt says so. Both 12-bit formats export as 16-bit integers when Volts are not asked
    // for.
    struct Case {
        F format;
        bool volts;
        std::optional<sigmf::Datatype> type;
    } cases[] = {
        {StreamCaskInterfaceEnums::REAL_12_RAW, true, sigmf::Datatype::rf32_le},
        {StreamCaskInterfaceEnums::REAL_12_RAW, false, sigmf::Datatype::ri16_le},
        {StreamCaskInterfaceEnums::REAL_12, false, sigmf::Datatype::ri16_le},
        {StreamCaskInterfaceEnums::REAL_12, true, std::nullopt},
        {StreamCaskInterfaceEnums::REAL_16, false, sigmf::Datatype::ri16_le},
        {StreamCaskInterfaceEnums::REAL_16, true, std::nullopt},
        {StreamCaskInterfaceEnums::CPLX_16, false, sigmf::Datatype::ci16_le},
        {StreamCaskInterfaceEnums::CPLX_16, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        EXPECT_EQ(sigmf::datatypeFor(c.format, c.volts), c.type);
    }
    // A complex sample is a pair of 16-bit parts, so it takes 4 bytes.
    EXPECT_EQ(sigmf::sampleBytes(sigmf::Datatype::ci16_le), 4u);
    EXPECT_EQ(sigmf::name(sigmf::Datatype::ri16_le), "ri16_le");
}

TEST(SigmfPaths, OneBaseWithOrWithoutASuffix)
{
    // A known suffix is removed before the two new ones are added, so the user may name either
    // file of the pair, or neither, and get the same pair.
    for (const char* out : {"dir/cap", "dir/cap.sigmf", "dir/cap.sigmf-data", "dir/cap.sigmf-meta"}) {
        SCOPED_TRACE(out);
        const auto p = sigmf::pathsFor(out);
        EXPECT_EQ(p.data, "dir/cap.sigmf-data");
        EXPECT_EQ(p.meta, "dir/cap.sigmf-meta");
    }
    EXPECT_EQ(sigmf::pathsFor(".sigmf").data, ".sigmf.sigmf-data"); // nothing left to be a name
}

// ---- metadata ----------------------------------------------------------------------

sigmf::Description recording(bool volts)
{
    // The values are picked so that the metadata test can tell conversions apart: quotes in the
    // description need JSON escaping, and 21 attenuator steps of half a dB must come out as 10.5
    // dB.
    sigmf::Description d;
    d.datatype = volts ? sigmf::Datatype::rf32_le : sigmf::Datatype::ri16_le;
    d.sampleRate = 200e6;
    d.frequency = 2440000000ull;
    d.offset = 1000;
    d.description = "capture \"one\"";
    d.hardware = "Tessiv30 serial 001A2B";
    d.recorder = "streamcask 1.0";
    // A SHA-512 digest is 512 bits, hence 128 hex digits.
    d.sha512 = std::string(128, 'a');
    d.fileId = 7;
    d.storedFormat = StreamCaskInterfaceEnums::REAL_12_RAW;
    sigmf::Receive r;
    r.monitorIn = false;
    r.attenSteps = 21;
    r.fullScaleDbm = 23.81f;
    // Taps go with raw samples, which a reader still has to filter. Volts samples have been
    // through the filter, and taps beside them would invite filtering twice.
    if (!volts) r.taps = sigmf::voltsTaps(lowPass(23.81f));
    d.receive = r;
    return d;
}

TEST(SigmfMetadata, CoreFieldsAndTheDeclaredExtension)
{
    // The same fields are checked for both kinds of export; the datatype and the number of taps
    // are what differ.
    for (bool volts : {true, false}) {
        SCOPED_TRACE(volts ? "volts" : "raw");
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(sigmf::metadataJson(recording(volts)), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError);
        const QJsonObject g = doc.object()["global"].toObject();
        EXPECT_EQ(g["core:datatype"].toString(), volts ? "rf32_le" : "ri16_le");
        EXPECT_EQ(g["core:version"].toString(), "1.0.0");
        EXPECT_EQ(g["core:sample_rate"].toDouble(), 200e6);
        EXPECT_EQ(g["core:sha512"].toString().size(), 128);
        EXPECT_EQ(g["core:description"].toString(), "capture \"one\"");
        EXPECT_EQ(g["core:hw"].toString(), "Tessiv30 serial 001A2B");
        EXPECT_EQ(g["core:recorder"].toString(), "streamcask 1.0");
        EXPECT_EQ(g["core:offset"].toDouble(), 1000);
        const QJsonArray ext = g["core:extensions"].toArray();
        ASSERT_EQ(ext.size(), 1);
        EXPECT_EQ(ext[0].toObject()["name"].toString(), "tessiv");
        EXPECT_TRUE(ext[0].toObject()["optional"].isBool());
        EXPECT_EQ(g["tessiv:receive_port"].toString(), "txrx");
        EXPECT_EQ(g["tessiv:attenuation_db"].toDouble(), 10.5);
        // The comparison is exact. 23.81f widened to double is about 23.8099995, which would fail
        // here, so the writer has to go through the short decimal form.
        EXPECT_EQ(g["tessiv:full_scale_dbm"].toDouble(), 23.81); // the record's value, not its float widened
        // A missing key reads as an empty array in Qt, so for Volts this accepts an absent field
        // as well as an empty one.
        EXPECT_EQ(g["tessiv:fir_taps"].toArray().size(), volts ? 0 : 39);
        const QJsonArray captures = doc.object()["captures"].toArray();
        ASSERT_EQ(captures.size(), 1);
        // The default of -1 makes a missing key fail; toInt() without it would return 0, the very
        // value expected.
        EXPECT_EQ(captures[0].toObject()["core:sample_start"].toInt(-1), 0);
        EXPECT_EQ(captures[0].toObject()["core:frequency"].toDouble(), 2.44e9);
        // The type is checked first because toArray() on a missing key is empty too, and the next
        // check alone would pass without the field.
        EXPECT_TRUE(doc.object()["annotations"].isArray());
        EXPECT_TRUE(doc.object()["annotations"].toArray().isEmpty());
    }
}

TEST(SigmfMetadata, FilesThatAreNoRecordingsCarryNoReceiveFields)
{
    // Starts from a full raw recording and takes the receive part away, so the fields can be
    // missing for that reason alone. They must be absent, not present with a null or a zero.
    sigmf::Description d = recording(false);
    d.receive.reset();
    d.datatype = sigmf::Datatype::ci16_le;
    const QJsonObject g = QJsonDocument::fromJson(sigmf::metadataJson(d)).object()["global"].toObject();
    for (const char* key : {"tessiv:receive_port", "tessiv:attenuation_db", "tessiv:full_scale_dbm", "tessiv:fir_taps"})
        EXPECT_FALSE(g.contains(key)) << key;
    EXPECT_EQ(g["core:datatype"].toString(), "ci16_le");
}

// What the metadata promises: a raw export convolved with its taps is the
// Volts download, up to the Volts path's rounding to a multiple of 2^e.
TEST(SigmfTaps, CalibrateARawExportToTheVoltsDownload)
{
    TempDir dir;
    // Three full-scale powers, one of them negative, so that the scale from dBm to Volts is tried
    // at more than one level.
    for (float p : {23.81f, -3.2f, 40.0f}) {
        SCOPED_TRACE(p);
        const calibration cal = lowPass(p);
        const Bytes packed = randomBytes(3 * 3000, 11);
        const std::vector<int> x = model12(packed);
        // Output j reads inputs j to j + 38. The 9000 packed bytes hold 6000 samples, so n is 5961
        // and the last output reads up to index 5998, inside the data.
        const std::size_t n = x.size() - 39;
        const VoltsFilter filter = voltsFilter(cal);
        {
            // The output size is in bytes, four for each 32-bit float.
            FileWriterFIR sink((dir / "v").string(), 4 * n, filter);
            sink.write(packed);
            sink.close();
        }
        const Bytes vb = readAll(dir / "v");
        std::vector<float> v(n);
        std::memcpy(v.data(), vb.data(), 4 * n);
        const auto taps = sigmf::voltsTaps(cal);
        // In numbers: 39 * 2048 * 0.5 / 262144 * 2 is about 0.305, so an output may be off by
        // about 0.805 of a step. The step is 2^e and changes with the calibration, which is why
        // the tolerance is worked out for each power.
        const double step = std::ldexp(1.0, filter.e);
        // The taps are exact; q is rounded to the integer grid (at most half
        // a unit of each of 20 coefficients against full-scale samples) and
        // the output to a multiple of 2^e.
        const double tolerance = step * (0.5 + 39 * 2048 * 0.5 / 262144.0 * 2) + 1e-9;
        for (std::size_t j = 0; j < n; ++j) {
            double y = 0;
            // The taps are applied without reversing the index. That equals a convolution because
            // the 39 taps mirror around index 19; the check after the loop looks at one such pair.
            for (std::size_t i = 0; i < 39; ++i) y += taps[i] * x[j + i];
            ASSERT_NEAR(v[j], y, tolerance) << "sample " << j;
        }
        EXPECT_EQ(taps[19 - 5], taps[19 + 5]);
    }
}

// ---- identities and texts ----------------------------------------------------------

TEST(DeviceError, TheStampNamesTheCommand)
{
    using cli::parseDeviceError;
    // A stamp is eight hex digits followed by " : ", and the code is its lowest byte: 00000703
    // gives 0x03 and 0018FF2A gives 0x2A. Without a valid stamp the message is kept whole and the
    // code is 0, so text from other sources is not cut.
    struct Case {
        const char* message;
        std::uint8_t code;
        const char* text;
    } cases[] = {
        {"00000703 : RX_START : Invalid file", 0x03, "RX_START : Invalid file"},
        {"0018FF2A : FILESYSTEM_DELETE : File in use", 0x2A, "FILESYSTEM_DELETE : File in use"},
        {"DoFeatures : Failed to read", 0, "DoFeatures : Failed to read"}, // no stamp
        {"0000070 : short stamp", 0, "0000070 : short stamp"},
        {"0000G703 : not hex", 0, "0000G703 : not hex"},
        {"00000703 : ", 0x03, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const cli::DeviceError e = parseDeviceError(c.message);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.text, c.text);
    }
}

TEST(InstrumentChoice, AddressOrSerial)
{
    using cli::InstrumentChoice;
    // An empty choice is valid and means that any instrument will do.
    EXPECT_TRUE(InstrumentChoice::parse("").any());
    EXPECT_EQ(InstrumentChoice::parse("127.0.0.5").address, std::optional<std::string>("127.0.0.5"));
    // A serial is read as hex with or without 0x, in either case, and leading zeros do not matter:
    // 001A2B and 1a2b are both 6699.
    EXPECT_EQ(InstrumentChoice::parse("001A2B").serial, std::optional<std::uint32_t>(0x1A2B));
    EXPECT_EQ(InstrumentChoice::parse("1a2b").serial, std::optional<std::uint32_t>(0x1A2B));
    EXPECT_EQ(InstrumentChoice::parse("0x1A2B").serial, std::optional<std::uint32_t>(0x1A2B));
    EXPECT_EQ(InstrumentChoice::parse("usb:00001a2b").address, std::optional<std::string>("usb:00001a2b"));
    // The near misses matter most: 256 is too large for an address part, 1000000 has one digit
    // more than the six of a serial, and 0x has no digits. The usb: form is stricter than a bare
    // serial, so a shortened or upper-case number after it is refused.
    for (const char* bad :
         {"127.0.0", "127.0.0.256", "1.2.3.4.5", "XYZ", "1000000", "0x", "12 34", "usb:1a2b", "usb:00001A2B", "usb:"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(InstrumentChoice::parse(bad), ExceptionFormat);
    }
}

TEST(ProgressLine, BarRateAndTimeLeft)
{
    // The arguments of line() are the amount done, the seconds elapsed and the terminal width.
    // Half of 1000 MB in 5 s is 100 MB/s, and the other 500 MB at that rate take 5 s more.
    cli::ProgressBar bar("download", cli::ProgressBar::Unit::Bytes, 1000e6);
    const std::string half = bar.line(500e6, 5, 80);
    // One column less than the width given, so that the line does not fill the last column, where
    // a terminal may wrap.
    EXPECT_EQ(half.size(), 79u);
    EXPECT_NE(half.find("download ["), std::string::npos);
    EXPECT_NE(half.find(" 50%"), std::string::npos);
    EXPECT_NE(half.find("100.0 MB/s"), std::string::npos);
    EXPECT_NE(half.find("0:05 left"), std::string::npos);
    const std::string done = bar.line(1000e6, 10, 80);
    EXPECT_NE(done.find("100%"), std::string::npos);
    // The hyphen stands for an unfilled cell, and also appears in the unknown time --:--, so
    // finding none rules out both.
    EXPECT_EQ(done.find('-'), std::string::npos); // all filled
    EXPECT_EQ(done.find("left"), std::string::npos);
    // Zero seconds and zero bytes give no rate to divide by; the time left must then show as
    // unknown.
    EXPECT_NE(bar.line(0, 0, 80).find("--:-- left"), std::string::npos); // no rate yet
    cli::ProgressBar record("record", cli::ProgressBar::Unit::Samples, 2e8);
    EXPECT_NE(record.line(1e8, 0.5, 100).find("200.0 MS/s"), std::string::npos);
}

TEST(Units, SizesDurationsAndFormats)
{
    // Units are decimal: 268435456 is 2^28, yet it shows as 268.4 MB and not 256. Below 1000 the
    // number stays whole, without a decimal place.
    EXPECT_EQ(cli::si(512, "B"), "512 B");
    EXPECT_EQ(cli::si(30000384, "B"), "30.0 MB");
    EXPECT_EQ(cli::si(268435456, "B"), "268.4 MB");
    EXPECT_EQ(cli::duration(0.1), "100.0 ms");
    EXPECT_EQ(cli::duration(2.5), "2.500 s");
    EXPECT_EQ(cli::duration(200), "3 min 20 s");
    // Part seconds round up, so 7.2 shows as 8 seconds and a countdown does not reach 0:00 early.
    // Hours appear once they are needed: 3723 is 3600 + 2 * 60 + 3.
    EXPECT_EQ(cli::clock(7.2), "0:08");
    EXPECT_EQ(cli::clock(3723), "1:02:03");
    EXPECT_EQ(cli::formatName(StreamCaskInterfaceEnums::REAL_12_RAW), "rec12");
    EXPECT_EQ(cli::uploadFormat("c16"), std::optional(StreamCaskInterfaceEnums::CPLX_16));
    // An unknown format name gives an empty optional, not an exception or a default format.
    EXPECT_FALSE(cli::uploadFormat("12raw"));
}

// The controller's arithmetic: 1,000,000 samples are 1,500,000 bytes, 977
// groups of three 512-byte blocks.
TEST(RecordingFile, WholeGroupsOfThreeBlocks)
{
    // A group of three blocks is 1536 bytes and holds 1024 samples. 1000000 / 1024 is 976.6,
    // rounded up to 977 groups, or 2931 blocks; a single sample still takes a whole group.
    EXPECT_EQ(recording::blocksFor(1000000, 512), 2931u);
    EXPECT_EQ(recording::blocksFor(1, 512), 3u);
    EXPECT_EQ(recording::blocksFor(1024, 512), 3u); // 1536 bytes: one group exactly
    EXPECT_EQ(recording::blocksFor(1025, 512), 6u);
    // A block size of 0 gives 0 blocks and must not be divided by.
    EXPECT_EQ(recording::blocksFor(1000, 0), 0u);
    const metadata m = recording::emptyMetadata();
    EXPECT_EQ(m.format, StreamCaskInterfaceEnums::REAL_12_RAW);
    EXPECT_EQ(m.nsamples, 0u);
    EXPECT_EQ(m.freq, 2440000000u);
    EXPECT_EQ(m.sample_rate, 200000000u);
}

// The samples of a Volts export whose filter reached past the file's last
// sample (output j reads stored samples offset + j ... offset + j + 38), and
// the annotation that marks them.
TEST(Sigmf, FilterEdgeCoversWhatReachesPastTheFile)
{
    // The edge is offset + samples + 38 - fileSamples, held between 0 and the number of samples
    // exported. For the second row that is 990 + 38 - 1000 = 28; for the fourth it is 38, cut to
    // the 10 samples there are.
    struct Case {
        std::uint64_t offset, samples, fileSamples;
        sigmf::Datatype type;
        std::uint64_t edge;
    } cases[] = {
        {0, 1000, 1000, sigmf::Datatype::rf32_le, 38},  // the whole file
        {0, 990, 1000, sigmf::Datatype::rf32_le, 28},   // ends 10 before the end
        {0, 962, 1000, sigmf::Datatype::rf32_le, 0},    // ends 38 before: all inside
        {990, 10, 1000, sigmf::Datatype::rf32_le, 10},  // a short range at the end
        {500, 500, 1000, sigmf::Datatype::rf32_le, 38}, // the second half
        {0, 1000, 1000, sigmf::Datatype::ri16_le, 0},   // raw samples are not filtered
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        sigmf::Description d;
        d.datatype = c.type;
        d.offset = c.offset;
        d.samples = c.samples;
        d.fileSamples = c.fileSamples;
        EXPECT_EQ(sigmf::filterEdge(d), c.edge);
        const QJsonArray a = QJsonDocument::fromJson(sigmf::metadataJson(d)).object()["annotations"].toArray();
        // With no edge there must be no annotation at all, not one of length zero.
        ASSERT_EQ(a.size(), c.edge ? 1 : 0);
        if (c.edge) {
            // The edge sits at the end of the export and is given in the export's own indices: for
            // the whole file it starts at 1000 - 38 = 962.
            EXPECT_EQ(a[0].toObject()["core:sample_start"].toDouble(), static_cast<double>(c.samples - c.edge));
            EXPECT_EQ(a[0].toObject()["core:sample_count"].toDouble(), static_cast<double>(c.edge));
            EXPECT_TRUE(a[0].toObject()["tessiv:filter_edge"].toBool());
        }
    }
}

// A recording's gaps in an export's own indices: clipped to its range,
// moved by its offset, and for Volts widened by the 38 samples before a
// gap whose filter inputs reach into it (gaps that then touch merge).
TEST(Sigmf, GapsInTheExportsIndices)
{
    using G = std::vector<sample_gap>;
    // A gap {s, c} spoils the Volts outputs from s - 38 up to s + c. So {100, 10} becomes 62 to
    // 110, which is {62, 48}, and {140, 10} becomes 102 to 150, which overlaps it and merges into
    // {62, 88}. A gap at 1030 lies past the range but still reaches back to 992, leaving 8
    // samples. With offset 200, the raw gap {150, 60} keeps its last 10 samples, now at index 0.
    struct Case {
        const char* name;
        std::uint64_t offset, samples;
        sigmf::Datatype type;
        G gaps, expect;
    } cases[] = {
        {"raw whole", 0, 1000, sigmf::Datatype::ri16_le, {{100, 10}, {500, 5}}, {{100, 10}, {500, 5}}},
        {"raw offset and clipped",
         200,
         400,
         sigmf::Datatype::ri16_le,
         {{100, 10}, {150, 60}, {590, 50}},
         {{0, 10}, {390, 10}}},
        {"volts widened", 0, 1000, sigmf::Datatype::rf32_le, {{100, 10}}, {{62, 48}}},
        {"volts at the start", 0, 1000, sigmf::Datatype::rf32_le, {{10, 10}}, {{0, 20}}},
        {"volts merged", 0, 1000, sigmf::Datatype::rf32_le, {{100, 10}, {140, 10}}, {{62, 88}}},
        {"volts just past the range", 0, 1000, sigmf::Datatype::rf32_le, {{1030, 10}}, {{992, 8}}},
        {"none in range", 500, 100, sigmf::Datatype::ri16_le, {{100, 10}, {700, 10}}, {}},
        {"gap-free", 0, 1000, sigmf::Datatype::ri16_le, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sigmf::Description d;
        d.datatype = c.type;
        d.offset = c.offset;
        d.samples = c.samples;
        // The file is far longer than any range plus 38, so no filter edge mixes with the gaps
        // here.
        d.fileSamples = 100000;
        recording_gaps g;
        // Without this flag an empty list would mean that nothing is known about gaps; with it,
        // the list says there are none.
        g.known = true;
        g.gaps = c.gaps;
        for (const auto& x : c.gaps) g.total += x.count;
        d.gaps = g;
        EXPECT_EQ(sigmf::exportedGaps(d), c.expect);
        const QJsonObject root = QJsonDocument::fromJson(sigmf::metadataJson(d)).object();
        G annotated;
        for (const auto& v : root["annotations"].toArray())
            if (v.toObject()["core:label"].toString() == "gap")
                annotated.push_back({static_cast<std::uint64_t>(v.toObject()["core:sample_start"].toDouble()),
                                     static_cast<std::uint64_t>(v.toObject()["core:sample_count"].toDouble())});
        EXPECT_EQ(annotated, c.expect);
        std::uint64_t total = 0;
        for (const auto& x : c.expect) total += x.count;
        // The count covers the export, not the recording: the widened Volts case reports 48
        // although 10 samples were lost. The default of -1 makes a missing field fail where 0 is
        // expected.
        EXPECT_EQ(root["global"].toObject()["tessiv:lost_samples"].toDouble(-1), static_cast<double>(total));
        const QJsonObject side = QJsonDocument::fromJson(sigmf::gapsJson(d)).object();
        EXPECT_TRUE(side["known"].toBool());
        EXPECT_EQ(side["gaps"].toArray().size(), static_cast<int>(c.expect.size()));
    }
    // Unknown gaps must not look like a gap-free recording: the gap file says known = false, and
    // the metadata leaves the count out where a 0 would claim a measurement.
    sigmf::Description unknown;
    unknown.samples = 10;
    EXPECT_TRUE(sigmf::exportedGaps(unknown).empty());
    EXPECT_FALSE(QJsonDocument::fromJson(sigmf::gapsJson(unknown)).object()["known"].toBool());
    EXPECT_FALSE(QJsonDocument::fromJson(sigmf::metadataJson(unknown))
                     .object()["global"]
                     .toObject()
                     .contains("tessiv:lost_samples"));
}

TEST(Units, GapSummary)
{
    recording_gaps g;
    g.known = true;
    EXPECT_EQ(cli::gapSummary(g, 200000000), "gap-free");
    g.gaps = {{10, 500}, {2000, 500}};
    g.total = 1000;
    // 1000 samples at 200 MS/s last 5 microseconds. A sample rate of 0 allows no duration, so the
    // next check expects the bracket to be dropped.
    EXPECT_EQ(cli::gapSummary(g, 200000000), "2 gaps, 1000 samples (" + cli::duration(5e-6) + ")");
    EXPECT_EQ(cli::gapSummary(g, 0), "2 gaps, 1000 samples");
    EXPECT_EQ(Interface::gapText(g), "2 gaps, 1000 samples");
    // A default record gives an empty text, not "gap-free".
    EXPECT_EQ(Interface::gapText(recording_gaps{}), "");
}

} // namespace

// ---- file names --------------------------------------------------------------------

// Names from elsewhere print with their control characters (and bytes that
// are no UTF-8) escaped, so that a listing keeps one line per file.
TEST(FileNames, PrintEscaped)
{
    // Escaping works on bytes. C2 9B is valid UTF-8 but encodes a control character, so both bytes
    // are escaped; C3 BC is a printable letter and stays. C0 AF is an overlong form and C3 alone
    // is cut short, so neither counts as UTF-8. The name holding a NUL needs its length given, or
    // the literal would end there.
    struct Case {
        std::string name, shown;
    } cases[] = {
        {"plain", "plain"},
        {"two\nlines", "two\\nlines"},
        {"cr\rtab\t", "cr\\rtab\\t"},
        {"\x1b[2Jclear", "\\x1b[2Jclear"},
        {std::string("nul\0in", 6), "nul\\x00in"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b", "c1 \\xc2\\x9b"},
        {"M\xc3\xbcnchen \xe2\x82\xac", "M\xc3\xbcnchen \xe2\x82\xac"},
        {"broken \xc3", "broken \\xc3"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(cli::printableName(c.name), c.shown);
        // Nothing of what is printed is a control character.
        for (unsigned char ch : cli::printableName(c.name)) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f);
    }
}

// New names: no "/", no line break or other control character.
TEST(FileNames, NewNamesAreChecked)
{
    // An empty name is refused as well. C2 85 shows that control characters beyond ASCII are
    // caught, and the explicit length of 5 keeps the NUL inside the last name.
    for (const std::string& bad :
         {std::string(), std::string("a/b"), std::string("/"), std::string("line\nbreak"), std::string("cr\r"),
          std::string("tab\t"), std::string("\x1b]0;title\x07"), std::string("c1\xc2\x85"), std::string("nul\0x", 5)}) {
        // The trace goes through printableName, so a failure report does not send these control
        // characters to the terminal.
        SCOPED_TRACE(cli::printableName(bad));
        EXPECT_THROW(cli::checkName("create", bad), cli::UsageError);
    }
    // The check stays narrow: spaces, backslashes, digits alone and non-ASCII letters are all
    // allowed.
    for (const std::string& good :
         std::vector<std::string>{"capture", "3", "M\xc3\xbcnchen", "a b.c-d_e", "back\\slash", "x.partial"}) {
        SCOPED_TRACE(good);
        EXPECT_NO_THROW(cli::checkName("create", good));
    }
    // EXPECT_THROW cannot look at the text, hence the try block; FAIL() is reached if nothing is
    // thrown. The message starts with the command's name and quotes the bad name escaped, so it
    // stays on one line.
    try {
        cli::checkName("mv", "a\nb");
        FAIL();
    } catch (const cli::UsageError& e) {
        EXPECT_STREQ(e.what(), "mv: a name cannot hold line breaks or other control characters: \"a\\nb\"");
    }
}

// A new file's record: 48 bytes of header, 16 for its extent and its name.
TEST(FileNames, TheRecordOfANewFileCountsAgainstTheFreeSpace)
{
    // A 255-byte name makes 48 + 16 + 255 = 319 bytes, which fits one 512-byte block. With 64-byte
    // blocks an empty name fills one block exactly, and a single character more needs a second.
    EXPECT_EQ(cli::recordBlocks(512, 0), 1u);
    EXPECT_EQ(cli::recordBlocks(512, 255), 1u);
    EXPECT_EQ(cli::recordBlocks(64, 0), 1u);
    EXPECT_EQ(cli::recordBlocks(64, 1), 2u);
    disk_info d;
    d.block_size = 512;
    d.free_blocks = 3000;
    // One block of the 3000 is set aside for the new file's record, so a size check against this
    // figure leaves room for both data and record.
    EXPECT_EQ(cli::freeForData(d), 2999u);
    EXPECT_EQ(cli::freeBytesForData(d), 2999u * 512);
    d.free_blocks = 1;
    EXPECT_EQ(cli::freeForData(d), 0u);
    // The result stops at 0: subtracting the record's block from no free blocks would wrap round
    // to a huge unsigned number.
    d.free_blocks = 0;
    EXPECT_EQ(cli::freeForData(d), 0u);
}
