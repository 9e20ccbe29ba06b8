/*
 * Tests the download sinks: one stores raw bytes, the other turns packed 12-bit samples into
 * filtered 32-bit floats. The expected floats come from a separate model that derives the integer
 * filter from a calibration record, runs it over the samples and serialises the result for a
 * byte-for-byte comparison. The same input goes through the sink in pieces of different sizes, to
 * a file and to memory, to show that splitting does not change the output. Other tests cover
 * totals, zero padding at the end, write errors and the tap that observes the output.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "pack_files.hpp"
#include "plugin/core/file_writer.hpp"
#include "testkit/temp_dir.hpp"
#include "zellib/exception_format.hpp"

using tessiv::testkit::TempDir;

namespace {

using packtest::Bytes;
using packtest::read_file;
using StreamCask::calibration;
using StreamCask::FileWriter;
using StreamCask::FileWriterFIR;

template <typename F> std::string failure(F&& f)
{
    try {
        f();
    } catch (const ExceptionFormat& e) {
        return e.what();
    }
    return "no failure";
}

// ---- an independent model of the Volts conversion, straight from its definition ----

struct Model {
    // q[0] is the centre tap, and q[k] serves both samples at distance k from it. One unit of the
    // rounded result is worth 2^e.
    std::int32_t q[20];
    int e;
};

std::int32_t signed18(std::uint32_t word)
{
    // Sign-extends the low 18 bits and ignores those above: 0x1FFFF stays 131071, 0x20000 becomes
    // -131072 and 0x3FFFF becomes -1.
    std::int32_t v = static_cast<std::int32_t>(word & 0x3FFFF);
    return v >= 0x20000 ? v - 0x40000 : v;
}

Model model_filter(const calibration& cal)
{
    Model m{};
    // Splits the scale r into 2^e and a factor s above 0.5 and up to 1, which keeps the integer
    // taps large. At 0 dBm r = sqrt(2) / 2048 = 2^-10.5, so e = -10 and s = 0.7071; the tap
    // 0x1FFFF then becomes 2 x 131071 x 0.7071, rounded to 185362. The casts to float matter,
    // since the sink has to match bit for bit.
    const float r = static_cast<float>(std::sqrt(2.0) * std::pow(10.0, cal.full_scale_dbm / 20.0) / 2048.0);
    m.e = static_cast<int>(std::ceil(std::log2(r)));
    const float s = static_cast<float>(r / std::exp2(static_cast<float>(m.e)));
    for (int k = 0; k < 20; ++k)
        m.q[k] = static_cast<std::int32_t>(
            std::lround(static_cast<float>(2 * signed18(cal.words[static_cast<std::size_t>(k)])) * s));
    return m;
}

// Output j of samples x: the device's signed 32-bit accumulation (two's
// complement), rounded to a multiple of 2^18, scaled by 2^e.
std::vector<float> model_output(const Model& m, const std::vector<int>& x, std::size_t n)
{
    std::vector<float> out(n);
    for (std::size_t j = 0; j < n; ++j) {
        // Output j is centred on sample j + 19 and reads x[j] to x[j + 38], so x must hold at
        // least n + 38 samples.
        std::int64_t acc = std::int64_t{m.q[0]} * x[j + 19];
        for (int k = 1; k < 20; ++k)
            acc += std::int64_t{m.q[k]} *
                   (x[j + 19 + static_cast<std::size_t>(k)] + x[j + 19 - static_cast<std::size_t>(k)]);
        // Keeps the low 32 bits, so a sum beyond the signed range wraps around instead of
        // saturating.
        const auto acc32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(acc));
        // Rounds to the nearest unit with halves going up: 131072 gives 1, -131072 gives 0 and
        // -131073 gives -1. With the 0 dBm pass-through filter, sample 2047 accumulates 185362 x
        // 2047 = 379436014, which rounds to 1447 units, or 1447 / 1024 = 1.413.
        const std::int64_t rounded =
            static_cast<std::int64_t>(std::floor((static_cast<double>(acc32) + 131072.0) / 262144.0));
        out[j] = static_cast<float>(static_cast<double>(rounded) * std::exp2(m.e));
    }
    return out;
}

// Two 12-bit samples per 3 bytes, first in the low bits.
Bytes pack12(const std::vector<int>& x)
{
    Bytes b;
    for (std::size_t i = 0; i + 1 < x.size(); i += 2) {
        // The mask drops the sign extension of negative samples, which would otherwise overwrite
        // the second one. The pair -2048, 2047 gives 0x7FF800, stored as 00 F8 7F. An odd last
        // sample is left out, so callers pass even counts.
        const std::uint32_t v =
            (static_cast<std::uint32_t>(x[i]) & 0xFFF) | (static_cast<std::uint32_t>(x[i + 1]) & 0xFFF) << 12;
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v >> 16));
    }
    return b;
}

Bytes float_bytes(const std::vector<float>& f)
{
    Bytes b(f.size() * 4);
    for (std::size_t i = 0; i < f.size(); ++i) {
        // Serialised by shifting the bits, so the expected bytes are little-endian whatever the
        // host's byte order.
        const auto bits = std::bit_cast<std::uint32_t>(f[i]);
        for (int k = 0; k < 4; ++k) b[4 * i + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(bits >> (8 * k));
    }
    return b;
}

std::vector<int> random_samples(std::size_t n, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<int> x(n);
    // Maps 0...4095 to the signed 12-bit range -2048...2047.
    for (int& v : x) v = static_cast<int>(rng() % 4096) - 2048;
    // Full-scale runs, where the accumulator is largest.
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 100); ++i) x[i] = (i % 2) ? 2047 : -2048;
    return x;
}

calibration make_cal(std::vector<std::int32_t> taps, float p)
{
    calibration c;
    // Stores the low 18 bits, so -1000 goes in as two's complement as in a real record. Words
    // beyond the given taps keep calibration's initial values.
    for (std::size_t k = 0; k < taps.size(); ++k) c.words[k] = static_cast<std::uint32_t>(taps[k]) & 0x3FFFF;
    c.full_scale_dbm = p;
    return c;
}

struct VoltsCase {
    const char* name;
    calibration cal;
};

// The largest positive 18-bit coefficient; divided by 2^17 it is just below 1.
const std::vector<std::int32_t> kPassThrough = {0x1FFFF};
// A low-pass shape with negative taps, of the magnitude real records have.
const std::vector<std::int32_t> kLowPass = {90000, 52000, -3000, -21000, -6000, 9000, 5500, -3500, -3700, 800,
                                            2000,  300,   -900,  -400,   300,   250,  -80,  -120,  20,    40};

class VoltsTest : public ::testing::TestWithParam<VoltsCase> {
protected:
    TempDir dir;
    std::string out() const { return (dir / "volts.f32").string(); }
};

TEST_P(VoltsTest, FilterMatchesItsDefinition)
{
    const Model m = model_filter(GetParam().cal);
    // Compares the integer taps on their own, so that an error in deriving the filter can be told
    // from one in running it.
    const StreamCask::VoltsFilter f = StreamCask::voltsFilter(GetParam().cal);
    EXPECT_EQ(f.e, m.e);
    for (int k = 0; k < 20; ++k) EXPECT_EQ(f.q[static_cast<std::size_t>(k)], m.q[k]) << k;
}

// A download of n samples: the sink gets the range and 40 samples more, in
// pieces of every size (3-byte groups split across writes), and writes
// exactly the model's n floats.
TEST_P(VoltsTest, OutputIsBitForBitTheModel)
{
    const std::size_t n = 20000;
    const std::vector<int> x = random_samples(n + FileWriterFIR::kExtraSamples, 7);
    const Bytes input = pack12(x);
    const Bytes expected = float_bytes(model_output(model_filter(GetParam().cal), x, n));
    std::mt19937 rng(11);
    for (int pieces : {0, 1, 2, 3}) {
        {
            FileWriterFIR sink(out(), 4 * n, StreamCask::voltsFilter(GetParam().cal));
            std::size_t at = 0;
            bool complete = false;
            while (at < input.size()) {
                // 0: one write; 1: 1-2 byte pieces; 2: up to 100; 3: 3k+1.
                std::size_t take = input.size() - at;
                // Pieces of one or two bytes never hold a whole 3-byte group, so the sink has to
                // carry partial groups between writes.
                if (pieces == 1) take = 1 + rng() % 2;
                if (pieces == 2) take = 1 + rng() % 100;
                if (pieces == 3) take = 3 * (rng() % 1000) + 1;
                take = std::min(take, input.size() - at);
                // Completion must not be reported while input is left: it comes with the last
                // piece, once all 40 extra samples are in.
                ASSERT_FALSE(complete);
                complete = sink.write(std::span(input).subspan(at, take));
                at += take;
            }
            EXPECT_TRUE(complete);
            // written() counts output bytes, four per float, not the packed bytes received.
            EXPECT_EQ(sink.written(), 4 * n);
            sink.close();
        }
        EXPECT_EQ(read_file(out()), expected) << "pieces " << pieces;
    }
}

// Into memory (as the Python module fills an array): the same bytes, and
// not one past the end of the memory given.
TEST_P(VoltsTest, IntoMemoryTheSameBytes)
{
    const std::size_t n = 20000;
    const std::vector<int> x = random_samples(n + FileWriterFIR::kExtraSamples, 7);
    const Bytes input = pack12(x);
    const Bytes expected = float_bytes(model_output(model_filter(GetParam().cal), x, n));
    // The 16 bytes behind the sink's range hold a known value, so that a write past the end shows
    // up.
    Bytes memory(4 * n + 16, 0xA5);
    {
        FileWriterFIR sink(std::span<std::uint8_t>(memory).first(4 * n), StreamCask::voltsFilter(GetParam().cal));
        // 1001 is not a multiple of 3, so sample groups are split between writes.
        for (std::size_t at = 0; at < input.size(); at += 1001)
            sink.write(std::span(input).subspan(at, std::min<std::size_t>(1001, input.size() - at)));
        EXPECT_TRUE(sink.complete());
        sink.close();
    }
    EXPECT_EQ(Bytes(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(4 * n)), expected);
    EXPECT_EQ(Bytes(memory.begin() + static_cast<std::ptrdiff_t>(4 * n), memory.end()), Bytes(16, 0xA5));
}

// A range that ends at the end of the file: fewer than 40 samples follow it.
// The filter reads zeros past the end, and the output still holds 4 x n bytes.
TEST_P(VoltsTest, RangeAtTheEndOfTheFileIsPaddedWithZeros)
{
    const std::size_t n = 3000;
    for (std::size_t extra : {0, 2, 18, 38}) {
        // The extras are even because samples are packed in pairs. With 38 the filter could
        // already compute its n outputs, yet write() still returns false until 40 have arrived or
        // finish() is called.
        std::vector<int> x = random_samples(n + extra, 3);
        {
            FileWriterFIR sink(out(), 4 * n, StreamCask::voltsFilter(GetParam().cal));
            const Bytes input = pack12(x);
            EXPECT_FALSE(sink.write(std::span(input).first(input.size() / 2)));
            EXPECT_FALSE(sink.write(std::span(input).subspan(input.size() / 2)));
            EXPECT_TRUE(sink.finish());
            EXPECT_TRUE(sink.complete());
            sink.close();
        }
        // The model gets the zeros explicitly, in place of those finish() supplies.
        x.resize(n + FileWriterFIR::kExtraSamples, 0);
        EXPECT_EQ(read_file(out()), float_bytes(model_output(model_filter(GetParam().cal), x, n))) << extra;
    }
}

TEST_P(VoltsTest, ValuesAreMultiplesOfTwoToTheE)
{
    const std::size_t n = 2000;
    const std::vector<int> x = random_samples(n + 40, 5);
    const StreamCask::VoltsFilter f = StreamCask::voltsFilter(GetParam().cal);
    {
        FileWriterFIR sink(out(), 4 * n, f);
        // No close() here: the sink goes out of scope before the file is read, so its destructor
        // has to deliver the buffered bytes.
        sink.write(pack12(x));
    }
    const Bytes b = read_file(out());
    ASSERT_EQ(b.size(), 4 * n);
    for (std::size_t i = 0; i < n; ++i) {
        float v;
        std::memcpy(&v, b.data() + 4 * i, 4);
        // Scaling by a power of two is exact, so a fraction left here means the value was not a
        // whole number of units.
        const double units = std::ldexp(static_cast<double>(v), -f.e);
        ASSERT_EQ(units, std::round(units)) << i;
    }
}

// The records give exponents from -12 (LowPassMinus12) to 2 (ExponentTwo). NegativeCentre uses
// -0x20000, the most negative 18-bit coefficient.
INSTANTIATE_TEST_SUITE_P(Records, VoltsTest,
                         ::testing::Values(VoltsCase{"PassThrough0dBm", make_cal(kPassThrough, 0.0f)},
                                           VoltsCase{"PassThroughDefaultOffset",
                                                     make_cal(kPassThrough, 46.2f - 21.89f)},
                                           VoltsCase{"LowPassMinus12", make_cal(kLowPass, -12.25f)},
                                           VoltsCase{"LowPassPlus7", make_cal(kLowPass, 7.5f)},
                                           // r just above 2: e = 2, t = 4.
                                           VoltsCase{"ExponentTwo", make_cal(kLowPass, 69.3f)},
                                           VoltsCase{"NegativeCentre", make_cal({-0x20000, 1000, -1000}, -3.0f)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VoltsFilter, ExponentTwoScalesByFour)
{
    // r = sqrt(2) x 10^(69.3/20) / 2048 is about 2.01, so its logarithm lies just above 1 and is
    // rounded up to 2.
    const StreamCask::VoltsFilter f = StreamCask::voltsFilter(make_cal(kPassThrough, 69.3f));
    EXPECT_EQ(f.e, 2);
}

TEST(VoltsSink, StopsAtItsTotal)
{
    TempDir dir;
    const std::string path = (dir / "v").string();
    const std::vector<int> x = random_samples(1000, 1);
    {
        FileWriterFIR sink(path, 4 * 100, StreamCask::voltsFilter(make_cal(kPassThrough, 0)));
        EXPECT_TRUE(sink.write(pack12(x)));
        // 100 floats need 140 samples, so the first write of 1000 completes the sink; later input
        // must be dropped while the calls keep returning true.
        EXPECT_TRUE(sink.write(pack12(x)));
        EXPECT_TRUE(sink.finish());
    }
    EXPECT_EQ(read_file(path).size(), 400u);
}

TEST(VoltsSink, EmptyRangeWritesNothing)
{
    TempDir dir;
    const std::string path = (dir / "v").string();
    {
        FileWriterFIR sink(path, 0, StreamCask::voltsFilter(make_cal(kPassThrough, 0)));
        // A total of zero is complete without input, and the file is still created, as the read
        // below needs it.
        EXPECT_TRUE(sink.finish());
    }
    EXPECT_EQ(read_file(path).size(), 0u);
}

// ---- raw -------------------------------------------------------------------------

TEST(RawSink, WritesExactlyTheTotal)
{
    TempDir dir;
    const std::string path = (dir / "raw").string();
    const Bytes data = packtest::pattern(10000, 3);
    {
        FileWriter sink(path, 7001);
        EXPECT_FALSE(sink.write(std::span(data).first(3000)));
        EXPECT_FALSE(sink.write(std::span(data).subspan(3000, 4000)));
        // One byte is missing at this point. The raw sink does not pad, so finish() reports false
        // and writing can go on.
        EXPECT_FALSE(sink.finish());
        EXPECT_TRUE(sink.write(std::span(data).subspan(7000)));
        EXPECT_EQ(sink.written(), 7001u);
        // Bytes after the total are ignored and written() stays where it is.
        EXPECT_TRUE(sink.write(data));
        EXPECT_EQ(sink.written(), 7001u);
        sink.close();
    }
    EXPECT_EQ(read_file(path), Bytes(data.begin(), data.begin() + 7001));
}

TEST(RawSink, IntoMemoryExactlyItsSize)
{
    const Bytes data = packtest::pattern(10000, 3);
    Bytes memory(7001 + 8, 0);
    // Without a path the total is the size of the memory given.
    FileWriter sink(std::span<std::uint8_t>(memory).first(7001));
    EXPECT_EQ(sink.total(), 7001u);
    EXPECT_FALSE(sink.write(std::span(data).first(3000)));
    EXPECT_TRUE(sink.write(std::span(data).subspan(3000)));
    sink.close();
    EXPECT_EQ(Bytes(memory.begin(), memory.begin() + 7001), Bytes(data.begin(), data.begin() + 7001));
    EXPECT_EQ(Bytes(memory.begin() + 7001, memory.end()), Bytes(8, 0));
}

TEST(RawSink, TruncatesAnExistingFile)
{
    TempDir dir;
    const std::string path = (dir / "raw").string();
    // The old file is longer than the new total, so leftover bytes would show in the comparison.
    packtest::write_file(path, packtest::pattern(5000, 1));
    {
        FileWriter sink(path, 10);
        sink.write(packtest::pattern(10, 2));
    }
    EXPECT_EQ(read_file(path), packtest::pattern(10, 2));
}

// Failures name the file and the system's reason.
TEST(RawSink, Failures)
{
    TempDir dir;
    const std::string missing = (dir / "no" / "such" / "dir").string();
    EXPECT_EQ(failure([&] { FileWriter sink(missing, 1); }),
              "Cannot open file " + missing + ": No such file or directory");
    EXPECT_EQ(failure([&] { FileWriter sink(dir.path().string(), 1); }),
              "Cannot open file " + dir.path().string() + ": Is a directory");
    // /dev/full is a Linux device that opens normally but refuses writes with ENOSPC; elsewhere
    // this part is skipped.
    if (std::filesystem::exists("/dev/full")) {
        // A disk that refuses the bytes is an error, not a finished download.
        EXPECT_EQ(failure([&] {
                      FileWriter sink("/dev/full", 1 << 22);
                      const Bytes block(1 << 20, 1);
                      // The error may surface in a write or only in close(), so the lambda covers
                      // both.
                      for (int i = 0; i < 4; ++i) sink.write(block);
                      sink.close();
                  }),
                  "Cannot write file /dev/full: No space left on device");
        // Small pieces, buffered: the refusal shows at close at the latest.
        EXPECT_EQ(failure([&] {
                      FileWriter sink("/dev/full", 100);
                      sink.write(Bytes(100, 1));
                      sink.close();
                  }),
                  "Cannot write file /dev/full: No space left on device");
    }
}

// Pieces of every size reach the file in order, through the buffer and
// past it.
TEST(RawSink, PiecesAroundTheBufferSize)
{
    TempDir dir;
    const std::string path = (dir / "raw").string();
    const Bytes data = packtest::pattern(5 << 20, 7);
    {
        FileWriter sink(path, data.size());
        // The pieces 1 and 2^20 - 1 together make exactly 1 MiB, 3 MiB follow in one piece, then 5
        // bytes; the last size is cut to the 2^20 - 5 bytes that remain.
        std::size_t at = 0;
        for (std::size_t n :
             {std::size_t{1}, std::size_t{(1 << 20) - 1}, std::size_t{3 << 20}, std::size_t{5}, std::size_t{1 << 20}})
            if (at < data.size()) {
                const std::size_t take = std::min(n, data.size() - at);
                sink.write(std::span(data).subspan(at, take));
                at += take;
            }
        // The loop has already delivered the full 5 MiB, so this passes an empty span, which must
        // change nothing.
        sink.write(std::span(data).subspan(at));
        EXPECT_TRUE(sink.complete());
        sink.close();
    }
    EXPECT_EQ(read_file(path), data);
}

} // namespace

// ---- the tap ---------------------------------------------------------------------

// The tap sees exactly the bytes that reach the file, in order, whatever the
// sink does to them (raw: capped at the total; Volts: filtered, finished
// with zeros past the end).
TEST(SinkTap, SeesEveryByteTheFileGets)
{
    TempDir dir;
    const Bytes data = packtest::pattern(30000, 5);
    // 7990 floats would take 8030 samples; only 8000 are supplied, so finish() has to add zeros
    // and the tap must see the output that results.
    const std::vector<int> x = random_samples(8000, 9);
    const Bytes packed = pack12(x);
    for (bool volts : {false, true}) {
        SCOPED_TRACE(volts ? "volts" : "raw");
        const std::string path = (dir / (volts ? "v" : "r")).string();
        Bytes seen;
        {
            std::unique_ptr<FileWriter> sink;
            if (volts)
                sink =
                    std::make_unique<FileWriterFIR>(path, 4 * 7990, StreamCask::voltsFilter(make_cal(kLowPass, 3.5f)));
            else
                sink = std::make_unique<FileWriter>(path, 20001);
            // Set before the first write so that no output is missed. The tap holds a reference to
            // `seen`, which is declared outside the inner block and so outlives the sink.
            sink->setTap([&](std::span<const std::uint8_t> b) { seen.insert(seen.end(), b.begin(), b.end()); });
            const Bytes& in = volts ? packed : data;
            // Odd pieces: groups split between writes.
            for (std::size_t at = 0; at < in.size(); at += 1001)
                sink->write(std::span(in).subspan(at, std::min<std::size_t>(1001, in.size() - at)));
            sink->finish();
            sink->close();
            EXPECT_EQ(seen.size(), sink->written());
        }
        EXPECT_EQ(seen, read_file(path));
        // Rules out both sides being equally short: 31960 bytes for Volts, and 20001 of the 30000
        // supplied for raw.
        EXPECT_EQ(seen.size(), volts ? 4u * 7990 : 20001u);
    }
}
