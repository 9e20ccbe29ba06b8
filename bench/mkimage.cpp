// tessiv-mkimage: writes an emulated instrument's disk image holding n files,
// straight in the on-disk format (device/storage/tests/fs_image.hpp), as n
// creates on a fresh disk would leave it: seconds for 100 000 files.
//
//   tessiv-mkimage IMAGE FILES [--data-blocks D] [--block-size 512|4096]
//
// The image is made (sparse) or grown to hold the files; what it held
// outside the tables and records is left alone. Prints the ssd_capacity and
// ssd_block_size knobs for the instrument that is to mount it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "storage/tests/fs_image.hpp"

namespace {

int usage()
{
    std::fprintf(stderr, "usage: tessiv-mkimage IMAGE FILES [--data-blocks D] [--block-size 512|4096]\n");
    return 2;
}

bool number(const char* text, std::uint64_t& out)
{
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    fs_image::layout l;
    if (!number(argv[2], l.files) || l.files > kFatMaxEntries)
        return usage();
    for (int i = 3; i < argc; i += 2) {
        std::uint64_t v = 0;
        if (i + 1 >= argc || !number(argv[i + 1], v))
            return usage();
        if (std::strcmp(argv[i], "--data-blocks") == 0)
            l.data_blocks = v;
        else if (std::strcmp(argv[i], "--block-size") == 0 && (v == 512 || v == 4096))
            l.block_size = static_cast<std::uint32_t>(v);
        else
            return usage();
    }

    const int fd = ::open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "tessiv-mkimage: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const std::uint64_t bytes = l.total_blocks() * l.block_size;
    struct stat st {};
    if (::fstat(fd, &st) != 0 ||
        (static_cast<std::uint64_t>(st.st_size) < bytes && ::ftruncate(fd, static_cast<off_t>(bytes)) != 0)) {
        std::fprintf(stderr, "tessiv-mkimage: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    bool ok = true;
    fs_image::write(l, [&](std::uint64_t block, std::span<const std::uint8_t> data) {
        if (ok && ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(block * l.block_size)) !=
                      static_cast<ssize_t>(data.size()))
            ok = false;
    });
    if (!ok || ::close(fd) != 0) {
        std::fprintf(stderr, "tessiv-mkimage: writing %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const std::uint64_t size = std::max<std::uint64_t>(bytes, static_cast<std::uint64_t>(st.st_size));
    std::printf("ssd_capacity = %llu\nssd_block_size = %u\n", static_cast<unsigned long long>(size), l.block_size);
    return 0;
}
