#pragma once
// SigMF export of a download: OUT.sigmf-data (the samples) and
// OUT.sigmf-meta (JSON, SigMF 1.x core namespace plus our "tessiv"
// extension for what the core has no field for).
//
// Data types:
//   recordings (REAL_12_RAW) as Volts   rf32_le  the calibrated Volts values
//   recordings and 12-bit files, raw    ri16_le  the 12-bit samples sign-extended
//   16-bit real                         ri16_le  the stored bytes
//   16-bit complex                      ci16_le  the stored bytes
// The data file's SHA-512 is computed while it is written (OpenSSL's
// libcrypto: about four times the rate of Qt's own SHA-512, which would
// otherwise be the slowest step of a raw export).
#include <QByteArray>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plugin/core/file_writer.hpp"
#include "plugin/interface/streamcask_interface.hpp"
#include "plugin/interface/streamcask_types.hpp"

namespace StreamCask::sigmf {

enum class Datatype { rf32_le, ri16_le, ci16_le };
std::string_view name(Datatype d);
// Bytes per sample of one channel (a complex sample counts once).
std::size_t sampleBytes(Datatype d);

// The data type of an export of a file stored in `format`; Volts only for
// recordings (nullopt otherwise).
std::optional<Datatype> datatypeFor(FILE_FORMAT format, bool volts);

// A raw sink that unpacks 12-bit samples (two in three bytes) into
// little-endian 16-bit integers, sign-extended; groups split between writes
// carry over. `total` = 2 x the samples of the range.
class Unpack12Writer : public FileWriter {
public:
    Unpack12Writer(const std::string& path, std::uint64_t total);
    Unpack12Writer(int fd, std::string label, std::uint64_t total);
    // Into memory (2 x the samples of the range).
    explicit Unpack12Writer(std::span<std::uint8_t> memory);
    bool write(std::span<const std::uint8_t> bytes) override;

private:
    std::array<std::uint8_t, 2> partial_{};
    std::size_t partialCount_ = 0;
    std::vector<std::uint8_t> out_;
};

// The SHA-512 of everything a sink writes, and how much it wrote. The tap
// (on the writing thread) only copies each piece into a queue; a thread of
// the digest's own hashes it meanwhile, so that the export runs at the rate
// of the slower of the two rather than of both in turn. At most 64 MiB wait
// in the queue (the tap waits beyond). With `hash` false only the bytes are
// counted.
class DataDigest {
public:
    explicit DataDigest(bool hash = true);
    ~DataDigest();
    DataDigest(const DataDigest&) = delete;
    DataDigest& operator=(const DataDigest&) = delete;

    FileWriter::Tap tap();
    std::uint64_t bytes() const { return bytes_; }
    // Once the sink is closed: waits for the queue and returns the digest
    // in hex (empty without hashing). Call it once.
    std::string hex();

private:
    struct Hasher;
    std::unique_ptr<Hasher> hasher_;
    std::atomic<std::uint64_t> bytes_{0};
};

// What a raw export of a recording needs to be calibrated later.
struct Receive {
    bool monitorIn = false;
    std::uint8_t attenSteps = 0; // 0.5 dB each
    float fullScaleDbm = 0;      // P, as the calibration record holds it
    // The Volts correction in volts per ADC count, 39 taps (element 19 the
    // centre), for raw exports: Volts sample j = sum_i taps[i] x[j + i].
    std::optional<std::array<double, 39>> taps;
};

struct Description {
    Datatype datatype = Datatype::ri16_le;
    double sampleRate = 0;
    std::uint64_t frequency = 0;
    std::uint64_t offset = 0; // the first exported sample's index in the instrument's file
    std::string description;  // the file's name on the instrument
    std::string hardware;     // model and serial
    std::string recorder;     // this program and its version
    std::string sha512;       // of the data file, hex
    std::uint64_t fileId = 0; // on the instrument
    FILE_FORMAT storedFormat = StreamCaskInterfaceEnums::REAL_12_RAW;
    std::optional<Receive> receive; // recordings only
    std::uint64_t samples = 0;      // in the data file
    std::uint64_t fileSamples = 0;  // of the file on the instrument
    // What the recording lost, in the instrument file's samples, when the
    // device program keeps a list.
    std::optional<recording_gaps> gaps;
};

// The export's samples that the recording's gaps touch, in the export's own
// indices, in order: a raw sample in a gap, or a Volts sample whose 39 inputs
// reach into one. Empty when no list is known.
std::vector<sample_gap> exportedGaps(const Description& d);

// The small JSON document that goes beside a raw or Volts download with
// --gaps: the file, the export's range and its gaps (exportedGaps) with
// their total; "known": false when the device program keeps no list.
QByteArray gapsJson(const Description& d);

// Volts: how many of the last samples the correction filter computed with
// inputs past the file's last sample (zeros past the file's end): 38 for a
// range that ends at the file's end, 0 for one that ends 38 or more before.
std::uint64_t filterEdge(const Description& d);

inline constexpr const char* kVersion = "1.0.0";
inline constexpr const char* kExtension = "tessiv";
inline constexpr const char* kExtensionVersion = "1.1.0";

// Real samples of a recording: baseband 0 Hz is this RF frequency, and RF
// rises with the baseband frequency (rf = kBandStartHz + f, f from 0 to
// sample_rate / 2).
inline constexpr double kBandStartHz = 2390e6;
// Volts values are in sqrt(mW) at the receive connector; this many volts
// into 50 ohm per unit (sqrt(0.05)).
inline constexpr double kVoltsPerUnit = 0.22360679774997896;
// The correction filter's delay: Volts sample j is centred on stored sample
// core:offset + j + 19.
inline constexpr int kFilterDelay = 19;

// The Volts taps of a calibration record: c_k x sqrt(2) x 10^(P/20) x 2^-11
// with c_k the 18-bit coefficient / 2^17, as a symmetric 39-tap filter.
std::array<double, 39> voltsTaps(const calibration& cal);

// The .sigmf-meta document (indented JSON, one object with "global",
// "captures" with one capture at sample 0, and "annotations": empty, or for
// a Volts export with a filter edge one annotation over those samples).
QByteArray metadataJson(const Description& d);

// OUT.sigmf-data and OUT.sigmf-meta for OUT given with or without one of
// the SigMF suffixes (.sigmf-data, .sigmf-meta, .sigmf).
struct Paths {
    std::string data, meta;
};
Paths pathsFor(const std::string& out);

// OUT.sigmf for OUT given with or without one of the SigMF suffixes, and
// the name of the recording inside it (OUT's last component, no suffix).
struct ArchivePaths {
    std::string archive, member;
};
ArchivePaths archivePathsFor(const std::string& out);

// A SigMF archive (a POSIX tar) streamed to a descriptor without a copy of
// the data: MEMBER/ (the recording's folder), MEMBER/MEMBER.sigmf-data,
// then MEMBER/MEMBER.sigmf-meta. The data member comes first because its
// metadata holds the data's SHA-512, known only once the data is written.
//
// The constructor writes the folder and the data member's header (the size
// is known up front); the data's bytes then go straight to the same open
// file (a sink writing to a duplicate of the descriptor, so that they share
// the file position), and finish() adds the data's padding, the metadata
// member and the tar's end. Errors are "Cannot write file LABEL: REASON".
class ArchiveWriter {
public:
    // `fd` is duplicated (the caller keeps its own for the data).
    ArchiveWriter(int fd, std::string label, const std::string& member, std::uint64_t dataBytes);
    ~ArchiveWriter();
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    // Once all `dataBytes` went to the file and the sink is closed.
    void finish(const QByteArray& meta);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace StreamCask::sigmf
