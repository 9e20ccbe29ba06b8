// Fuzz target: the plug-in's data-pack reader (FilePackLoader) on a damaged
// or hostile plug-in file.
//
// Input: the file's bytes (the pack is read from its end). The file is
// written to a scratch directory and opened; every stored file of the
// directory is read and mapped. The reader may refuse with ExceptionFormat
// ("Missing data pack!", "File too short", ...); any other exception, a read
// outside the file (ASan) or a stored file of another size than its entry
// says is a finding. A "streamcask.rcc" entry that the resource check lets
// through is registered with Qt from an exactly sized copy and every
// file in it listed and read, as the plug-in's page would: a crash or a read
// outside the entry there is a finding too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>

#include <QDirIterator>
#include <QFile>
#include <QResource>

#include "fuzz_support.hpp"
#include "plugin/core/file_pack_loader.hpp"
#include "plugin/core/resource_check.hpp"
#include "zellib/exception_format.hpp"

namespace {

const std::string& pack_path()
{
    static fuzz::ScratchDir dir("tessiv-fuzz-pack");
    static const std::string path = (dir.path() / "StreamCask.zelplugin").string();
    return path;
}

[[noreturn]] void broken(const std::string& what)
{
    std::fprintf(stderr, "data pack fuzz: %s\n", what.c_str());
    std::abort();
}

// Registers a checked resource file under a root of its own and reads
// every file it holds.
void readResources(const std::uint8_t* data, std::size_t size)
{
    if (StreamCask::resourceDataProblem(data, size))
        return;
    const QString root = QStringLiteral("/fuzz");
    if (!QResource::registerResource(data, root))
        return;
    QDirIterator it(QStringLiteral(":/fuzz"), QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly))
            (void)f.readAll();
    }
    QResource::unregisterResource(data, root);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        std::ofstream out(pack_path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        StreamCask::FilePackLoader loader(pack_path());
        const auto names = loader.names();
        for (std::size_t i = 0; i < names.size(); ++i) {
            try {
                const auto bytes = loader.readFile(names[i]);
                // A name stored twice reads as its first entry.
                std::size_t first = 0;
                while (names[first] != names[i])
                    ++first;
                if (bytes.size() != loader.size(first))
                    broken("a stored file of another size than its entry");
                const auto region = loader.mapFile(names[i]);
                if (region.size() != bytes.size())
                    broken("the mapped and the read file differ in size");
                for (std::size_t k = 0; k < bytes.size(); ++k)
                    if (region.data()[k] != bytes[k])
                        broken("the mapped and the read file differ");
                if (names[i] == "streamcask.rcc")
                    readResources(bytes.data(), bytes.size());
            } catch (const ExceptionFormat&) {
                // One stored file refused; the next may still be whole.
            }
        }
    } catch (const ExceptionFormat&) {
        // Refused in the reader's own words.
    } catch (const std::exception& e) {
        std::fprintf(stderr, "data pack fuzz: the reader threw: %s\n", e.what());
        std::abort();
    }
    return 0;
}
