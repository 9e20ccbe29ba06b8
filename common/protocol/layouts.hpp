#pragma once
// The fields of each request and reply payload, in wire order: what a PC
// program encodes and the device program or launcher decodes, and back.
// Every layout has encode(byte_writer&) and decode(byte_reader&); a decode
// of a short payload leaves the reader failed (ok() false) and zeros in the
// fields it could not read. kSize is the fixed part of a layout's payload.
//
// Commands whose request or reply is empty, a single byte flag or a text
// are listed in commands.hpp and README's command table; the texts here
// (names) go with their NUL.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol/bytes.hpp"

namespace protocol {

// ---- front end and streaming ---------------------------------------------------

// rx_setup: the receive port (1 monitor input, 0 the Tx/Rx port) and the
// receive attenuator index; get_fir's request too.
struct receive_setting {
    static constexpr std::size_t kSize = 2;
    std::uint8_t monitor_in = 0;
    std::uint8_t atten = 0;

    void encode(byte_writer& w) const { w.u8(monitor_in).u8(atten); }
    static receive_setting decode(byte_reader& r)
    {
        receive_setting s;
        s.monitor_in = r.u8();
        s.atten = r.u8();
        return s;
    }
    bool operator==(const receive_setting&) const = default;
};

// tx_setup: transmit power in hundredths of a dBm and gain in hundredths of
// a dB.
struct tx_setup_request {
    static constexpr std::size_t kSize = 8;
    std::int32_t centi_dbm = 0;
    std::int32_t centi_gain = 0;

    void encode(byte_writer& w) const { w.i32(centi_dbm).i32(centi_gain); }
    static tx_setup_request decode(byte_reader& r)
    {
        tx_setup_request q;
        q.centi_dbm = r.i32();
        q.centi_gain = r.i32();
        return q;
    }
    bool operator==(const tx_setup_request&) const = default;
};

// A request naming one file: rx_start, file_delete, file_info, file_fir.
struct file_request {
    static constexpr std::size_t kSize = 8;
    std::uint64_t id = 0;

    void encode(byte_writer& w) const { w.u64(id); }
    static file_request decode(byte_reader& r) { return {r.u64()}; }
    bool operator==(const file_request&) const = default;
};

// tx_start: play `count` blocks of a file from block `start`;
// file_truncate: cut `count` blocks from block `start`.
struct file_range_request {
    static constexpr std::size_t kSize = 24;
    std::uint64_t id = 0;
    std::uint64_t start = 0;
    std::uint64_t count = 0;

    void encode(byte_writer& w) const { w.u64(id).u64(start).u64(count); }
    static file_range_request decode(byte_reader& r)
    {
        file_range_request q;
        q.id = r.u64();
        q.start = r.u64();
        q.count = r.u64();
        return q;
    }
    bool operator==(const file_range_request&) const = default;
};

// A period in units of 100 ms, 0 off: env_message_period,
// sample_message_period and the period query's reply; set_clock's seconds
// since 1970 and time's reply; serial_number's reply.
struct word_payload {
    static constexpr std::size_t kSize = 4;
    std::uint32_t value = 0;

    void encode(byte_writer& w) const { w.u32(value); }
    static word_payload decode(byte_reader& r) { return {r.u32()}; }
    bool operator==(const word_payload&) const = default;
};

// ---- storage -------------------------------------------------------------------

// A file's metadata as the file system keeps it and the wire carries it.
struct file_metadata {
    static constexpr std::size_t kSize = 24;
    std::uint64_t nsamples = 0;
    std::uint64_t freq = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t format = 0;
    std::uint8_t atten = 0;
    std::uint8_t monitor_in = 0;

    void encode(byte_writer& w) const
    {
        w.u64(nsamples).u64(freq).u32(sample_rate).u16(format).u8(atten).u8(monitor_in);
    }
    static file_metadata decode(byte_reader& r)
    {
        file_metadata m;
        m.nsamples = r.u64();
        m.freq = r.u64();
        m.sample_rate = r.u32();
        m.format = r.u16();
        m.atten = r.u8();
        m.monitor_in = r.u8();
        return m;
    }
    bool operator==(const file_metadata&) const = default;
};

// file_list: the ids from index `from` on; the reply holds the number of
// files, the number of ids it carries (at most kMaxIds) and the ids.
struct file_list_request {
    static constexpr std::size_t kSize = 4;
    std::uint32_t from = 0;

    void encode(byte_writer& w) const { w.u32(from); }
    static file_list_request decode(byte_reader& r) { return {r.u32()}; }
    bool operator==(const file_list_request&) const = default;
};
struct file_list_reply_header {
    static constexpr std::size_t kSize = 8;
    static constexpr std::uint32_t kMaxIds = 8000;
    std::uint32_t total = 0;
    std::uint32_t count = 0; // u64 ids follow

    void encode(byte_writer& w) const { w.u32(total).u32(count); }
    static file_list_reply_header decode(byte_reader& r)
    {
        file_list_reply_header h;
        h.total = r.u32();
        h.count = r.u32();
        return h;
    }
    bool operator==(const file_list_reply_header&) const = default;
};

// file_create: the size in blocks, the metadata, then the name (no NUL, at
// most kMaxName bytes are kept, so that file_info's reply always fits a
// reply frame); the reply is the new file's id (file_request's layout).
struct file_create_request {
    static constexpr std::size_t kSize = 8 + file_metadata::kSize;
    static constexpr std::size_t kMaxName = 16384;
    std::uint64_t blocks = 0;
    file_metadata meta;
    std::string_view name;

    void encode(byte_writer& w) const
    {
        w.u64(blocks);
        meta.encode(w);
        w.text(name);
    }
    static file_create_request decode(byte_reader& r)
    {
        file_create_request q;
        q.blocks = r.u64();
        q.meta = file_metadata::decode(r);
        q.name = r.text(kMaxName);
        return q;
    }
    bool operator==(const file_create_request&) const = default;
};

// file_rename: the id, then the new name (no NUL).
struct file_rename_request {
    static constexpr std::size_t kSize = 8;
    std::uint64_t id = 0;
    std::string_view name;

    void encode(byte_writer& w) const { w.u64(id).text(name); }
    static file_rename_request decode(byte_reader& r)
    {
        file_rename_request q;
        q.id = r.u64();
        q.name = r.text(file_create_request::kMaxName);
        return q;
    }
    bool operator==(const file_rename_request&) const = default;
};

// file_set_metadata: the id, then the metadata.
struct file_metadata_request {
    static constexpr std::size_t kSize = 8 + file_metadata::kSize;
    std::uint64_t id = 0;
    file_metadata meta;

    void encode(byte_writer& w) const
    {
        w.u64(id);
        meta.encode(w);
    }
    static file_metadata_request decode(byte_reader& r)
    {
        file_metadata_request q;
        q.id = r.u64();
        q.meta = file_metadata::decode(r);
        return q;
    }
    bool operator==(const file_metadata_request&) const = default;
};

// disk_info's reply.
struct disk_info_reply {
    static constexpr std::size_t kSize = 20;
    std::uint64_t total_blocks = 0;
    std::uint64_t free_blocks = 0;
    std::uint32_t block_size = 0;

    void encode(byte_writer& w) const { w.u64(total_blocks).u64(free_blocks).u32(block_size); }
    static disk_info_reply decode(byte_reader& r)
    {
        disk_info_reply d;
        d.total_blocks = r.u64();
        d.free_blocks = r.u64();
        d.block_size = r.u32();
        return d;
    }
    bool operator==(const disk_info_reply&) const = default;
};

// file_info's reply: metadata, length in blocks, fragments, the last
// fragment's length, the name's length and the name (no NUL; a reader skips
// padding to a multiple of 4).
struct file_info_reply {
    static constexpr std::size_t kSize = file_metadata::kSize + 20;
    file_metadata meta;
    std::uint64_t blocks = 0;
    std::uint32_t fragments = 0;
    std::uint32_t last_fragment = 0;
    std::string_view name;

    void encode(byte_writer& w) const
    {
        meta.encode(w);
        w.u64(blocks).u32(fragments).u32(last_fragment).u32(static_cast<std::uint32_t>(name.size())).text(name);
    }
    static file_info_reply decode(byte_reader& r)
    {
        file_info_reply f;
        f.meta = file_metadata::decode(r);
        f.blocks = r.u64();
        f.fragments = r.u32();
        f.last_fragment = r.u32();
        const std::uint32_t length = r.u32();
        const auto name = r.bytes(length);
        f.name = {reinterpret_cast<const char*>(name.data()), name.size()};
        return f;
    }
    bool operator==(const file_info_reply&) const = default;
};

// file_gaps (request: file_request): what a recording of this program lost.
// `state` kNone: no list is kept for the file (never recorded by a program
// that keeps one); kPending: a recording of it runs or its last writes are
// still landing (ask again); kKnown: `count` gaps, each its first sample and
// sample count, and `total` the samples they cover. The list a reply carries
// stops at kMaxGaps. After the gaps, a device program that marks recordings
// while they run adds `incomplete` (u32: 1 when a recording of the file was
// cut, by a kill or a power cut, before it ended) and `recorded` (u64: the
// samples from the file's start known to be on disk then, a lower bound);
// a shorter reply decodes as complete.
struct file_gaps_reply {
    static constexpr std::size_t kHeaderSize = 16;
    static constexpr std::size_t kMaxGaps = 64;
    static constexpr std::uint32_t kNone = 0;
    static constexpr std::uint32_t kKnown = 1;
    static constexpr std::uint32_t kPending = 2;
    struct gap {
        std::uint64_t first = 0;
        std::uint64_t count = 0;
        bool operator==(const gap&) const = default;
    };
    static constexpr std::size_t kRecordedSize = 12;
    std::uint32_t state = kNone;
    std::uint64_t total = 0;
    std::vector<gap> gaps;
    bool incomplete = false;
    std::uint64_t recorded = 0;

    void encode(byte_writer& w) const
    {
        w.u32(state).u32(static_cast<std::uint32_t>(gaps.size())).u64(total);
        for (const gap& g : gaps)
            w.u64(g.first).u64(g.count);
        w.u32(incomplete ? 1 : 0).u64(recorded);
    }
    static file_gaps_reply decode(byte_reader& r)
    {
        file_gaps_reply f;
        f.state = r.u32();
        const std::uint32_t n = r.u32();
        f.total = r.u64();
        for (std::uint32_t i = 0; i < n && i < kMaxGaps && r.ok(); ++i) {
            gap g;
            g.first = r.u64();
            g.count = r.u64();
            if (r.ok())
                f.gaps.push_back(g);
        }
        if (r.ok() && r.left() > 0) { // a shorter trailer reads as failed
            f.incomplete = r.u32() == 1;
            f.recorded = r.u64();
        }
        return f;
    }
    bool operator==(const file_gaps_reply&) const = default;
};

// file_read and file_read_async: `count` blocks of a file from block
// `first`. file_read's reply is the blocks; file_read_async's come on the
// data channel.
struct file_read_request {
    static constexpr std::size_t kSize = 20;
    std::uint64_t id = 0;
    std::uint64_t first = 0;
    std::uint32_t count = 0;

    void encode(byte_writer& w) const { w.u64(id).u64(first).u32(count); }
    static file_read_request decode(byte_reader& r)
    {
        file_read_request q;
        q.id = r.u64();
        q.first = r.u64();
        q.count = r.u32();
        return q;
    }
    bool operator==(const file_read_request&) const = default;
};

// file_write: the id, the first block, then whole blocks of data.
struct file_write_header {
    static constexpr std::size_t kSize = 16;
    std::uint64_t id = 0;
    std::uint64_t first = 0;

    void encode(byte_writer& w) const { w.u64(id).u64(first); }
    static file_write_header decode(byte_reader& r)
    {
        file_write_header h;
        h.id = r.u64();
        h.first = r.u64();
        return h;
    }
    bool operator==(const file_write_header&) const = default;
};

// get_fir's and file_fir's reply: the correction filter's coefficients and
// the full-scale receive power.
struct correction_record {
    static constexpr std::size_t kWords = 20;
    static constexpr std::size_t kSize = 4 * kWords + 4;
    std::array<std::uint32_t, kWords> words{};
    float full_scale_dbm = 0;

    void encode(byte_writer& w) const
    {
        for (std::uint32_t word : words)
            w.u32(word);
        w.f32(full_scale_dbm);
    }
    static correction_record decode(byte_reader& r)
    {
        correction_record c;
        for (auto& word : c.words)
            word = r.u32();
        c.full_scale_dbm = r.f32();
        return c;
    }
    bool operator==(const correction_record&) const = default;
};

// ---- identity and settings -----------------------------------------------------

// features' reply: the running application's number (0: the launcher), the
// FPGA design's version, date and time words, a reserved word, then
// "<kernel> : <program>" and its NUL.
struct features_reply {
    static constexpr std::size_t kSize = 20;
    std::uint32_t application = 0;
    std::uint32_t fpga_version = 0;
    std::uint32_t fpga_date = 0;
    std::uint32_t fpga_time = 0;
    std::uint32_t reserved = 0;
    std::string_view text;

    void encode(byte_writer& w) const
    {
        w.u32(application).u32(fpga_version).u32(fpga_date).u32(fpga_time).u32(reserved).text(text).u8(0);
    }
    static features_reply decode(byte_reader& r)
    {
        features_reply f;
        f.application = r.u32();
        f.fpga_version = r.u32();
        f.fpga_date = r.u32();
        f.fpga_time = r.u32();
        f.reserved = r.u32();
        f.text = r.text();
        if (const auto nul = f.text.find('\0'); nul != std::string_view::npos)
            f.text = f.text.substr(0, nul);
        return f;
    }
    bool operator==(const features_reply&) const = default;
};

// set_network's request and the first part of network's reply: DHCP on (1)
// or off, the stored address, mask and gateway (host order).
struct network_setting {
    static constexpr std::size_t kSize = 16;
    std::uint32_t dhcp = 0;
    std::uint32_t address = 0;
    std::uint32_t mask = 0;
    std::uint32_t gateway = 0;

    void encode(byte_writer& w) const { w.u32(dhcp).u32(address).u32(mask).u32(gateway); }
    static network_setting decode(byte_reader& r)
    {
        network_setting n;
        n.dhcp = r.u32();
        n.address = r.u32();
        n.mask = r.u32();
        n.gateway = r.u32();
        return n;
    }
    bool operator==(const network_setting&) const = default;
};

// network's reply (and set_network's): the stored setting, then the address,
// mask and broadcast or gateway address in use.
struct network_reply {
    static constexpr std::size_t kSize = network_setting::kSize + 12;
    network_setting stored;
    std::uint32_t current_address = 0;
    std::uint32_t current_mask = 0;
    std::uint32_t current_gateway = 0;

    void encode(byte_writer& w) const
    {
        stored.encode(w);
        w.u32(current_address).u32(current_mask).u32(current_gateway);
    }
    static network_reply decode(byte_reader& r)
    {
        network_reply n;
        n.stored = network_setting::decode(r);
        n.current_address = r.u32();
        n.current_mask = r.u32();
        n.current_gateway = r.u32();
        return n;
    }
    bool operator==(const network_reply&) const = default;
};

// start_transfer: the size and CRC-32 of the image or archive that
// add_chunk then carries in pieces of at most kMaxChunk bytes.
struct transfer_request {
    static constexpr std::size_t kSize = 8;
    static constexpr std::size_t kMaxChunk = 2048;
    std::uint32_t size = 0;
    std::uint32_t crc = 0;

    void encode(byte_writer& w) const { w.u32(size).u32(crc); }
    static transfer_request decode(byte_reader& r)
    {
        transfer_request q;
        q.size = r.u32();
        q.crc = r.u32();
        return q;
    }
    bool operator==(const transfer_request&) const = default;
};

// A name to set (set_friendly_name, set_host_name): the text, cut to
// `limit` bytes, and a NUL; the name replies are a text and its NUL too.
inline void encode_name(byte_writer& w, std::string_view name, std::size_t limit)
{
    w.text(name.substr(0, limit)).u8(0);
}
inline constexpr std::size_t kFriendlyNameLimit = 255;
inline constexpr std::size_t kHostNameLimit = 64;

} // namespace protocol
