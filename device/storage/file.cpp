// Mapping block offsets of a file to disk blocks.
#include "storage/file.hpp"

// Builds the shared, immutable extent lists and walks such lists in file order to map block
// offsets and add up lengths.
extent_list make_extents(std::vector<file_segment> segments)
{
    return std::make_shared<const std::vector<file_segment>>(std::move(segments));
}

const extent_list& no_extents()
{
    static const extent_list empty = make_extents({});
    return empty;
}

file_position seek(std::span<const file_segment> extents, std::uint64_t offset)
{
    if (extents.empty())
        return {};
    std::uint64_t r = offset;
    for (std::size_t k = 0; k < extents.size(); ++k) {
        std::uint64_t len = extents[k].length();
        // For extents [100, 110) and [200, 205), offset 12 leaves r = 2, hence block 202.
        if (r < len)
            return {static_cast<std::uint32_t>(k), extents[k].start + r, offset};
        r -= len;
    }
    // Here r is the excess past the end, so offset - r is the file's length.
    return {static_cast<std::uint32_t>(extents.size() - 1), extents.back().end, offset - r};
}

std::uint64_t file_length(std::span<const file_segment> extents)
{
    std::uint64_t total = 0;
    for (const auto& e : extents)
        total += e.length();
    return total;
}
