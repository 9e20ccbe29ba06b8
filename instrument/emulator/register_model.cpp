/*
 * Keeps the process-wide list of register windows and counts accesses that a model does not
 * expect. Models add entries through register_window(), and find_window() copies the matching
 * entry out under the same lock, so the caller can run its factory after the lock is released.
 */
#include "emulator/register_model.hpp"

#include <cstdio>
#include <mutex>
#include <vector>

namespace emu {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<WindowEntry> windows;
};

Registry& registry()
{
    // Built on first use, so registration does not depend on the order in which static objects are
    // initialised.
    static Registry instance;
    return instance;
}

// Enough to show what the driver did; a runaway loop does not flood the console.
constexpr std::uint64_t kReported = 16;

} // namespace

void RegisterModel::unexpected_read(std::string_view model, std::uint32_t offset)
{
    // Reads, writes and count_unexpected() share this counter, so together they use up the 16
    // reports; counting goes on after that.
    if (++unexpected_ <= kReported)
        std::fprintf(stderr, "emulator: unexpected register access: %.*s: read of 0x%03X\n", int(model.size()),
                     model.data(), unsigned(offset));
}

void RegisterModel::unexpected_write(std::string_view model, std::uint32_t offset, std::uint32_t value)
{
    if (++unexpected_ <= kReported)
        std::fprintf(stderr, "emulator: unexpected register access: %.*s: write of 0x%08X to 0x%03X\n",
                     int(model.size()), model.data(), unsigned(value), unsigned(offset));
}

void register_window(std::string node_path, std::uint64_t offset, std::uint64_t length, RegisterFactory factory)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Length is not part of the key: registering the same node and offset with another length
    // replaces the entry.
    for (auto& w : r.windows)
        if (w.node_path == node_path && w.offset == offset) {
            w.length = length;
            w.factory = std::move(factory);
            return;
        }
    r.windows.push_back({std::move(node_path), offset, length, std::move(factory)});
}

bool find_window(std::string_view node_path, std::uint64_t offset, std::uint64_t length, WindowEntry* entry)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& w : r.windows) {
        if (w.node_path != node_path || offset < w.offset)
            continue;
        // The first check rejects a sum that wraps, the second a range that runs past the window.
        std::uint64_t end = offset + length;
        if (end < offset || end > w.offset + w.length)
            continue;
        *entry = w;
        return true;
    }
    return false;
}

} // namespace emu
