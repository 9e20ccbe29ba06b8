/*
 * Describes and packs recordings as SigMF: converts packed 12-bit samples, hashes the written
 * bytes, builds the JSON metadata and lays out the tar archive. Unpack12Writer turns stored bytes
 * into 16-bit samples, and the tap of DataDigest counts and hashes the pieces it is given on a
 * thread of its own. A Description carries the digest, offsets, gaps and receive settings into
 * metadataJson() and gapsJson(), which share exportedGaps() so that their gap lists agree. For an
 * archive, the ArchiveWriter constructor writes the headers, the sample data then goes straight
 * into the file, and finish() adds the metadata after it.
 */
#include "sigmf.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "zellib/exception_format.hpp"

namespace StreamCask::sigmf {

// Each view covers a string literal and so ends in a null character; metadataJson() relies on that
// when it passes data() to Qt.
std::string_view name(Datatype d)
{
    switch (d) {
    case Datatype::rf32_le: return "rf32_le";
    case Datatype::ri16_le: return "ri16_le";
    case Datatype::ci16_le: return "ci16_le";
    }
    return "";
}

// A complex sample counts as one sample: ci16_le holds two 16-bit parts, hence 4 bytes.
std::size_t sampleBytes(Datatype d)
{
    switch (d) {
    case Datatype::rf32_le: return 4;
    case Datatype::ri16_le: return 2;
    case Datatype::ci16_le: return 4;
    }
    return 0;
}

// Only the raw 12-bit format can be exported in volts; asking for volts with another format gives
// no datatype, and the caller has to handle that.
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
Unpack12Writer::Unpack12Writer(int fd, std::string label, std::uint64_t total) : FileWriter(fd, std::move(label), total)
{}

Unpack12Writer::Unpack12Writer(std::span<std::uint8_t> memory) : FileWriter(memory) {}

// Turns each 3 bytes into 4 and returns whether the output is complete. Input may be cut anywhere:
// one or two bytes left over wait in partial_ for the next call. For example, FF 0F 80 is the
// group 0x800FFF, whose low half 0xFFF is -1 and whose high half 0x800 is -2048, written as FF FF
// 00 F8.
bool Unpack12Writer::write(std::span<const std::uint8_t> bytes)
{
    if (complete()) return true;
    // Bits 0-11 then 12-23 of each group, each sign-extended into 16 bits,
    // little-endian, unpacked a tile at a time (a loop the compiler
    // vectorises) and written from the tile.
    constexpr std::size_t kTileGroups = 8192;
    // Room for one tile of output, 32768 bytes from 24576 of input; later calls find the size
    // unchanged and allocate nothing.
    out_.resize(kTileGroups * 4);
    auto unpack = [](std::uint32_t v, std::uint8_t* o) {
        // The left shift, done unsigned, puts the sample's sign bit at bit 31, and the signed
        // right shift then copies it down. The second sample already sits at bits 12-23, so it
        // needs a shift of 8 instead of 20.
        const auto a = static_cast<std::uint16_t>(static_cast<std::int32_t>(v << 20) >> 20);
        const auto b = static_cast<std::uint16_t>(static_cast<std::int32_t>(v << 8) >> 20);
        o[0] = static_cast<std::uint8_t>(a);
        o[1] = static_cast<std::uint8_t>(a >> 8);
        o[2] = static_cast<std::uint8_t>(b);
        o[3] = static_cast<std::uint8_t>(b >> 8);
    };
    std::size_t i = 0;
    // First completes the group the last call left open. If the input ends before the third byte,
    // the loop stops with the bytes kept and nothing below has input left.
    while (partialCount_ > 0 && i < bytes.size()) {
        if (partialCount_ < 2) {
            partial_[partialCount_++] = bytes[i++];
            continue;
        }
        unpack(std::uint32_t{partial_[0]} | std::uint32_t{partial_[1]} << 8 | std::uint32_t{bytes[i++]} << 16,
               out_.data());
        put(out_.data(), 4);
        partialCount_ = 0;
    }
    while (i + 3 <= bytes.size() && !complete()) {
        // Whole groups only, at most one tile. With 8 bytes left this takes 2 groups and leaves 2
        // bytes for the end.
        const std::size_t groups = std::min(kTileGroups, (bytes.size() - i) / 3);
        const std::uint8_t* in = bytes.data() + i;
        std::uint8_t* o = out_.data();
        for (std::size_t g = 0; g < groups; ++g)
            unpack(std::uint32_t{in[3 * g]} | std::uint32_t{in[3 * g + 1]} << 8 | std::uint32_t{in[3 * g + 2]} << 16,
                   o + 4 * g);
        put(o, 4 * groups);
        i += 3 * groups;
    }
    // Must come before the loop that keeps the tail: when the output completes early, more than
    // two bytes may be left, and they are not wanted. Otherwise at most two remain here.
    if (complete()) return true;
    for (; i < bytes.size(); ++i) partial_[partialCount_++] = bytes[i];
    return complete();
}

// ---- DataDigest ------------------------------------------------------------------

struct DataDigest::Hasher {
    // 64 MiB of waiting data. The limit is tested before a piece is added, so the total can pass
    // it by up to one piece for a single writer.
    static constexpr std::size_t kQueueLimit = std::size_t{64} << 20;

    // Used by the thread alone while it runs; hex() touches it only after stop() has joined the
    // thread.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<std::uint8_t>> queue;  // an empty piece ends the thread
    std::vector<std::vector<std::uint8_t>> spare; // buffers for the tap to reuse
    // Bytes not hashed yet, including the piece the thread has taken off the queue and is working
    // on.
    std::size_t queued = 0;
    // Set by the thread under the mutex and read by hex() after the join, which makes an unlocked
    // read sound.
    bool failed = false;
    std::thread thread;

    Hasher()
    {
        // The context is freed here on failure because the destructor does not run for an object
        // whose constructor throws. The thread starts only once the context is ready.
        if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) {
            EVP_MD_CTX_free(ctx);
            throw ExceptionFormat("SHA-512 is not available");
        }
        thread = std::thread([this] { run(); });
    }
    ~Hasher()
    {
        // Joins first, since the thread uses the context until it has hashed everything queued.
        stop();
        EVP_MD_CTX_free(ctx);
    }

    // Hands a copy of the piece to the thread, and blocks while the backlog is at the limit, so a
    // slow hash holds back the writer instead of filling memory. The piece must not be empty,
    // because an empty one ends the thread.
    void push(std::span<const std::uint8_t> piece)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return queued < kQueueLimit; });
        std::vector<std::uint8_t> buffer;
        if (!spare.empty()) {
            buffer = std::move(spare.back());
            spare.pop_back();
        }
        // Copies because the bytes belong to the caller; a reused buffer keeps its capacity and
        // often needs no allocation.
        buffer.assign(piece.begin(), piece.end());
        queued += buffer.size();
        queue.push_back(std::move(buffer));
        changed.notify_all();
    }

    // The end marker joins the back of the queue, so the pieces pushed before it are hashed first.
    // It ignores the limit and cannot block on a full queue. A second call finds the thread joined
    // and does nothing, which lets both hex() and the destructor call it.
    void stop()
    {
        if (!thread.joinable()) return;
        {
            std::lock_guard lock(mutex);
            queue.emplace_back();
        }
        changed.notify_all();
        thread.join();
    }

    void run()
    {
        for (;;) {
            std::vector<std::uint8_t> piece;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !queue.empty(); });
                piece = std::move(queue.front());
                queue.pop_front();
            }
            if (piece.empty()) return;
            // Hashes without the lock, so that the writer can queue more pieces meanwhile.
            const bool ok = EVP_DigestUpdate(ctx, piece.data(), piece.size()) == 1;
            std::lock_guard lock(mutex);
            failed = failed || !ok;
            // Runs after a failed update too: the queue keeps draining, and a writer blocked in
            // push() is still released.
            queued -= piece.size();
            // Keeps at most eight buffers for reuse; further ones are freed with the piece.
            if (spare.size() < 8) spare.push_back(std::move(piece));
            changed.notify_all();
        }
    }
};

DataDigest::DataDigest(bool hash)
{
    // Without a hasher the tap still counts the bytes, and hex() returns an empty string.
    if (hash) hasher_ = std::make_unique<Hasher>();
}

DataDigest::~DataDigest() = default;

FileWriter::Tap DataDigest::tap()
{
    // The lambda holds a pointer to this digest, which must therefore outlive whatever calls the
    // tap. Empty pieces are held back because the hasher would take one as its end marker.
    return [this](std::span<const std::uint8_t> written) {
        if (hasher_ && !written.empty()) hasher_->push(written);
        bytes_ += written.size();
    };
}

// Waits for the queued pieces, then finalises the hash, so it belongs after the last write and
// works for one call only. The result is 128 lowercase digits for the 64 bytes of SHA-512.
std::string DataDigest::hex()
{
    if (!hasher_) return {};
    hasher_->stop();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (hasher_->failed || EVP_DigestFinal_ex(hasher_->ctx, digest, &n) != 1) throw ExceptionFormat("SHA-512 failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < n; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 15]);
    }
    return text;
}

// ---- metadata --------------------------------------------------------------------

std::array<double, 39> voltsTaps(const calibration& cal)
{
    // Maps ADC counts to the square root of milliwatts. A sine with a peak of 2048 counts becomes
    // 1 after the factor 2^-11, then sqrt(2) * 10^(dBm / 20), whose mean square is 10^(dBm / 10)
    // mW. At a full scale of 0 dBm that is a peak of 1.414 and a power of 1 mW, for taps of unity
    // gain.
    const double scale = std::sqrt(2.0) * std::pow(10.0, cal.full_scale_dbm / 20.0) * std::ldexp(1.0, -11);
    std::array<double, 39> taps{};
    for (std::size_t k = 0; k < 20; ++k) {
        // The coefficients are fixed-point with 31 fraction bits and describe half of a symmetric
        // filter. Coefficient 0 is the centre, tap 19, and coefficient 19 fills both ends, taps 0
        // and 38.
        const double c = std::ldexp(static_cast<double>(cal.coefficient(k)), -31);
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
    // Without a precision, to_chars writes the fewest digits that read back as the same float; 32
    // characters hold any of them.
    const auto r = std::to_chars(text, text + sizeof text, f);
    return std::strtod(std::string(text, r.ptr).c_str(), nullptr);
}

} // namespace

std::uint64_t filterEdge(const Description& d)
{
    // The other datatypes export stored samples unfiltered, so they have no edge.
    if (d.datatype != Datatype::rf32_le) return 0;
    // Output j reads stored samples offset + j ... offset + j + 38.
    const std::uint64_t reach = d.offset + d.samples + 2 * kFilterDelay;
    // reach is the end, exclusive, of the stored samples read. An export of all 1000 samples of a
    // recording reaches 1038, so its last 38 are marked; an export of only the last 10 reaches as
    // far, and the minimum limits the mark to those 10.
    return reach > d.fileSamples ? std::min(d.samples, reach - d.fileSamples) : 0;
}

// Translates gaps from stored positions to positions in the export. In volts each gap grows at its
// front, since a filtered sample is touched by a gap anywhere in the 39 it reads. With an offset
// of 100, a gap of 10 at stored sample 200 becomes export samples 62 to 109, 48 in all. The gaps
// must come in ascending order, because merging looks only at the last one added.
std::vector<sample_gap> exportedGaps(const Description& d)
{
    std::vector<sample_gap> out;
    if (!d.gaps || !d.gaps->known) return out;
    const std::uint64_t reach = d.datatype == Datatype::rf32_le ? 2 * kFilterDelay : 0;
    for (const sample_gap& g : d.gaps->gaps) {
        // Export sample j covers stored samples offset + j ... offset + j + reach.
        const std::uint64_t end = g.first + g.count; // stored, exclusive
        // Skips gaps that end before the export begins, which also keeps the unsigned subtraction
        // of the offset below from wrapping.
        if (end <= d.offset) continue;
        // A gap already under way at the export's first sample starts at 0; the comparison guards
        // against wrapping here as well.
        const std::uint64_t from = g.first > d.offset + reach ? g.first - d.offset - reach : 0;
        const std::uint64_t to = std::min(end - d.offset, d.samples);
        // True for a gap that begins past the export's last sample.
        if (from >= to) continue;
        // Widened gaps can touch or overlap and are joined so that no sample is counted twice. In
        // the example above, a second gap of 10 at 220 becomes 82 to 129, and the two make one gap
        // of 68 samples from 62.
        if (!out.empty() && from <= out.back().first + out.back().count)
            out.back().count = std::max(out.back().count, to - out.back().first);
        else
            out.push_back({from, to - from});
    }
    return out;
}

namespace {

std::uint64_t totalOf(const std::vector<sample_gap>& gaps)
{
    std::uint64_t n = 0;
    for (const auto& g : gaps) n += g.count;
    return n;
}

} // namespace

QByteArray gapsJson(const Description& d)
{
    QJsonObject root;
    // JSON numbers are doubles here, exact for whole numbers up to 2^53.
    root["file_id"] = static_cast<double>(d.fileId);
    root["name"] = QString::fromStdString(d.description);
    root["first_sample"] = static_cast<double>(d.offset);
    root["samples"] = static_cast<double>(d.samples);
    const bool known = d.gaps && d.gaps->known;
    root["known"] = known;
    // When the gaps are not known, the list and both totals are left out, which a reader can tell
    // from an empty list of a recording without loss.
    if (known) {
        const std::vector<sample_gap> gaps = exportedGaps(d);
        QJsonArray list;
        for (const auto& g : gaps)
            list.append(QJsonObject{{"sample_start", static_cast<double>(g.first)},
                                    {"sample_count", static_cast<double>(g.count)}});
        root["gaps"] = list;
        root["lost_samples"] = static_cast<double>(totalOf(gaps));
        // Counts stored samples of the whole recording, while lost_samples counts samples of the
        // export. In volts the latter can be the larger: one gap of 10 may spoil 48 filtered
        // samples.
        root["recording_lost_samples"] = static_cast<double>(d.gaps->total);
    }
    // Independent of known: a recording can be marked as cut short even where its gaps cannot be
    // told.
    if (d.gaps && d.gaps->incomplete) {
        root["incomplete"] = QString::fromStdString(Interface::incompleteText(*d.gaps));
        root["recorded_samples"] = static_cast<double>(d.gaps->recorded);
    }
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

QByteArray metadataJson(const Description& d)
{
    const QString ns = QString::fromLatin1(kExtension) + ':';
    QJsonObject global;
    global["core:datatype"] = QString::fromLatin1(name(d.datatype).data());
    global["core:sample_rate"] = d.sampleRate;
    global["core:version"] = QString::fromLatin1(kVersion);
    global["core:num_channels"] = 1;
    global["core:offset"] = static_cast<double>(d.offset);
    if (!d.sha512.empty()) global["core:sha512"] = QString::fromStdString(d.sha512); // optional: --no-hash
    global["core:description"] = QString::fromStdString(d.description);
    global["core:recorder"] = QString::fromStdString(d.recorder);
    global["core:hw"] = QString::fromStdString(d.hardware);
    QJsonObject extension;
    extension["name"] = QString::fromLatin1(kExtension);
    extension["version"] = QString::fromLatin1(kExtensionVersion);
    // Lets readers that do not know the extension still open the recording.
    extension["optional"] = true;
    global["core:extensions"] = QJsonArray{extension};

    global[ns + "file_id"] = static_cast<double>(d.fileId);
    global[ns + "stored_format"] = static_cast<int>(d.storedFormat);
    if (d.receive) {
        const Receive& r = *d.receive;
        global[ns + "receive_port"] = r.monitorIn ? "monitor" : "txrx";
        // The setting is in half-decibel steps, so 5 steps are 2.5 dB.
        global[ns + "attenuation_db"] = r.attenSteps * 0.5;
        global[ns + "full_scale_dbm"] = shortest(r.fullScaleDbm);
        const bool volts = d.datatype == Datatype::rf32_le;
        global[ns + "unit"] = volts ? "sqrt(mW)" : "ADC count";
        global[ns + "unit_description"] =
            volts ? "square root of milliwatts at the receive connector: the mean square of a stretch of samples "
                    "is its power in mW; multiply by tessiv:volts_per_unit for volts into 50 ohm"
                  : "12-bit ADC counts, -2048 to 2047; tessiv:fir_taps turns them into sqrt(mW) at the receive "
                    "connector";
        global[ns + "volts_per_unit"] = kVoltsPerUnit;
        global[ns + "band_start_hz"] = kBandStartHz;
        global[ns + "band_sense"] = "upright";
        global[ns + "band_description"] =
            "real samples: baseband frequency f (0 to core:sample_rate / 2) is RF tessiv:band_start_hz + f, RF "
            "rising with f; core:frequency is the centre of that band";
        if (volts) {
            global[ns + "fir_delay_samples"] = kFilterDelay;
            global[ns + "fir_description"] =
                "sample j is the 39-tap correction filter centred on stored sample core:offset + j + 19";
        }
        // Written for counts as well when present, so that a reader can apply the correction
        // later.
        if (r.taps) {
            QJsonArray taps;
            for (double t : *r.taps) taps.append(t);
            global[ns + "fir_taps"] = taps;
        }
    }
    // The samples of this export the recording lost (its gap annotations),
    // and the whole recording's.
    if (d.gaps && d.gaps->known) {
        global[ns + "lost_samples"] = static_cast<double>(totalOf(exportedGaps(d)));
        global[ns + "recording_lost_samples"] = static_cast<double>(d.gaps->total);
    }
    // A recording cut before its end: samples from `recorded_samples` on
    // were never recorded.
    if (d.gaps && d.gaps->incomplete) {
        global[ns + "incomplete"] = QString::fromStdString(Interface::incompleteText(*d.gaps));
        global[ns + "recorded_samples"] = static_cast<double>(d.gaps->recorded);
    }

    QJsonObject capture;
    capture["core:sample_start"] = 0;
    capture["core:frequency"] = static_cast<double>(d.frequency);

    QJsonObject root;
    root["global"] = global;
    root["captures"] = QJsonArray{capture};
    QJsonArray annotations;
    if (const std::uint64_t n = filterEdge(d); n > 0) {
        QJsonObject edge;
        // The edge is the last n samples of the export, since only the end of the filter's reach
        // can pass the end of the recording.
        edge["core:sample_start"] = static_cast<double>(d.samples - n);
        edge["core:sample_count"] = static_cast<double>(n);
        edge["core:label"] = "filter edge";
        edge["core:comment"] = "the correction filter reached past the recording's last sample here (zeros stand in "
                               "for what is missing): drop or mark these samples";
        edge[ns + "filter_edge"] = true;
        annotations.append(edge);
    }
    // Samples the recording lost (the FPGA wrote over them before they
    // reached the disk): each gap an annotation, in order with the edge.
    if (d.gaps && d.gaps->known) {
        const std::vector<sample_gap> gaps = exportedGaps(d);
        for (const auto& g : gaps) {
            QJsonObject gap;
            gap["core:sample_start"] = static_cast<double>(g.first);
            gap["core:sample_count"] = static_cast<double>(g.count);
            gap["core:label"] = "gap";
            gap["core:comment"] = "samples the recording lost: these hold later samples";
            annotations.append(gap);
        }
        // SigMF wants annotations in order of their first sample, but the edge was appended before
        // the gaps. The sort is stable, so an edge and a gap with the same start keep that order.
        // Without gaps there is at most one annotation and nothing to sort.
        std::vector<QJsonValue> sorted(annotations.begin(), annotations.end());
        std::stable_sort(sorted.begin(), sorted.end(), [](const QJsonValue& a, const QJsonValue& b) {
            return a.toObject()["core:sample_start"].toDouble() < b.toObject()["core:sample_start"].toDouble();
        });
        annotations = QJsonArray();
        for (const auto& v : sorted) annotations.append(v);
    }
    root["annotations"] = annotations;
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Accepts the base name or any of the three file names: rec, rec.sigmf and rec.sigmf-meta all give
// rec.sigmf-data and rec.sigmf-meta. Another ending is kept, so rec.wav gives rec.wav.sigmf-data.
Paths pathsFor(const std::string& out)
{
    std::string base = out;
    for (const char* suffix : {".sigmf-data", ".sigmf-meta", ".sigmf"}) {
        const std::string s = suffix;
        // Strictly longer, so that a name made of the suffix alone is not cut down to nothing.
        if (base.size() > s.size() && base.compare(base.size() - s.size(), s.size(), s) == 0) {
            base.resize(base.size() - s.size());
            break;
        }
    }
    return Paths{base + ".sigmf-data", base + ".sigmf-meta"};
}

ArchivePaths archivePathsFor(const std::string& out)
{
    // Goes through pathsFor() so that both strip the same suffixes. For /tmp/rec.sigmf the archive
    // is /tmp/rec.sigmf and the name inside it is rec, without the directory.
    const Paths p = pathsFor(out);
    const std::string base = p.data.substr(0, p.data.size() - std::string(".sigmf-data").size());
    const std::size_t slash = base.rfind('/');
    return ArchivePaths{base + ".sigmf", slash == std::string::npos ? base : base.substr(slash + 1)};
}

// ---- ArchiveWriter ---------------------------------------------------------------

struct ArchiveWriter::Impl {
    int fd = -1;
    std::string label;
    // Names both the directory in the archive and the files in it.
    std::string member;
    std::uint64_t dataBytes = 0;
    // Bytes libarchive hands over that are already in the file: the data,
    // written by the sink, which libarchive counts as not written and fills
    // with zeros when the member ends.
    std::uint64_t skip = 0;
    struct archive* a = nullptr;

    // The write callback of libarchive. It reports the full n even when bytes were skipped,
    // because libarchive must believe that they were written.
    static la_ssize_t out(struct archive* a, void* self, const void* buffer, size_t n)
    {
        auto* impl = static_cast<Impl*>(self);
        const auto* from = static_cast<const char*>(buffer);
        std::size_t left = n;
        // With 1000 bytes to skip and a call of 1024, the first 1000 are dropped and the remaining
        // 24, the padding to the next tar block of 512, are written.
        const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(impl->skip, left));
        impl->skip -= skipped;
        from += skipped;
        left -= skipped;
        while (left > 0) {
            const ssize_t w = ::write(impl->fd, from, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // A write that returns 0 sets no errno, so it is reported as an I/O error instead
                // of being retried forever.
                const int error = w < 0 ? errno : EIO;
                archive_set_error(a, error, "%s", std::strerror(error));
                return -1;
            }
            from += w;
            left -= static_cast<std::size_t>(w);
        }
        return static_cast<la_ssize_t>(n);
    }

    [[noreturn]] void fail() const
    {
        const char* why = archive_error_string(a);
        throw ExceptionFormat("Cannot write file {}: {}", label, why ? why : "the archive could not be written");
    }

    void header(const std::string& path, unsigned type, unsigned mode, std::uint64_t size)
    {
        struct archive_entry* e = archive_entry_new();
        if (!e) throw ExceptionFormat("Cannot write file {}: {}", label, std::strerror(ENOMEM));
        archive_entry_set_pathname_utf8(e, path.c_str());
        archive_entry_set_filetype(e, type);
        archive_entry_set_perm(e, mode);
        archive_entry_set_size(e, static_cast<la_int64_t>(size));
        archive_entry_set_mtime(e, std::time(nullptr), 0);
        // The entry is freed before the result is checked, because fail() throws. A mere warning
        // from libarchive also counts as failure.
        const int rc = archive_write_header(a, e);
        archive_entry_free(e);
        if (rc != ARCHIVE_OK) fail();
    }
};

ArchiveWriter::ArchiveWriter(int fd, std::string label, const std::string& member, std::uint64_t dataBytes)
    : impl_(std::make_unique<Impl>())
{
    Impl& m = *impl_;
    m.label = std::move(label);
    m.member = member;
    m.dataBytes = dataBytes;
    // The duplicate can be closed here without closing the caller's descriptor, yet shares its
    // file position: data written in sequence through the caller's descriptor lands right after
    // the header and moves the position for what follows.
    m.fd = ::dup(fd);
    if (m.fd < 0) {
        // Saved at once, since building the message could change errno.
        const int error = errno;
        throw ExceptionFormat("Cannot write file {}: {}", m.label, std::strerror(error));
    }
    m.a = archive_write_new();
    if (!m.a) throw ExceptionFormat("Cannot write file {}: {}", m.label, std::strerror(ENOMEM));
    // POSIX tar; an extended header only where ustar has no room (members
    // of 8 GiB and more, long or non-ASCII names). Unbuffered, so that each
    // header is in the file before the data that follows it, and no padding
    // of the last block beyond the tar's own end.
    if (archive_write_set_format_pax_restricted(m.a) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(m.a, 0) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(m.a, 1) != ARCHIVE_OK ||
        archive_write_open2(m.a, &m, nullptr, &Impl::out, nullptr, nullptr) != ARCHIVE_OK)
        m.fail();
    m.header(member + "/", AE_IFDIR, 0755, 0);
    // A tar header states the size ahead of the data, so dataBytes must be exact. From here until
    // finish(), the caller writes that many bytes to the file itself.
    m.header(member + "/" + member + ".sigmf-data", AE_IFREG, 0644, dataBytes);
}

ArchiveWriter::~ArchiveWriter()
{
    // Freed before the descriptor is closed, since it may still write through it. After finish()
    // both are already released and nothing happens here.
    if (impl_->a) archive_write_free(impl_->a); // closes quietly
    if (impl_->fd >= 0) ::close(impl_->fd);
}

// Call once, after the sample data is in the file. The metadata comes last in the archive, so it
// can hold a hash that is known only after the data was written.
void ArchiveWriter::finish(const QByteArray& meta)
{
    Impl& m = *impl_;
    // libarchive was given none of the data and now supplies dataBytes zeros plus padding; out()
    // drops the zeros and writes just the padding.
    m.skip = m.dataBytes;
    if (archive_write_finish_entry(m.a) != ARCHIVE_OK) m.fail();
    // Anything left to skip would swallow the start of the metadata header.
    if (m.skip != 0) throw ExceptionFormat("Cannot write file {}: the data member did not end", m.label);
    m.header(m.member + "/" + m.member + ".sigmf-meta", AE_IFREG, 0644, static_cast<std::uint64_t>(meta.size()));
    if (archive_write_data(m.a, meta.constData(), static_cast<std::size_t>(meta.size())) != meta.size()) m.fail();
    if (archive_write_close(m.a) != ARCHIVE_OK) m.fail();
    // Cleared so that the destructor does not free it again.
    archive_write_free(std::exchange(m.a, nullptr));
    // Some file systems report a failed write only on close, so the result is checked. The
    // descriptor is given up first, which keeps the destructor from closing it a second time.
    if (::close(std::exchange(m.fd, -1)) != 0 && errno != EINTR) {
        const int error = errno;
        throw ExceptionFormat("Cannot write file {}: {}", m.label, std::strerror(error));
    }
}

} // namespace StreamCask::sigmf
