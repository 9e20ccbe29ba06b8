#pragma once
// The whole device program on a fresh emulated instrument, driven as a host
// drives it: commands on the launcher's socket, the data channel on TCP.
// Used by the recording, playback and host I/O tests (storage_device_*).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulator/rx_source.hpp"
#include "testkit/device.hpp"

namespace storage_device {

using namespace std::chrono_literals;
using namespace tessiv::testkit;
using knobs = std::vector<std::pair<std::string, std::string>>;

template <typename T> void append(bytes& b, T v)
{
    std::uint8_t raw[sizeof v];
    std::memcpy(raw, &v, sizeof v);
    b.insert(b.end(), raw, raw + sizeof v);
}
template <typename T> T at(const bytes& b, std::size_t offset)
{
    T v{};
    if (offset + sizeof v <= b.size())
        std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

struct meta24 {
    std::uint64_t nsamples = 0, freq = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t format = 0;
    std::uint8_t atten = 0, monitor_in = 0;
};

// The 24 metadata bytes in the order the commands carry them.
inline bytes meta_bytes(const meta24& m)
{
    bytes b;
    append(b, m.nsamples);
    append(b, m.freq);
    append(b, m.sample_rate);
    append(b, m.format);
    append(b, m.atten);
    append(b, m.monitor_in);
    return b;
}

inline meta24 parse_meta(const bytes& b)
{
    meta24 m;
    m.nsamples = at<std::uint64_t>(b, 0);
    m.freq = at<std::uint64_t>(b, 8);
    m.sample_rate = at<std::uint32_t>(b, 16);
    m.format = at<std::uint16_t>(b, 20);
    m.atten = at<std::uint8_t>(b, 22);
    m.monitor_in = at<std::uint8_t>(b, 23);
    return m;
}

// A status report (0xC1) as the host decodes it.
struct status_report {
    std::uint64_t rx_done = 0, rx_total = 0, tx_done = 0, tx_total = 0;
};

inline status_report parse_status(const DataMessage& m)
{
    return {at<std::uint64_t>(m.payload, 8), at<std::uint64_t>(m.payload, 16), at<std::uint64_t>(m.payload, 24),
            at<std::uint64_t>(m.payload, 32)};
}

// 12-bit packed samples (two in three bytes) as signed values.
inline std::vector<std::int16_t> unpack12(const std::uint8_t* p, std::size_t bytes)
{
    std::vector<std::int16_t> out;
    out.reserve(bytes / 3 * 2 + 1);
    emu::unpack12(p, bytes, out);
    // Two bytes left over still hold a whole first sample.
    if (bytes % 3 == 2) {
        const std::size_t i = bytes - 2;
        const std::uint8_t tail[3] = {p[i], p[i + 1], 0};
        std::vector<std::int16_t> last;
        emu::unpack12(tail, sizeof tail, last);
        out.push_back(last.front());
    }
    return out;
}

// Bytes that differ from block to block and within each block.
inline bytes pattern(std::size_t n, std::uint32_t seed)
{
    bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

class StorageDevice : public testing::Test {
protected:
    // The instrument's knobs; called before the program starts.
    virtual knobs conf() { return {}; }

    void SetUp() override
    {
        Options o;
        o.program = TESSIV30APP;
        o.transaction_id = "-7";
        o.conf = conf();
        dev_.emplace(o);
        ASSERT_TRUE(dev_->start()) << dev_->output();
        auto d = cmd(0x32);
        ASSERT_EQ(d.code, 0x32);
        B = at<std::uint32_t>(d.payload, 16);
        ASSERT_GT(B, 0u);
        data_ = dev_->connect_data();
        ASSERT_TRUE(data_.is_open());
    }

    Device& dev() { return *dev_; }

    Frame cmd(std::uint8_t code, const bytes& payload = {}, milliseconds timeout = 10000ms)
    {
        auto r = dev_->command(code, payload, timeout);
        EXPECT_TRUE(r) << "no reply to " << int(code);
        if (!r)
            return Frame{0, 0, {}, false};
        EXPECT_EQ(r->tag, dev_->last_tag());
        return *r;
    }

    static bytes id_bytes(std::uint64_t id)
    {
        bytes p;
        append(p, id);
        return p;
    }

    std::uint64_t create(std::uint64_t blocks, const meta24& m, const std::string& name = "f")
    {
        bytes p;
        append(p, blocks);
        auto mb = meta_bytes(m);
        p.insert(p.end(), mb.begin(), mb.end());
        p.insert(p.end(), name.begin(), name.end());
        auto r = cmd(0x29, p);
        EXPECT_EQ(r.code, 0x29);
        return at<std::uint64_t>(r.payload, 0);
    }

    std::uint64_t free_blocks() { return at<std::uint64_t>(cmd(0x32).payload, 8); }

    meta24 metadata(std::uint64_t id)
    {
        auto r = cmd(0x33, id_bytes(id));
        EXPECT_EQ(r.code, 0x33);
        return parse_meta(r.payload);
    }

    // FILE_WRITE of whole blocks from `first`; the reply is only acceptance.
    std::uint8_t write(std::uint64_t id, std::uint64_t first, const bytes& data)
    {
        bytes p;
        append(p, id);
        append(p, first);
        p.insert(p.end(), data.begin(), data.end());
        return cmd(0x35, p).code;
    }

    // FILE_READ; the reply code in `code`.
    bytes read(std::uint64_t id, std::uint64_t first, std::uint32_t count, std::uint8_t* code = nullptr)
    {
        bytes p;
        append(p, id);
        append(p, first);
        append(p, count);
        auto r = cmd(0x34, p);
        if (code)
            *code = r.code;
        return r.payload;
    }

    // Writes `data` in requests of at most `per_request` blocks and waits
    // until FILE_READ sees every block of it.
    void upload(std::uint64_t id, std::uint64_t first, const bytes& data, std::size_t per_request = 2048)
    {
        ASSERT_EQ(data.size() % B, 0u);
        const std::size_t blocks = data.size() / B;
        for (std::size_t at_block = 0; at_block < blocks; at_block += per_request) {
            std::size_t n = std::min(per_request, blocks - at_block);
            bytes piece(data.begin() + at_block * B, data.begin() + (at_block + n) * B);
            ASSERT_EQ(write(id, first + at_block, piece), 0x35);
        }
        const std::uint32_t per_read = 65535 / B;
        for (std::size_t at_block = 0; at_block < blocks; at_block += per_read) {
            std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(per_read, blocks - at_block));
            bytes want(data.begin() + at_block * B, data.begin() + (at_block + n) * B);
            auto deadline = std::chrono::steady_clock::now() + 20s;
            bytes got;
            while ((got = read(id, first + at_block, n)) != want && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            ASSERT_EQ(got, want) << "blocks from " << first + at_block << " never landed";
        }
    }

    // The next data message of one of `types`; others are kept in `skipped`.
    std::optional<DataMessage> next(std::initializer_list<std::uint8_t> types, milliseconds timeout = 20000ms)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = data_.read_data(200ms);
            if (!m)
                continue;
            if (std::find(types.begin(), types.end(), m->type) != types.end())
                return m;
            skipped.push_back(std::move(*m));
        }
        return std::nullopt;
    }

    // No message of these types within `time` (others are skipped).
    bool none_of(std::initializer_list<std::uint8_t> types, milliseconds time) { return !next(types, time); }

    // FILE_READ_ASYNC of `count` blocks: every message up to the last (0x11)
    // or the cancel notice (0x12).
    std::vector<DataMessage> stream(std::uint64_t id, std::uint64_t first, std::uint32_t count)
    {
        bytes p;
        append(p, id);
        append(p, first);
        append(p, count);
        EXPECT_EQ(cmd(0x37, p).code, 0x37);
        std::vector<DataMessage> got;
        while (auto m = next({0x10, 0x11, 0x12})) {
            got.push_back(std::move(*m));
            if (got.back().type != 0x10)
                break;
        }
        return got;
    }

    // The file's bytes as a streamed download delivers them: the chunks in
    // order, cut to the requested length.
    bytes download(std::uint64_t id, std::uint64_t first, std::uint32_t count)
    {
        bytes all;
        auto got = stream(id, first, count);
        EXPECT_FALSE(got.empty());
        EXPECT_TRUE(!got.empty() && got.back().type == 0x11);
        for (auto& m : got) {
            EXPECT_EQ(m.payload.size(), 0x40000u);
            EXPECT_TRUE(m.trailer_ok);
            all.insert(all.end(), m.payload.begin(), m.payload.end());
        }
        EXPECT_GE(all.size(), std::size_t(count) * B);
        all.resize(std::min(all.size(), std::size_t(count) * B));
        return all;
    }

    std::vector<std::string> errors() { return read_errors(*dev_); }

    // A file in the instrument's state directory.
    bytes state_file(const std::string& name)
    {
        std::ifstream in(dev_->root() / name, std::ios::binary);
        return bytes(std::istreambuf_iterator<char>(in), {});
    }

    std::optional<Device> dev_;
    Stream data_;
    std::vector<DataMessage> skipped;
    std::uint32_t B = 0;
};

} // namespace storage_device
