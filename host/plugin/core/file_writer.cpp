/*
 * Turns the stored bytes of a download into output in a file or a caller's memory, either
 * unchanged or filtered into floats. Both kinds of sink end in put(), which cuts the output off at
 * the total, buffers it for a descriptor and shows it to the tap. The filtering sink first unpacks
 * 3-byte groups into a queue of samples, which run() filters and shortens, so input may be split
 * at any byte. Call finish() when the input ends early, then close(), since only close() reports a
 * failure of the last buffered write.
 */
#include "file_writer.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zellib/exception_format.hpp"

namespace StreamCask {

namespace {

// Buffer size, and also the size from which put() writes whole blocks straight from the caller's
// data.
constexpr std::size_t kBufferBytes = 1 << 20;

// Outputs 0...n-1 of the symmetric 39-tap filter over x[0...n+38]: the
// accumulation in wrapping 32-bit arithmetic (the two's-complement result of
// the device's signed 32-bit filter, without undefined overflow), rounded to
// a multiple of 2^18 and scaled by 2^e. Built for AVX2 as well where the
// loader can pick a variant at run time.
#if defined(__x86_64__) && defined(__linux__)
[[gnu::target_clones("avx2", "default")]]
#endif
void symmetricFir(const std::uint32_t* __restrict x, std::size_t n, const StreamCask::VoltsFilter& filter,
                  bool exactScale, float* __restrict out)
{
    std::uint32_t q[20];
    for (int k = 0; k < 20; ++k) q[k] = static_cast<std::uint32_t>(filter.q[static_cast<std::size_t>(k)]);
    // Multiplying by the normal float 2^e rounds exactly as ldexp does.
    const float scale = std::ldexp(1.0f, filter.e);
    // Each tap passes over one tile at a time, so the accumulators stay a 2 KiB stack array
    // however large n is; the last tile may be shorter.
    constexpr std::size_t kTile = 512;
    alignas(64) std::uint32_t acc[kTile];
    for (std::size_t j0 = 0; j0 < n; j0 += kTile) {
        const std::size_t t = std::min(kTile, n - j0);
        // The centre tap for output j0. With k up to 19, output 0 reads x[0] to x[38], centred on
        // x[19].
        const std::uint32_t* c = x + j0 + 19;
        for (std::size_t j = 0; j < t; ++j) acc[j] = q[0] * c[j];
        for (std::size_t k = 1; k < 20; ++k) {
            const std::uint32_t qk = q[k];
            const std::uint32_t* __restrict up = c + k;
            const std::uint32_t* __restrict down = c - k;
            for (std::size_t j = 0; j < t; ++j) acc[j] += qk * (up[j] + down[j]);
        }
        float* o = out + j0;
        // Outside the normal range 2^e may not be representable as a float, so the slower branch
        // lets ldexp scale each value. The rounding is the same in both: acc = 393216 (1.5 x 2^18)
        // plus 131072, shifted by 18, gives 2.
        if (exactScale) {
            for (std::size_t j = 0; j < t; ++j)
                o[j] = static_cast<float>(static_cast<std::int32_t>(acc[j] + 0x20000) >> 18) * scale;
        } else {
            for (std::size_t j = 0; j < t; ++j)
                o[j] = std::ldexp(static_cast<float>(static_cast<std::int32_t>(acc[j] + 0x20000) >> 18), filter.e);
        }
    }
}

} // namespace

// ---- FileWriter ------------------------------------------------------------------

FileWriter::FileWriter(const std::string& path, std::uint64_t total)
    : label_(path), buffer_(new char[kBufferBytes]), total_(total)
{
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        const int error = errno;
        throw ExceptionFormat("Cannot open file {}: {}", path, std::strerror(error));
    }
    struct stat st {};
    // A constructor that throws does not run its destructor, so the descriptor has to be closed
    // here before the throw.
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd_);
        throw ExceptionFormat("Cannot open file {}: {}", path, std::strerror(EISDIR));
    }
}

FileWriter::FileWriter(int fd, std::string label, std::uint64_t total)
    : fd_(fd), label_(std::move(label)), buffer_(new char[kBufferBytes]), total_(total)
{}

// fd_ stays -1 and no buffer is allocated, which makes close() and the destructor do nothing. Only
// the pointer is kept, so the memory must outlive the writing.
FileWriter::FileWriter(std::span<std::uint8_t> memory) : memory_(memory.data()), total_(memory.size()) {}

FileWriter::~FileWriter()
{
    if (fd_ < 0) return;
    // An exception leaving a destructor would end the program, so a failed last write is dropped
    // here.
    try {
        drain();
    } catch (...) {
    }
    ::close(fd_);
}

bool FileWriter::write(std::span<const std::uint8_t> bytes)
{
    put(bytes.data(), bytes.size());
    return complete();
}

bool FileWriter::finish() { return complete(); }

void FileWriter::drain()
{
    std::size_t done = 0;
    while (done < buffered_) {
        const ssize_t n = ::write(fd_, buffer_.get() + done, buffered_ - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno; it is reported as EIO instead of being retried
        // without end.
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            // Part of the buffer may already be in the file. Emptying it keeps a later drain(),
            // from close() or the destructor, from writing those bytes twice.
            buffered_ = 0;
            throw ExceptionFormat("Cannot write file {}: {}", label_, std::strerror(error));
        }
        done += static_cast<std::size_t>(n);
    }
    buffered_ = 0;
}

void FileWriter::close()
{
    if (fd_ < 0) return;
    try {
        drain();
    } catch (...) {
        ::close(std::exchange(fd_, -1));
        throw;
    }
    // The descriptor is marked closed before the result is known, so neither a second close() nor
    // the destructor closes that number again. An interrupted close counts as done.
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
        const int error = errno;
        throw ExceptionFormat("Cannot write file {}: {}", label_, std::strerror(error));
    }
}

void FileWriter::put(const void* data, std::size_t n)
{
    // Surplus input is cut off, not refused: with total 10 and written 8, a call with 4 bytes
    // takes 2.
    const std::uint64_t take = std::min<std::uint64_t>(total_ - written_, n);
    if (take == 0) return;
    if (memory_) {
        std::memcpy(memory_ + written_, data, static_cast<std::size_t>(take));
        written_ += take;
        if (tap_) tap_(std::span(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(take)));
        return;
    }
    if (fd_ < 0) throw ExceptionFormat("Cannot write file {}: it is closed", label_);
    const char* from = static_cast<const char*>(data);
    std::size_t left = static_cast<std::size_t>(take);
    while (left > 0) {
        // Allowed only with an empty buffer, otherwise these bytes would overtake the buffered
        // ones. Of 2.5 MiB, 2 MiB go out directly and 0.5 MiB is buffered.
        if (buffered_ == 0 && left >= kBufferBytes) {
            // Large pieces go out without the copy.
            const std::size_t whole = left / kBufferBytes * kBufferBytes;
            std::size_t done = 0;
            while (done < whole) {
                const ssize_t w = ::write(fd_, from + done, whole - done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    const int error = w < 0 ? errno : EIO;
                    throw ExceptionFormat("Cannot write file {}: {}", label_, std::strerror(error));
                }
                done += static_cast<std::size_t>(w);
            }
            from += whole;
            left -= whole;
            continue;
        }
        const std::size_t step = std::min(left, kBufferBytes - buffered_);
        std::memcpy(buffer_.get() + buffered_, from, step);
        buffered_ += step;
        from += step;
        left -= step;
        if (buffered_ == kBufferBytes) drain();
    }
    // Counted once all of the piece is written or buffered, so after a failure neither written()
    // nor the tap includes it. complete() can therefore be true while bytes still wait in the
    // buffer.
    written_ += take;
    if (tap_) tap_(std::span(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(take)));
}

// ---- Volts -----------------------------------------------------------------------

VoltsFilter voltsFilter(const calibration& cal)
{
    VoltsFilter f;
    const float r =
        static_cast<float>(std::sqrt(2.0) * std::pow(10.0, cal.full_scale_dbm / 20.0) * std::ldexp(1.0, -11));
    // Rounding the exponent up keeps s in about 0.5 to 1. For 0 dBm, r = 1.41421 / 2048, log2 is
    // -10.5, e is -10 and s is about 0.7071.
    f.e = static_cast<int>(std::ceil(std::log2(r)));
    const float t = std::ldexp(1.0f, f.e);
    const float s = r / t;
    // The doubled coefficient and the filter's shift by 18 together divide by 2^17, while s x 2^e
    // restores r. A word of 0x3FFFF is -1, so twice is -2 and, with s = 0.7071, q is -1.
    for (std::size_t k = 0; k < f.q.size(); ++k) {
        // The 18-bit coefficient sits in bits 0-17: up by 14, back by 13 gives twice it.
        const std::int32_t twice = static_cast<std::int32_t>(cal.words[k] << 14) >> 13;
        f.q[k] = static_cast<std::int32_t>(std::lround(static_cast<float>(twice) * s));
    }
    return f;
}

FileWriterFIR::FileWriterFIR(const std::string& path, std::uint64_t total, const VoltsFilter& filter)
    : FileWriter(path, total), filter_(filter), exactScale_(filter.e >= -126 && filter.e <= 127)
{}

FileWriterFIR::FileWriterFIR(int fd, std::string label, std::uint64_t total, const VoltsFilter& filter)
    : FileWriter(fd, std::move(label), total), filter_(filter), exactScale_(filter.e >= -126 && filter.e <= 127)
{}

FileWriterFIR::FileWriterFIR(std::span<std::uint8_t> memory, const VoltsFilter& filter)
    : FileWriter(memory), filter_(filter), exactScale_(filter.e >= -126 && filter.e <= 127)
{}

bool FileWriterFIR::write(std::span<const std::uint8_t> bytes)
{
    if (complete()) return true;
    std::size_t i = 0;
    pending_.reserve(pending_.size() + (partialCount_ + bytes.size()) / 3 * 2);
    // A 3-byte group split across writes.
    if (partialCount_ > 0) {
        while (partialCount_ < 3 && i < bytes.size()) {
            if (partialCount_ < 2)
                partial_[partialCount_] = bytes[i];
            else {
                // The third byte is not stored, as it completes the group. Shifting left and then
                // arithmetically right extends each 12-bit sign: bytes 01 F0 FF give v = 0xFFF001,
                // hence samples 1 and -1.
                const std::uint32_t v =
                    std::uint32_t{partial_[0]} | std::uint32_t{partial_[1]} << 8 | std::uint32_t{bytes[i]} << 16;
                pending_.push_back(static_cast<std::int32_t>(v << 20) >> 20);
                pending_.push_back(static_cast<std::int32_t>(v << 8) >> 20);
            }
            ++partialCount_;
            ++i;
        }
        // The input ran out inside the group, so there is no new sample to filter.
        if (partialCount_ < 3) return false;
        partialCount_ = 0;
    }
    const std::size_t groups = (bytes.size() - i) / 3;
    const std::size_t base = pending_.size();
    pending_.resize(base + 2 * groups);
    std::int32_t* x = pending_.data() + base;
    const std::uint8_t* b = bytes.data() + i;
    for (std::size_t g = 0; g < groups; ++g, b += 3) {
        const std::uint32_t v = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16;
        x[2 * g] = static_cast<std::int32_t>(v << 20) >> 20;
        x[2 * g + 1] = static_cast<std::int32_t>(v << 8) >> 20;
    }
    i += 3 * groups;
    // At most two bytes are left over, which is all partial_ can hold; the next write() continues
    // from them.
    for (; i < bytes.size(); ++i) partial_[partialCount_++] = bytes[i];
    return run();
}

bool FileWriterFIR::finish()
{
    if (complete()) return true;
    // Samples past the end of the file count as zeros; an incomplete group
    // at the very end is no sample.
    partialCount_ = 0;
    // Rounded up to whole floats; put() trims any excess. With 400 bytes missing, 100 outputs need
    // 139 pending samples, and zeros fill the queue up to that.
    const std::uint64_t outputs = (total() - written() + 3) / 4;
    const std::uint64_t need = outputs + kTaps;
    if (pending_.size() < need) pending_.resize(need, 0);
    return run();
}

bool FileWriterFIR::run()
{
    // Output j needs samples j to j + 38. Holding back 39 samples means that 139 pending ones give
    // 100 outputs, and nothing comes out until the 40th arrives.
    const std::size_t m = pending_.size();
    if (m <= static_cast<std::size_t>(kTaps)) return complete();
    const std::size_t n = m - kTaps;
    out_.resize(n);
    symmetricFir(reinterpret_cast<const std::uint32_t*>(pending_.data()), n, filter_, exactScale_, out_.data());
    // The 39 samples that stay are the start of the next run's window, so the output does not
    // depend on how the input was split.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    static_assert(std::endian::native == std::endian::little, "the output floats are written as they lie in memory");
    put(out_.data(), 4 * n);
    return complete();
}

} // namespace StreamCask
