// The check of a compiled resource file before Qt registers it: the files
// rcc makes pass and read back; every cut of them, damaged headers, trees
// whose nodes, names or payloads lie outside the bytes and trees that loop
// are refused; and whatever a one-byte change lets through registers and
// reads without touching a byte outside the file (the bytes are an exactly
// sized heap copy, so the sanitizer lane sees any such read).
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QResource>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "plugin/core/resource_check.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using StreamCask::resourceDataProblem;

Bytes readFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool refused(const Bytes& b) { return resourceDataProblem(b.empty() ? nullptr : b.data(), b.size()).has_value(); }

// Registers the bytes under a root of their own, reads every file and
// returns the files' paths and contents; unregisters again.
std::map<QString, QByteArray> registerAndRead(const Bytes& b)
{
    std::map<QString, QByteArray> files;
    const QString root = QStringLiteral("/checked");
    if (!QResource::registerResource(b.data(), root)) return files;
    QDirIterator it(QStringLiteral(":/checked"), QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (!QFileInfo(path).isDir() && f.open(QIODevice::ReadOnly)) files[path] = f.readAll();
    }
    QResource::unregisterResource(b.data(), root);
    return files;
}

void put32(Bytes& b, std::uint32_t v)
{
    for (int s : {24, 16, 8, 0}) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put16(Bytes& b, std::uint16_t v)
{
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// A version-2 resource file made by hand: root folder (node 0), folder "d"
// (node 1), file "d/f" (node 2) holding "abc". Each field can be forged.
struct Forged {
    std::uint32_t version = 2;
    std::uint32_t rootCount = 1, rootFirst = 1;
    std::uint16_t rootFlags = 2;
    std::uint32_t dirCount = 1, dirFirst = 2;
    std::uint32_t fileName = 8; // offset of "f" in the names
    std::uint32_t fileData = 0;
    std::uint16_t nameLength = 1;
    char16_t fileChar = u'f';
    std::uint32_t dataSize = 3;
    std::int64_t treeOffset = -1, payloadOffset = -1, namesOffset = -1; // -1: where they are

    Bytes bytes() const
    {
        Bytes payload;
        put32(payload, dataSize);
        payload.insert(payload.end(), {'a', 'b', 'c'});
        Bytes names;
        for (auto [c, len] : {std::pair<char16_t, std::uint16_t>{u'd', 1}, {fileChar, nameLength}}) {
            put16(names, len);
            put32(names, c);
            put16(names, c);
        }
        auto node = [](Bytes& t, std::uint32_t name, std::uint16_t flags, std::uint32_t a, std::uint32_t b) {
            put32(t, name);
            put16(t, flags);
            if (flags & 2) {
                put32(t, a);
            } else {
                put16(t, 0); // any country
                put16(t, 1); // the C locale
            }
            put32(t, b);
            t.resize(t.size() + 8, 0); // modification time
        };
        Bytes tree;
        node(tree, 0, rootFlags, rootCount, rootFirst);
        node(tree, 0, 2, dirCount, dirFirst);
        node(tree, fileName, 0, 0, fileData);
        const std::uint32_t p = 20, n = p + static_cast<std::uint32_t>(payload.size()),
                            t = n + static_cast<std::uint32_t>(names.size());
        Bytes out{'q', 'r', 'e', 's'};
        put32(out, version);
        put32(out, treeOffset < 0 ? t : static_cast<std::uint32_t>(treeOffset));
        put32(out, payloadOffset < 0 ? p : static_cast<std::uint32_t>(payloadOffset));
        put32(out, namesOffset < 0 ? n : static_cast<std::uint32_t>(namesOffset));
        out.insert(out.end(), payload.begin(), payload.end());
        out.insert(out.end(), names.begin(), names.end());
        out.insert(out.end(), tree.begin(), tree.end());
        return out;
    }
};

class BuiltResourceFile : public ::testing::TestWithParam<const char*> {};

TEST_P(BuiltResourceFile, PassesAndReadsBack)
{
    const Bytes rcc = readFile(GetParam());
    ASSERT_GT(rcc.size(), 100u);
    EXPECT_EQ(resourceDataProblem(rcc.data(), rcc.size()), std::nullopt);
    const auto files = registerAndRead(rcc);
    ASSERT_EQ(files.size(), 5u);
    QFile html(QStringLiteral(TESSIV_TEST_HELP_DOCS "/streamcask.html"));
    ASSERT_TRUE(html.open(QIODevice::ReadOnly));
    EXPECT_EQ(files.at(":/checked/StreamCask/documentation/streamcask.html"), html.readAll());
}

// Every cut leaves a node, name or payload outside the bytes.
TEST_P(BuiltResourceFile, EveryCutIsRefused)
{
    const Bytes rcc = readFile(GetParam());
    for (std::size_t n = 0; n < rcc.size(); ++n)
        EXPECT_TRUE(refused(Bytes(rcc.begin(), rcc.begin() + static_cast<std::ptrdiff_t>(n)))) << "cut at " << n;
}

// Whatever one changed byte lets through is safe to register and read.
TEST_P(BuiltResourceFile, ChangedBytesAreRefusedOrReadSafely)
{
    const Bytes rcc = readFile(GetParam());
    // Damaged compressed files make Qt warn once each.
    const QtMessageHandler old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    std::size_t passed = 0;
    for (std::size_t at = 0; at < rcc.size(); ++at) {
        for (std::uint8_t v : {std::uint8_t(rcc[at] ^ 0xFF), std::uint8_t(0), std::uint8_t(rcc[at] + 1)}) {
            Bytes changed = rcc;
            changed[at] = v;
            if (refused(changed)) continue;
            ++passed;
            (void)registerAndRead(changed);
        }
    }
    qInstallMessageHandler(old);
    EXPECT_GT(passed, 0u); // names, hashes and file bytes may change freely
}

INSTANTIATE_TEST_SUITE_P(Rcc, BuiltResourceFile, ::testing::Values(TESSIV_TEST_RCC_V1, TESSIV_TEST_RCC_V3));

TEST(ResourceCheck, HandMadeFileReadsBack)
{
    const Bytes good = Forged{}.bytes();
    EXPECT_EQ(resourceDataProblem(good.data(), good.size()), std::nullopt);
    const auto files = registerAndRead(good);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->first, QString(":/checked/d/f"));
    EXPECT_EQ(files.begin()->second, QByteArray("abc"));
}

struct DamageCase {
    const char* name;
    Bytes bytes;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

std::vector<DamageCase> damageCases()
{
    auto forged = [](auto change) {
        Forged f;
        change(f);
        return f.bytes();
    };
    Bytes past{'q', 'r', 'e', 's'};
    for (std::uint32_t v : {3u, 0x1000u, 0x2000u, 0x3000u, 0u}) put32(past, v);
    past.resize(64, 0);
    Bytes magic = Forged{}.bytes();
    magic[0] = 'Q';
    return {
        {"empty", {}},
        {"header_only_offsets_past_the_entry", past},
        {"wrong_magic", magic},
        {"header_cut_short", Bytes{'q', 'r', 'e', 's', 0, 0, 0, 2}},
        {"version_0", forged([](Forged& f) { f.version = 0; })},
        {"version_4", forged([](Forged& f) { f.version = 4; })},
        {"tree_offset_past_the_end", forged([](Forged& f) { f.treeOffset = 0x10000; })},
        {"tree_offset_negative", forged([](Forged& f) { f.treeOffset = 0x80000010; })},
        {"names_offset_past_the_end", forged([](Forged& f) { f.namesOffset = 0xFFFFFFF0; })},
        {"payload_offset_past_the_end", forged([](Forged& f) { f.payloadOffset = 0x7FFFFFF0; })},
        {"root_not_a_folder", forged([](Forged& f) { f.rootFlags = 0; })},
        {"root_children_past_the_tree", forged([](Forged& f) { f.rootCount = 5; })},
        {"child_count_negative", forged([](Forged& f) { f.rootCount = 0xFFFFFFFF; })},
        {"root_its_own_child", forged([](Forged& f) { f.rootFirst = 0; })},
        {"folder_contains_itself", forged([](Forged& f) { f.dirFirst = 1; })},
        {"name_past_the_end", forged([](Forged& f) { f.fileName = 0x4000; })},
        {"name_longer_than_the_file", forged([](Forged& f) { f.nameLength = 0x7000; })},
        {"name_length_negative", forged([](Forged& f) { f.nameLength = 0x8001; })},
        {"name_empty", forged([](Forged& f) { f.nameLength = 0; })},
        {"name_dot", forged([](Forged& f) { f.fileChar = u'.'; })},
        {"name_slash", forged([](Forged& f) { f.fileChar = u'/'; })},
        {"data_offset_past_the_end", forged([](Forged& f) { f.fileData = 0x4000; })},
        {"data_size_past_the_end", forged([](Forged& f) { f.dataSize = 0x10000; })},
        {"data_size_wraps", forged([](Forged& f) { f.dataSize = 0xFFFFFFFF; })},
    };
}

class DamagedResourceFile : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedResourceFile, IsRefused) { EXPECT_TRUE(refused(GetParam().bytes)); }

INSTANTIATE_TEST_SUITE_P(Table, DamagedResourceFile, ::testing::ValuesIn(damageCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResourceCheck, NullPointerIsRefused) { EXPECT_TRUE(resourceDataProblem(nullptr, 100).has_value()); }

} // namespace
