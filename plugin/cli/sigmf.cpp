/*
 * Supplies what a SigMF export needs: the choice of sample type, the data conversion and the
 * metadata text. Packed 12-bit samples are widened by Unpack12Writer, while voltsTaps gives the
 * filter that turns ADC counts into volts. DataDigest hashes the written bytes through a tap, and
 * metadataJson copies a finished Description, so the digest must be complete before the JSON is
 * made.
 */
#include "sigmf.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace StreamCask::sigmf {

std::string_view name(Datatype d)
{
    switch (d) {
    case Datatype::rf32_le: return "rf32_le";
    case Datatype::ri16_le: return "ri16_le";
    case Datatype::ci16_le: return "ci16_le";
    }
    return "";
}

// A complex sample counts as one: ci16_le is two 2-byte parts, hence 4. A value outside the
// enumeration gives 0.
std::size_t sampleBytes(Datatype d)
{
    switch (d) {
    case Datatype::rf32_le: return 4;
    case Datatype::ri16_le: return 2;
    case Datatype::ci16_le: return 4;
    }
    return 0;
}

// Only REAL_12_RAW can be exported in volts; for the other formats a volts request gives no type,
// which callers must handle.
std::optional<Datatype> datatypeFor(FILE_FORMAT format, bool volts)
{
    switch (format) {
    case StreamCaskInterfaceEnums::REAL_12_RAW: return volts ? Datatype::rf32_le : Datatype::ri16_le;
    case StreamCaskInterfaceEnums::REAL_12:
    case StreamCaskInterfaceEnums::REAL_16:
        if (volts) return std::nullopt;
        return Datatype::ri16_le;
    case StreamCaskInterfaceEnums::CPLX_16:
        if (volts) return std::nullopt;
        return Datatype::ci16_le;
    }
    return std::nullopt;
}

// ---- Unpack12Writer --------------------------------------------------------------

Unpack12Writer::Unpack12Writer(const std::string& path, std::uint64_t total) : FileWriter(path, total) {}

// Expands every 3 bytes into two 16-bit samples. Input may be cut anywhere: up to two bytes of an
// unfinished triple wait in partial_ for the next call. Once the file is complete, further input
// is ignored.
bool Unpack12Writer::write(std::span<const std::uint8_t> bytes)
{
    if (complete()) return true;
    out_.clear();
    out_.reserve((partialCount_ + bytes.size()) / 3 * 4);
    auto pair = [this](std::uint32_t v) {
        // Bits 0-11 then 12-23, each sign-extended into 16 bits, low byte first.
        const auto a = static_cast<std::uint16_t>(static_cast<std::int32_t>(v << 20) >> 20);
        const auto b = static_cast<std::uint16_t>(static_cast<std::int32_t>(v << 8) >> 20);
        out_.push_back(static_cast<std::uint8_t>(a));
        out_.push_back(static_cast<std::uint8_t>(a >> 8));
        out_.push_back(static_cast<std::uint8_t>(b));
        out_.push_back(static_cast<std::uint8_t>(b >> 8));
    };
    std::size_t i = 0;
    // Finishes a triple left from the last call. With one byte held and one arriving, two are held
    // and nothing is decoded yet.
    while (partialCount_ > 0 && i < bytes.size()) {
        if (partialCount_ < 2) {
            partial_[partialCount_++] = bytes[i++];
            continue;
        }
        pair(std::uint32_t{partial_[0]} | std::uint32_t{partial_[1]} << 8 | std::uint32_t{bytes[i++]} << 16);
        partialCount_ = 0;
    }
    for (; i + 3 <= bytes.size(); i += 3)
        pair(std::uint32_t{bytes[i]} | std::uint32_t{bytes[i + 1]} << 8 | std::uint32_t{bytes[i + 2]} << 16);
    // If bytes remain here, partialCount_ is 0, so the one or two left over fit.
    for (; i < bytes.size(); ++i) partial_[partialCount_++] = bytes[i];
    put(out_.data(), out_.size());
    return complete();
}

// ---- DataDigest ------------------------------------------------------------------

FileWriter::Tap DataDigest::tap()
{
    // The tap captures this object by pointer, so the digest must outlive the writer that calls
    // it.
    return [this](std::span<const std::uint8_t> written) {
        hash_.addData(reinterpret_cast<const char*>(written.data()), static_cast<int>(written.size()));
        bytes_ += written.size();
    };
}

std::string DataDigest::hex() { return hash_.result().toHex().toStdString(); }

// ---- metadata --------------------------------------------------------------------

std::array<double, 39> voltsTaps(const calibration& cal)
{
    // Makes the mean square of the output equal milliwatts. At 0 dBm full scale, a sine with a
    // peak of 2048 counts becomes one with a peak of sqrt(2), whose mean square is 1.
    const double scale = std::sqrt(2.0) * std::pow(10.0, cal.full_scale_dbm / 20.0) * std::ldexp(1.0, -11);
    std::array<double, 39> taps{};
    for (std::size_t k = 0; k < 20; ++k) {
        const double c = std::ldexp(static_cast<double>(cal.coefficient(k)), -31);
        // Coefficient 0 is the centre tap at index 19 and coefficient 19 lands on both ends, 0 and
        // 38, giving a symmetric filter.
        taps[19 - k] = taps[19 + k] = c * scale;
    }
    return taps;
}

namespace {

// The calibration's single-precision value as the decimal it was written
// as (23.81, not 23.810001373291016).
double shortest(float f)
{
    char text[32];
    // Without a precision argument, to_chars writes the fewest digits that read back as the same
    // float. It adds no terminator, hence the string built from the range.
    const auto r = std::to_chars(text, text + sizeof text, f);
    return std::strtod(std::string(text, r.ptr).c_str(), nullptr);
}

} // namespace

QByteArray metadataJson(const Description& d)
{
    const QString ns = QString::fromLatin1(kExtension) + ':';
    QJsonObject global;
    // Passing data() alone works because name() returns views of whole string literals, which are
    // null-terminated.
    global["core:datatype"] = QString::fromLatin1(name(d.datatype).data());
    global["core:sample_rate"] = d.sampleRate;
    global["core:version"] = QString::fromLatin1(kVersion);
    global["core:num_channels"] = 1;
    global["core:offset"] = static_cast<double>(d.offset);
    global["core:sha512"] = QString::fromStdString(d.sha512);
    global["core:description"] = QString::fromStdString(d.description);
    global["core:recorder"] = QString::fromStdString(d.recorder);
    global["core:hw"] = QString::fromStdString(d.hardware);
    QJsonObject extension;
    extension["name"] = QString::fromLatin1(kExtension);
    extension["version"] = QString::fromLatin1(kExtensionVersion);
    extension["optional"] = true;
    global["core:extensions"] = QJsonArray{extension};

    global[ns + "file_id"] = static_cast<double>(d.fileId);
    global[ns + "stored_format"] = static_cast<int>(d.storedFormat);
    if (d.receive) {
        const Receive& r = *d.receive;
        global[ns + "receive_port"] = r.monitorIn ? "monitor" : "txrx";
        // Steps are half decibels: 25 steps give 12.5 dB.
        global[ns + "attenuation_db"] = r.attenSteps * 0.5;
        global[ns + "full_scale_dbm"] = shortest(r.fullScaleDbm);
        global[ns + "unit"] = d.datatype == Datatype::rf32_le ? "V" : "ADC count";
        if (r.taps) {
            QJsonArray taps;
            for (double t : *r.taps) taps.append(t);
            global[ns + "fir_taps"] = taps;
        }
    }

    QJsonObject capture;
    capture["core:sample_start"] = 0;
    capture["core:frequency"] = static_cast<double>(d.frequency);

    QJsonObject root;
    root["global"] = global;
    root["captures"] = QJsonArray{capture};
    root["annotations"] = QJsonArray{};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Accepts a base name or either file's name: "a.sigmf-meta" and "a" give the same pair. Any other
// extension stays, so "a.iq" becomes "a.iq.sigmf-data".
Paths pathsFor(const std::string& out)
{
    std::string base = out;
    for (const char* suffix : {".sigmf-data", ".sigmf-meta", ".sigmf"}) {
        const std::string s = suffix;
        if (base.size() > s.size() && base.compare(base.size() - s.size(), s.size(), s) == 0) {
            base.resize(base.size() - s.size());
            break;
        }
    }
    return Paths{base + ".sigmf-data", base + ".sigmf-meta"};
}

} // namespace StreamCask::sigmf
