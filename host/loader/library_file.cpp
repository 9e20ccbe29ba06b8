#include "library_file.hpp"

#include <QFile>

#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace loader {

namespace {

class Fields {
public:
    Fields(const QByteArray& bytes, bool bigEndian) : bytes_(bytes), big_(bigEndian) {}
    std::uint64_t get(std::uint64_t at, int size) const
    {
        std::uint64_t v = 0;
        for (int i = 0; i < size; ++i) {
            const auto b = static_cast<std::uint8_t>(
                bytes_[static_cast<int>(at + static_cast<std::uint64_t>(big_ ? i : size - 1 - i))]);
            v = v << 8 | b;
        }
        return v;
    }

private:
    const QByteArray& bytes_;
    bool big_;
};

} // namespace

std::optional<std::string> incompleteLibrary(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt; // the dynamic loader says why
    const std::uint64_t size = static_cast<std::uint64_t>(file.size());
    const QByteArray head = file.read(64);
    if (head.size() < 4 || !head.startsWith("\x7F"
                                            "ELF"))
        return std::nullopt;
    if (head.size() < 52) return fmt::format("not a complete shared library: {} bytes", size);
    const bool wide = head[4] == 2;
    if ((head[4] != 1 && !wide) || (head[5] != 1 && head[5] != 2))
        return std::string("not a shared library of a known kind");
    if (wide && head.size() < 64) return fmt::format("not a complete shared library: {} bytes", size);
    const Fields h(head, head[5] == 2);
    if (h.get(16, 2) != 3) return std::string("not a shared library");
    const std::uint64_t phoff = wide ? h.get(32, 8) : h.get(28, 4);
    const std::uint64_t phentsize = wide ? h.get(54, 2) : h.get(42, 2);
    const std::uint64_t phnum = wide ? h.get(56, 2) : h.get(44, 2);
    if (phentsize != (wide ? 56u : 32u) || phnum == 0 || phnum == 0xFFFF)
        return std::string("not a shared library of a known kind");
    if (phoff > size || phnum * phentsize > size - phoff)
        return fmt::format("not a complete shared library: its program headers end past its {} bytes", size);
    if (!file.seek(static_cast<qint64>(phoff))) return std::string("cannot read its program headers");
    const QByteArray table = file.read(static_cast<qint64>(phnum * phentsize));
    if (static_cast<std::uint64_t>(table.size()) != phnum * phentsize)
        return std::string("cannot read its program headers");
    const Fields ph(table, head[5] == 2);
    std::uint64_t end = 0;
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const std::uint64_t at = i * phentsize;
        const std::uint64_t offset = wide ? ph.get(at + 8, 8) : ph.get(at + 4, 4);
        const std::uint64_t filesz = wide ? ph.get(at + 32, 8) : ph.get(at + 16, 4);
        if (filesz == 0) continue;
        if (offset > UINT64_MAX - filesz) return std::string("not a shared library of a known kind");
        end = std::max(end, offset + filesz);
    }
    if (end > size)
        return fmt::format("not a complete shared library: it has {} bytes of the {} its segments need", size, end);
    return std::nullopt;
}

} // namespace loader
