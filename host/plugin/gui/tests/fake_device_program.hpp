#pragma once
// A scripted instrument for the controller's tests, on the in-test fake of
// the transport's tests: it plays the launcher until 0x66 and then the
// device program, answering every command the controller sends with the
// smallest correct reply, and records the requests. Tests change the
// answers (features words, refused commands) and push data messages.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/testkit/fake_instrument.hpp"
#include "host/testkit/wire_bytes.hpp"
#include "linklib/wire.hpp"

namespace fakedev {

using Bytes = std::vector<std::uint8_t>;

// The protocol's writer (host/testkit/wire_bytes.hpp).
using W = hosttest::WireBytes;

inline std::uint32_t u32_at(const Bytes& b, std::size_t at) { return wire::get_u32(b.data() + at); }
inline std::uint64_t u64_at(const Bytes& b, std::size_t at) { return wire::get_u64(b.data() + at); }
inline std::int32_t i32_at(const Bytes& b, std::size_t at) { return static_cast<std::int32_t>(u32_at(b, at)); }

class DeviceProgram {
public:
    static constexpr std::uint32_t kBlockSize = 512;

    DeviceProgram()
    {
        inst_.open_data_port();
        inst_.set_handler([this](const fake::Request& q) { return answer(q); });
    }

    std::string address() const { return inst_.address_text(); }
    fake::Instrument& instrument() { return inst_; }

    // Answers: what the features reply carries, which commands are refused.
    std::atomic<std::uint32_t> fpgaWord{0x01020300};
    std::atomic<bool> programStarts{true}; // false: the application number stays 0
    std::string model = "Tessiv30";        // set before the controller starts
    void refuse(std::uint8_t code)
    {
        std::lock_guard lock(mutex_);
        refused_.insert(code);
    }
    // Blocks of files the listing and FILESYSTEM_INFO report.
    void addFile(std::uint64_t fd, std::uint64_t blocks)
    {
        std::lock_guard lock(mutex_);
        files_[fd] = blocks;
    }

    // Every request so far with this code, in order.
    std::vector<fake::Request> requests(std::uint8_t code)
    {
        std::vector<fake::Request> out;
        for (auto& r : inst_.requests())
            if (r.code == code) out.push_back(r);
        return out;
    }
    std::vector<std::uint8_t> codes()
    {
        std::vector<std::uint8_t> out;
        for (auto& r : inst_.requests()) out.push_back(r.code);
        return out;
    }
    std::size_t count() { return inst_.requests().size(); }

    // What FILE_READ answers for a block of a file.
    static Bytes blockContent(std::uint64_t fd, std::uint64_t block)
    {
        Bytes b(kBlockSize);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(fd * 31 + block * 7 + i);
        return b;
    }

    // A data message on the data channel (once the controller connected it).
    void send(std::uint8_t type, Bytes payload)
    {
        inst_.send_data(fake::Instrument::data_message(type, std::move(payload)));
    }
    bool dataConnected() { return inst_.data_connected(); }

private:
    std::optional<fake::Answer> answer(const fake::Request& q)
    {
        {
            std::lock_guard lock(mutex_);
            if (refused_.count(q.code)) return fake::Answer{wire::kCommandFailed, {}};
        }
        switch (q.code) {
        case 0xC0: {
            const std::uint32_t app = running_ ? 22 : 0;
            return fake::Answer{q.code, W().u32(app)
                                            .u32(fpgaWord)
                                            .u32(0x20240101)
                                            .u32(0x120000)
                                            .u32(0)
                                            .str("Linux fake 6.1 : " + model + " emulated by a test")
                                            .b()};
        }
        case 0x66: running_ = programStarts.load(); return fake::Answer{q.code, Bytes{0x01}};
        case 0x32: {
            // Half the disk free, less what the files hold.
            std::lock_guard lock(mutex_);
            std::uint64_t used = 0;
            for (auto& [fd, blocks] : files_) used += blocks;
            const std::uint64_t free = used < (1u << 19) ? (1u << 19) - used : 0;
            return fake::Answer{q.code, W().u64(1 << 20).u64(free).u32(kBlockSize).b()};
        }
        case 0x28: {
            std::lock_guard lock(mutex_);
            W w;
            w.u32(static_cast<std::uint32_t>(files_.size())).u32(static_cast<std::uint32_t>(files_.size()));
            for (auto& [fd, blocks] : files_) w.u64(fd);
            return fake::Answer{q.code, w.b()};
        }
        case 0x29: {
            std::lock_guard lock(mutex_);
            const std::uint64_t fd = nextFd_++;
            files_[fd] = u64_at(q.payload, 0);
            return fake::Answer{q.code, W().u64(fd).b()};
        }
        case 0x2A: {
            std::lock_guard lock(mutex_);
            files_.erase(u64_at(q.payload, 0));
            return fake::Answer{q.code, {}};
        }
        case 0x33: {
            std::uint64_t blocks = 0;
            {
                std::lock_guard lock(mutex_);
                auto it = files_.find(u64_at(q.payload, 0));
                if (it == files_.end()) return fake::Answer{wire::kCommandFailed, {}};
                blocks = it->second;
            }
            W w;
            w.u64(1000).u64(0).u32(200000000).u16(2).u8(0).u8(0).u64(blocks).u32(1).u32(1).u32(4).str("file");
            return fake::Answer{q.code, w.b()};
        }
        case 0x34: {
            const std::uint64_t fd = u64_at(q.payload, 0), first = u64_at(q.payload, 8);
            Bytes out;
            std::lock_guard lock(mutex_);
            for (std::uint32_t i = 0; i < u32_at(q.payload, 16); ++i) {
                auto w = written_.find({fd, first + i});
                const Bytes b = w != written_.end() ? w->second : blockContent(fd, first + i);
                out.insert(out.end(), b.begin(), b.end());
            }
            return fake::Answer{q.code, out};
        }
        case 0x35: {
            // Kept, so that a read of a written block (an upload's check)
            // returns what was written.
            const std::uint64_t fd = u64_at(q.payload, 0), first = u64_at(q.payload, 8);
            std::lock_guard lock(mutex_);
            for (std::size_t at = 16, b = 0; at + kBlockSize <= q.payload.size(); at += kBlockSize, ++b)
                written_[{fd, first + b}] = Bytes(q.payload.begin() + static_cast<std::ptrdiff_t>(at),
                                                  q.payload.begin() + static_cast<std::ptrdiff_t>(at + kBlockSize));
            return fake::Answer{q.code, {}};
        }
        case 0x3C: {
            // Calibration of (port, atten): a centre tap of 2^17 (1.0) and a
            // full-scale power that tells the keys apart.
            W w;
            w.u32(1u << 16);
            for (int k = 1; k < 20; ++k) w.u32(static_cast<std::uint32_t>(k));
            w.f32(static_cast<float>(q.payload.at(0) * 10 + q.payload.at(1)) / 10.0f);
            return fake::Answer{q.code, w.b()};
        }
        default: return fake::Answer{q.code, {}};
        }
    }

    fake::Instrument inst_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::set<std::uint8_t> refused_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, Bytes> written_; // (fd, block)
    std::map<std::uint64_t, std::uint64_t> files_;
    std::uint64_t nextFd_ = 100;
};

} // namespace fakedev
