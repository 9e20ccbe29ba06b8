/*
 * Decides whether a block of bytes is a well-formed resource tree and returns a message for the
 * first problem met. The header is checked first, then a breadth-first walk from node 0 checks the
 * flags, name, and child list or payload of each node it reaches. The getters of Reader do no
 * bounds checking, so a read has to come after a test that its bytes exist.
 */
#include "resource_check.hpp"

#include <deque>
#include <vector>

#include <fmt/format.h>

namespace StreamCask {

namespace {

constexpr std::uint16_t kCompressed = 0x01;
constexpr std::uint16_t kDirectory = 0x02;
constexpr std::uint16_t kCompressedZstd = 0x04;

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Whether `length` bytes from `at` are inside the data (no overflow).
    bool inside(std::uint64_t at, std::uint64_t length) const { return at <= size_ && length <= size_ - at; }
    std::uint32_t u32(std::uint64_t at) const
    {
        const std::uint8_t* p = data_ + at;
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    }
    std::uint16_t u16(std::uint64_t at) const
    {
        const std::uint8_t* p = data_ + at;
        return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// Qt reads the offsets and counts as signed 32-bit values.
bool negative(std::uint32_t v) { return v > 0x7FFFFFFFu; }

} // namespace

std::optional<std::string> resourceDataProblem(const std::uint8_t* data, std::size_t size)
{
    if (!data || size == 0) return std::string("the resource file is empty");
    const Reader r(data, size);
    // The magic and four 32-bit words take 20 bytes, so the header reads up to offset 16 stay in
    // range after this test.
    if (size < 20 || data[0] != 'q' || data[1] != 'r' || data[2] != 'e' || data[3] != 's')
        return std::string("not a compiled resource file");
    const std::uint32_t version = r.u32(4);
    if (version < 1 || version > 3) return fmt::format("resource file version {} is not known", version);
    const std::uint32_t tree = r.u32(8);
    const std::uint32_t payload = r.u32(12);
    const std::uint32_t names = r.u32(16);
    if (version >= 3) {
        if (size < 24) return std::string("the resource file's header is cut short");
        if (r.u32(20) & ~std::uint32_t(kCompressed | kCompressedZstd))
            return std::string("the resource file uses features that are not known");
    }
    for (std::uint32_t offset : {tree, payload, names})
        if (negative(offset) || offset >= size) return std::string("the resource file's offsets lie outside it");

    const std::uint64_t nodeSize = version >= 2 ? 22 : 14;
    // An upper limit from the bytes left, not a count stored in the file: 100 bytes with the tree
    // at 20 and 22-byte nodes give 80 / 22 = 3, and the 14 spare bytes are ignored. A node index
    // below it can be read whole.
    const std::uint64_t nodes = (size - tree) / nodeSize; // nodes that fit in the bytes
    if (nodes == 0) return std::string("the resource file has no root");
    auto nodeAt = [&](std::uint64_t node) { return tree + node * nodeSize; };

    // Marked when queued rather than when visited, so a node enters the queue at most once and the
    // walk must end.
    std::vector<bool> seen(nodes, false);
    std::deque<std::uint64_t> queue{0};
    seen[0] = true;
    if (!(r.u16(nodeAt(0) + 4) & kDirectory)) return std::string("the resource file's root is not a folder");
    while (!queue.empty()) {
        const std::uint64_t node = queue.front();
        queue.pop_front();
        const std::uint64_t at = nodeAt(node);
        const std::uint16_t flags = r.u16(at + 4);
        if (flags & ~(kCompressed | kDirectory | kCompressedZstd))
            return fmt::format("resource node {} has unknown flags", node);
        if (node != 0) {
            const std::uint32_t name = r.u32(at);
            // Six bytes cover the length and the hash. The sum is made in 64 bits so that two
            // large offsets cannot wrap round to a small one.
            if (negative(name) || !r.inside(std::uint64_t(names) + name, 6))
                return fmt::format("resource node {}'s name lies outside the file", node);
            const std::uint16_t length = r.u16(std::uint64_t(names) + name);
            // The length counts UTF-16 units, so a length of 5 needs 10 bytes after those six.
            if (length > 0x7FFF || !r.inside(std::uint64_t(names) + name + 6, 2 * std::uint64_t(length)))
                return fmt::format("resource node {}'s name lies outside the file", node);
            // A name that is empty, "." or ".." or holds a "/" would make a
            // folder its own descendant for whoever walks the paths.
            const std::uint64_t text = std::uint64_t(names) + name + 6;
            bool dots = true, slash = false;
            for (std::uint16_t k = 0; k < length; ++k) {
                const std::uint16_t c = r.u16(text + 2u * k);
                dots = dots && c == '.';
                slash = slash || c == '/';
            }
            // The dots flag stays true for a run of dots of any length, so the limit of 2 refuses
            // "." and ".." but lets "..." through.
            if (length == 0 || (dots && length <= 2) || slash)
                return fmt::format("resource node {} has no usable name", node);
        }
        if (flags & kDirectory) {
            const std::uint32_t count = r.u32(at + 6);
            const std::uint32_t first = r.u32(at + 10);
            if (negative(count) || negative(first)) return fmt::format("resource folder {} has a bad child list", node);
            if (count == 0) continue;
            // Index 0 would make the root somebody's child. With 3 nodes, first 1 and count 2 pass
            // (1 + 2 = 3), while count 3 is refused.
            if (first == 0 || std::uint64_t(first) + count > nodes)
                return fmt::format("resource folder {}'s children lie outside the file", node);
            for (std::uint64_t child = first; child < std::uint64_t(first) + count; ++child) {
                // Reaching a marked node again means it has two parents or the links loop back.
                if (seen[child]) return fmt::format("resource folder {} contains itself or a node twice", node);
                seen[child] = true;
                queue.push_back(child);
            }
        } else {
            // The payload starts with its own size, which is read only once the first test has
            // shown that those four bytes are inside; the second test then covers the bytes that
            // follow.
            const std::uint32_t offset = r.u32(at + 10);
            const std::uint64_t start = std::uint64_t(payload) + offset;
            if (!r.inside(start, 4) || !r.inside(start + 4, r.u32(start)))
                return fmt::format("resource file {}'s data lies outside the file", node);
        }
    }
    return std::nullopt;
}

} // namespace StreamCask
