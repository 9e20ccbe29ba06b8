// tessiv-fsck: mounts an emulated instrument's disk image read only with the
// device program's own file system code and checks that it is sound with
// the file system's own consistency check (storage/fs_check.hpp: ids unique
// and in order, no block in two extents, every extent in the data area, the
// allocator and the files agreeing, every record and the table in use as
// the files say). scripts/soak runs it on the instrument it soaked.
//
//   tessiv-fsck IMAGE BLOCK_SIZE
//
// Prints the files and exits 0 when the disk mounts and is sound; every
// broken rule is printed ("fsck: broken: ...") and the exit status is 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "storage/block_device.hpp"
#include "storage/dma.hpp"
#include "storage/filesystem.hpp"
#include "storage/fs_check.hpp"

namespace {

// The disk behind the file system: the image file, read only.
class image_disk : public block_device {
public:
    image_disk(int fd, std::uint32_t block_size, std::uint64_t blocks) : fd_(fd), block_(block_size), blocks_(blocks) {}
    std::uint32_t block_size() const override { return block_; }
    std::uint64_t total_blocks() const override { return blocks_; }
    dma::allocation buffer(std::uint64_t bytes) override
    {
        if (!dma_alloc || bytes == 0 || bytes > 0xFFFFFFFFu)
            return {};
        return dma_alloc->allocate(static_cast<std::uint32_t>(bytes));
    }
    io read_runs(std::span<const file_segment> runs, dma::allocation& buffer, std::chrono::milliseconds) override
    {
        auto* out = buffer.as<std::uint8_t>();
        for (const auto& blocks : runs) {
            const std::size_t bytes = static_cast<std::size_t>((blocks.end - blocks.start) * block_);
            if (::pread(fd_, out, bytes, static_cast<off_t>(blocks.start * block_)) != static_cast<ssize_t>(bytes))
                std::memset(out, 0, bytes); // beyond the sparse image's end: never written
            out += bytes;
        }
        return io::done;
    }
    io write_runs(std::span<const file_segment>, dma::allocation&) override { return io::not_done; }

private:
    int fd_;
    std::uint32_t block_;
    std::uint64_t blocks_;
};

} // namespace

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
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    const auto block = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    if (block != 512 && block != 4096) {
        std::fprintf(stderr, "tessiv-fsck: BLOCK_SIZE is 512 or 4096, not %s\n", argv[2]);
        return 2;
    }
    image_disk disk(fd, block, static_cast<std::uint64_t>(st.st_size) / block);
    constexpr std::uint32_t kPool = 48u << 20;
    void* memory = std::aligned_alloc(4096, kPool);
    dma_alloc = std::make_unique<dma::alloc>(memory, 0x20000000u, kPool, 4096u);
    filesystem fs;
    if (!fs.init_filesystem(disk)) {
        std::printf("fsck: the disk does not mount\n");
        return 1;
    }
    fs_check_options options;
    options.skipped_records_ok = false; // a record the mount had to skip is lost
    const std::vector<std::string> problems = check_filesystem(fs, options);
    for (const auto& p : problems)
        std::printf("fsck: broken: %s\n", p.c_str());
    for (const auto& f : fs.get_all_files())
        std::printf("fsck: file %llu \"%s\", %zu extents, %llu blocks\n", static_cast<unsigned long long>(f.id),
                    f.name.c_str(), f.segments().size(), static_cast<unsigned long long>(file_length(f.segments())));
    if (problems.empty())
        std::printf("fsck: %zu files, %llu blocks free: sound\n", fs.get_all_files().size(),
                    static_cast<unsigned long long>(fs.filealloc.free_total()));
    dma_alloc.reset();
    std::free(memory);
    return problems.empty() ? 0 : 1;
}
