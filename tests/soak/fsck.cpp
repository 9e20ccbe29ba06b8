// tessiv-fsck: mounts an emulated instrument's disk image read only with the
// device program's own file system code and checks that it is sound (the
// checks of the file-system tests: files in ascending id order, no block in
// two extents, every extent in the data area, the allocator and the files
// agreeing). scripts/soak runs it on the instrument it soaked.
//
//   tessiv-fsck IMAGE BLOCK_SIZE
//
// Prints the files and exits 0 when the disk mounts and is sound; a broken
// rule is printed ("fuzz: broken invariant: ...") and aborts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "../../fuzz/fs_checks.hpp"
#include "storage/dma.hpp"
#include "storage/filesystem.hpp"
#include "storage/nvme.hpp"
#include "storage/nvme_io.hpp"

namespace {

int image_fd = -1;
std::uint32_t image_block = 512;
std::uint64_t image_blocks = 0;

} // namespace

// The disk behind the file system: the image file, read only.
namespace nvme {
std::uint32_t block_size() { return image_block; }
std::uint64_t total_blocks() { return image_blocks; }
} // namespace nvme

namespace nvme_io {

bool read_file(extents_view extents, dma::allocation& buffer, std::uint64_t offset, std::uint64_t length,
               std::chrono::milliseconds)
{
    auto* out = buffer.as<std::uint8_t>();
    std::uint64_t skip = offset, left = length;
    for (const auto& e : extents) {
        const std::uint64_t n = e.end - e.start;
        if (skip >= n) {
            skip -= n;
            continue;
        }
        const std::uint64_t from = e.start + skip, count = std::min(n - skip, left);
        skip = 0;
        const std::size_t bytes = static_cast<std::size_t>(count * image_block);
        if (::pread(image_fd, out, bytes, static_cast<off_t>(from * image_block)) != static_cast<ssize_t>(bytes))
            std::memset(out, 0, bytes); // beyond the sparse image's end: never written
        out += bytes;
        left -= count;
        if (left == 0) break;
    }
    return true;
}

bool write_file_blocking(extents_view, dma::allocation&, bool, std::uint64_t, std::uint64_t) { return false; }

} // namespace nvme_io

int QueError(const char* text, int, int)
{
    std::printf("%s\n", text ? text : "");
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: tessiv-fsck IMAGE BLOCK_SIZE\n");
        return 2;
    }
    image_fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (image_fd < 0 || ::fstat(image_fd, &st) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    image_block = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    image_blocks = static_cast<std::uint64_t>(st.st_size) / image_block;
    constexpr std::uint32_t kPool = 48u << 20;
    void* memory = std::aligned_alloc(4096, kPool);
    dma_alloc = std::make_unique<dma::alloc>(memory, 0x20000000u, kPool, 4096u);
    if (!init_filesystem()) {
        std::printf("fsck: the disk does not mount\n");
        return 1;
    }
    fuzz::check_sound();
    for (const auto& f : get_all_files())
        std::printf("fsck: file %llu \"%s\", %zu extents, %llu blocks\n", static_cast<unsigned long long>(f.id),
                    f.name.c_str(), f.segments.size(), static_cast<unsigned long long>(file_length(f.segments)));
    std::printf("fsck: %zu files, %llu blocks free: sound\n", get_all_files().size(),
                static_cast<unsigned long long>(filealloc.free_total()));
    dma_alloc.reset();
    std::free(memory);
    return 0;
}
