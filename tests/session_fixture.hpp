#pragma once
// What a PC program's session with an emulated instrument needs, over the
// network or the emulated USB link alike: the device program archive the
// plug-in carries, a recorder of data-channel messages, test patterns, and
// waiting for the launcher to answer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/testkit/launcher_fixture.hpp"
#include "linklib/linklib.hpp"
#include "plugin/interface/streamcask_interface.hpp"
#include "zellib/tessiv_interface.hpp"

namespace e2e {

inline const Bytes& device_archive()
{
    static const Bytes archive = read_file(TESSIV_ZELAPP);
    return archive;
}

// The plug-in's data pack holds one archive, for the Tessiv30.
inline std::vector<std::uint8_t> pack(const std::string& name)
{
    if (name != "Tessiv30_StreamCask.zelapp")
        throw ExceptionFormat("Requested non existent file");
    return device_archive();
}

// Data-channel messages as the plug-in's data callback receives them.
class Messages {
public:
    TessivTransport::DataFn callback()
    {
        return [this](Bytes m) {
            {
                std::lock_guard lock(mutex_);
                all_.push_back(std::move(m));
            }
            cv_.notify_all();
        };
    }
    // The first message of `type` after the first `skip` of them.
    std::optional<Bytes> wait_for(std::uint8_t type, std::size_t skip = 0, std::chrono::seconds deadline = 20s)
    {
        std::unique_lock lock(mutex_);
        std::optional<Bytes> found;
        cv_.wait_for(lock, deadline, [&] {
            std::size_t n = 0;
            for (const auto& m : all_)
                if (StreamCask::data::header(m).type == type && n++ == skip) {
                    found = m;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Every message so far.
    std::vector<Bytes> all()
    {
        std::lock_guard lock(mutex_);
        return all_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Bytes> all_;
};

// The file data of a streamed read (0x10 … 0x11) as it arrived (whole
// 256 KiB messages: the file's blocks, then what follows them), once its last
// message is there; nothing if it is not there within the deadline.
inline std::optional<Bytes> streamed_file(Messages& messages, std::chrono::seconds deadline = 60s)
{
    if (!messages.wait_for(StreamCask::data::kFileDataLast, 0, deadline))
        return std::nullopt;
    Bytes data;
    for (const auto& m : messages.all()) {
        const auto type = StreamCask::data::header(m).type;
        if (type != StreamCask::data::kFileData && type != StreamCask::data::kFileDataLast)
            continue;
        const auto part = StreamCask::data::fileData(m);
        data.insert(data.end(), part.begin(), part.end());
        if (type == StreamCask::data::kFileDataLast)
            break;
    }
    return data;
}

inline Bytes pattern(std::size_t n, std::uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 9));
    return b;
}

// Waits until the instrument's launcher answers on a new connection.
inline bool launcher_answers(const std::string& address, std::chrono::seconds deadline = 30s)
{
    return eventually(
        [&] {
            try {
                return TessivInterface(linklib::connect(address)).features().application == 0;
            } catch (const std::exception&) {
                return false;
            }
        },
        deadline);
}

inline void write_blocks(StreamCask::Interface& sc, std::uint64_t fd, std::uint64_t block, const Bytes& data)
{
    std::promise<void> done;
    sc.writeFile(fd, block, data, [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready) << "no completion for the write";
}

} // namespace e2e
