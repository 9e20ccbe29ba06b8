#pragma once
// The plug-in's mirror of the device's file records, as value types that can
// travel through QML and queued signals (QML sees 64-bit integers as double).
#include <QMetaType>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace StreamCaskInterfaceEnums {
Q_NAMESPACE
// Sample formats on the instrument's disk.
enum FILE_FORMAT : std::uint32_t { REAL_12 = 0, REAL_16 = 1, REAL_12_RAW = 2, CPLX_16 = 5 };
Q_ENUM_NS(FILE_FORMAT)
} // namespace StreamCaskInterfaceEnums

namespace StreamCask {

using StreamCaskInterfaceEnums::FILE_FORMAT;

// 24 bytes on the wire: u64 nsamples, u64 freq, u32 sample_rate, u16 format,
// u8 atten, u8 monitor_in.
struct metadata {
    Q_GADGET
    Q_PROPERTY(double nsamples READ getNsamples WRITE setNsamples)
    Q_PROPERTY(double freq READ getFreq WRITE setFreq)
    Q_PROPERTY(uint sample_rate MEMBER sample_rate)
    Q_PROPERTY(StreamCaskInterfaceEnums::FILE_FORMAT format MEMBER format)
    Q_PROPERTY(uint atten READ getAtten WRITE setAtten)
    Q_PROPERTY(uint monitor_in READ getMonitorIn WRITE setMonitorIn)
public:
    std::uint64_t nsamples = 0;
    std::uint64_t freq = 0;
    std::uint32_t sample_rate = 0;
    FILE_FORMAT format = StreamCaskInterfaceEnums::REAL_12;
    std::uint8_t atten = 0;
    std::uint8_t monitor_in = 0;

    static constexpr std::size_t kWireSize = 24;

    double getNsamples() const { return static_cast<double>(nsamples); }
    void setNsamples(double v) { nsamples = static_cast<std::uint64_t>(v); }
    double getFreq() const { return static_cast<double>(freq); }
    void setFreq(double v) { freq = static_cast<std::uint64_t>(v); }
    uint getAtten() const { return atten; }
    void setAtten(uint v) { atten = static_cast<std::uint8_t>(v); }
    uint getMonitorIn() const { return monitor_in; }
    void setMonitorIn(uint v) { monitor_in = static_cast<std::uint8_t>(v); }
    bool operator==(const metadata&) const = default;
};

struct file {
    Q_GADGET
    Q_PROPERTY(StreamCask::metadata meta MEMBER meta)
    Q_PROPERTY(double blocks READ getBlocks WRITE setBlocks)
    Q_PROPERTY(uint frags MEMBER frags)
    Q_PROPERTY(uint min_frag MEMBER min_frag)
    Q_PROPERTY(QString name READ getName)
    Q_PROPERTY(QString gaps READ getGaps)
    Q_PROPERTY(QString incomplete READ getIncomplete)
public:
    metadata meta;
    std::uint64_t blocks = 0;
    std::uint32_t frags = 0;
    std::uint32_t min_frag = 0;
    std::string name;
    // A recording's losses as File Information shows them: "gap-free",
    // "2 gaps, 1000 samples"; empty when not known.
    std::string gaps;
    // "incomplete: N samples recorded" for a recording cut before its end;
    // empty otherwise.
    std::string incomplete;

    double getBlocks() const { return static_cast<double>(blocks); }
    void setBlocks(double v) { blocks = static_cast<std::uint64_t>(v); }
    QString getName() const { return QString::fromStdString(name); }
    QString getGaps() const { return QString::fromStdString(gaps); }
    QString getIncomplete() const { return QString::fromStdString(incomplete); }
    bool operator==(const file&) const = default;
};

// What a recording lost: samples [first, first + count) of the file hold
// later samples. known is false when the instrument keeps no list for the
// file (never recorded by a device program that keeps one).
struct sample_gap {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    bool operator==(const sample_gap&) const = default;
};

struct recording_gaps {
    bool known = false;
    bool pending = false;    // a recording runs, or its last writes are landing
    std::uint64_t total = 0; // samples in gaps (all of them, also past the list)
    std::vector<sample_gap> gaps;
    // A recording cut by a kill or a power cut before it ended: at least
    // `recorded` samples from the file's start reached the disk.
    bool incomplete = false;
    std::uint64_t recorded = 0;
    bool operator==(const recording_gaps&) const = default;
};

struct disk_info {
    Q_GADGET
    Q_PROPERTY(double total_blocks READ getTotalBlocks WRITE setTotalBlocks)
    Q_PROPERTY(double free_blocks READ getFreeBlocks WRITE setFreeBlocks)
    Q_PROPERTY(uint block_size MEMBER block_size)
    Q_PROPERTY(double total_bytes READ getTotalBytes)
    Q_PROPERTY(double free_bytes READ getFreeBytes)
public:
    std::uint64_t total_blocks = 0;
    std::uint64_t free_blocks = 0;
    std::uint32_t block_size = 0;

    std::uint64_t total_bytes() const { return std::uint64_t{block_size} * total_blocks; }
    std::uint64_t free_bytes() const { return std::uint64_t{block_size} * free_blocks; }

    double getTotalBlocks() const { return static_cast<double>(total_blocks); }
    void setTotalBlocks(double v) { total_blocks = static_cast<std::uint64_t>(v); }
    double getFreeBlocks() const { return static_cast<double>(free_blocks); }
    void setFreeBlocks(double v) { free_blocks = static_cast<std::uint64_t>(v); }
    double getTotalBytes() const { return static_cast<double>(total_bytes()); }
    double getFreeBytes() const { return static_cast<double>(free_bytes()); }
    bool operator==(const disk_info&) const = default;
};

// GET_FIR: the receive correction of one port and attenuation.
struct calibration {
    std::array<std::uint32_t, 20> words{}; // signed 18-bit coefficients in bits 0-17
    float full_scale_dbm = 0;              // full-scale receive power

    // Coefficient i as the plug-in filters with it: the word shifted left by
    // 14 bits as a signed 32-bit value.
    std::int32_t coefficient(std::size_t i) const { return static_cast<std::int32_t>(words.at(i) << 14); }
};

// Data-channel messages (one per data callback).
struct progress {
    std::uint64_t first = 0; // not used by the plug-in
    std::uint64_t rx_position = 0, rx_total = 0;
    std::uint64_t tx_position = 0, tx_total = 0;
};

} // namespace StreamCask

Q_DECLARE_METATYPE(StreamCask::metadata)
Q_DECLARE_METATYPE(StreamCask::file)
Q_DECLARE_METATYPE(StreamCask::disk_info)
