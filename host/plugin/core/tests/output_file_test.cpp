// The output of a download: real files of each kind at its name, what the
// name holds before and after the commit, and a SigMF-like pair whose
// second file cannot take its name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "plugin/core/file_writer.hpp"
#include "plugin/core/output_file.hpp"
#include "testkit/temp_dir.hpp"
#include "zellib/exception_format.hpp"

namespace {

namespace fs = std::filesystem;
using StreamCask::FileWriter;
using StreamCask::OutputExists;
using StreamCask::OutputFile;
using tessiv::testkit::TempDir;

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

void writeAll(OutputFile& out, const std::string& text)
{
    FileWriter w(out.releaseFd(), out.label(), text.size());
    w.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    w.close();
}

template <typename F> std::string failure(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

// The names in a folder, sorted.
std::vector<std::string> names(const fs::path& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(OutputFile, ANewFileTakesItsNameOnlyAtCommit)
{
    TempDir dir;
    const fs::path out = dir / "out.raw";
    OutputFile o = OutputFile::open(out.string(), false);
    EXPECT_FALSE(o.direct());
    const std::string temp = fs::path(o.writingPath()).filename().string();
    EXPECT_EQ(fs::path(o.writingPath()).parent_path(), dir.path());
    EXPECT_EQ(temp.substr(0, 9), ".out.raw-");
    EXPECT_EQ(temp.size(), 15u);
    writeAll(o, "samples");
    EXPECT_FALSE(fs::exists(out));
    o.commit();
    EXPECT_EQ(slurp(out), "samples");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"out.raw"});
    // The usual permissions, not the temporary file's own 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(out).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST(OutputFile, AnExistingFileIsReplacedOnlyWhenAllowed)
{
    TempDir dir;
    const fs::path out = dir / "out";
    spit(out, "older");
    ::chmod(out.c_str(), 0640);
    EXPECT_EQ(failure([&] { OutputFile::open(out.string(), false); }), out.string() + " exists; it is not overwritten");
    EXPECT_THROW(OutputFile::open(out.string(), false), OutputExists);
    {
        OutputFile o = OutputFile::open(out.string(), true);
        writeAll(o, "newer");
        EXPECT_EQ(slurp(out), "older"); // until the commit
        o.commit();
    }
    EXPECT_EQ(slurp(out), "newer");
    EXPECT_EQ(fs::status(out).permissions(), static_cast<fs::perms>(0640));
    // Not committed: the older file stays, the temporary goes.
    {
        OutputFile o = OutputFile::open(out.string(), true);
        writeAll(o, "lost");
    }
    EXPECT_EQ(slurp(out), "newer");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"out"});
}

// A file that appears at the name while the download runs is not replaced.
TEST(OutputFile, ANameTakenMeanwhileIsNotReplaced)
{
    TempDir dir;
    const fs::path out = dir / "out";
    OutputFile o = OutputFile::open(out.string(), false);
    writeAll(o, "new");
    spit(out, "someone else's");
    EXPECT_THROW(o.commit(), OutputExists);
    EXPECT_EQ(slurp(out), "someone else's");
}

TEST(OutputFile, AFifoIsWrittenStraightThrough)
{
    TempDir dir;
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = slurp(fifo); });
    {
        OutputFile o = OutputFile::open(fifo.string(), false); // no --force needed
        EXPECT_TRUE(o.direct());
        EXPECT_EQ(o.writingPath(), fifo.string());
        writeAll(o, "through the pipe");
        o.commit();
    }
    reader.join();
    EXPECT_EQ(got, "through the pipe");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"pipe"});
}

// A device node of the test's own (the null device's numbers): written
// through, still a device afterwards. Making one needs root.
TEST(OutputFile, ACharacterDeviceIsWrittenStraightThrough)
{
    TempDir dir;
    const fs::path node = dir / "null";
    if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "mknod needs root (" << std::strerror(errno) << ")";
    {
        OutputFile o = OutputFile::open(node.string(), false);
        EXPECT_TRUE(o.direct());
        writeAll(o, std::string(100000, 'x'));
        o.commit();
    }
    EXPECT_TRUE(fs::is_character_file(fs::symlink_status(node)));
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"null"});
}

TEST(OutputFile, ASymbolicLinkIsFollowedNotReplaced)
{
    TempDir dir;
    fs::create_directories(dir / "elsewhere");
    const fs::path target = dir / "elsewhere" / "target";
    const fs::path link = dir / "link";
    spit(target, "older");
    fs::create_symlink("elsewhere/target", link);
    // The link's target is an existing file: the same rule as for the file.
    EXPECT_EQ(failure([&] { OutputFile::open(link.string(), false); }),
              (dir / "elsewhere/target").string() + " exists; it is not overwritten");
    {
        OutputFile o = OutputFile::open(link.string(), true);
        EXPECT_EQ(o.path(), (dir / "elsewhere/target").string());
        writeAll(o, "newer");
        o.commit();
    }
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(slurp(target), "newer");
    EXPECT_EQ(names(dir / "elsewhere"), std::vector<std::string>{"target"});

    // A link to a name not there yet: the file is made there.
    const fs::path dangling = dir / "dangling";
    fs::create_symlink(dir / "elsewhere" / "fresh", dangling);
    {
        OutputFile o = OutputFile::open(dangling.string(), false);
        writeAll(o, "fresh");
        o.commit();
    }
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dangling)));
    EXPECT_EQ(slurp(dir / "elsewhere" / "fresh"), "fresh");

    // A link to a FIFO: through.
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir / "to-pipe");
    std::string got;
    std::thread reader([&] { got = slurp(fifo); });
    {
        OutputFile o = OutputFile::open((dir / "to-pipe").string(), false);
        EXPECT_TRUE(o.direct());
        writeAll(o, "piped");
    }
    reader.join();
    EXPECT_EQ(got, "piped");

    // A pipe behind the system's own links (/proc/self/fd/N, as
    // /dev/stdout is): through, not a file beside the link.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    {
        OutputFile o = OutputFile::open("/proc/self/fd/" + std::to_string(ends[1]), false);
        EXPECT_TRUE(o.direct());
        writeAll(o, "to the pipe");
    }
    ::close(ends[1]);
    char got2[32] = {};
    EXPECT_EQ(::read(ends[0], got2, sizeof got2), 11);
    EXPECT_STREQ(got2, "to the pipe");
    ::close(ends[0]);

    // A loop of links is refused with its reason.
    fs::create_symlink("b", dir / "a");
    fs::create_symlink("a", dir / "b");
    EXPECT_EQ(failure([&] { OutputFile::open((dir / "a").string(), true); }),
              "Cannot open file " + (dir / "a").string() + ": Too many levels of symbolic links");
}

TEST(OutputFile, WhatIsNeitherFileNorStreamIsRefused)
{
    TempDir dir;
    fs::create_directories(dir / "folder");
    const fs::path sock = dir / "sock";
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    struct Case {
        std::string out;
        std::string message;
    } cases[] = {
        {(dir / "folder").string(), "Cannot open file " + (dir / "folder").string() + ": it is a folder"},
        {(dir / "folder").string() + "/", "Cannot open file " + (dir / "folder").string() + "/: it is a folder"},
        {sock.string(), "Cannot open file " + sock.string() + ": it is neither a file, a FIFO nor a character device"},
        {(dir / "no" / "x").string(),
         "Cannot open file " + (dir / "no" / "x").string() + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(failure([&] { OutputFile::open(c.out, true); }), c.message);
    }
    ::close(s);
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(sock)));
}

// Every legal length of a name works: the temporary name is short.
TEST(OutputFile, NamesOfEveryLength)
{
    TempDir dir;
    for (std::size_t n = 1; n <= 255; ++n) {
        SCOPED_TRACE(n);
        const std::string name(n, static_cast<char>('a' + n % 26));
        const fs::path out = dir / name;
        OutputFile o = OutputFile::open(out.string(), false);
        EXPECT_LE(fs::path(o.writingPath()).filename().string().size(), 40u);
        writeAll(o, name);
        o.commit();
        EXPECT_EQ(slurp(out), name);
        fs::remove(out);
    }
    // A name cut inside a UTF-8 character: cut before it.
    const std::string wide = std::string(31, 'x') + "\xc3\xa9" + "tail";
    EXPECT_EQ(fs::path(StreamCask::temporaryTemplate((dir / wide).string())).filename().string(),
              "." + std::string(31, 'x') + "-XXXXXX");
    // A download that did not complete: OUT.partial where that fits,
    // otherwise the temporary name.
    for (std::size_t n : {std::size_t{247}, std::size_t{248}, std::size_t{255}}) {
        SCOPED_TRACE(n);
        const fs::path out = dir / std::string(n, 'p');
        OutputFile o = OutputFile::open(out.string(), false);
        const std::string temp = o.writingPath();
        writeAll(o, "part");
        const std::string kept = o.keep(".partial");
        EXPECT_EQ(kept, n <= 247 ? out.string() + ".partial" : temp);
        EXPECT_EQ(slurp(kept), "part");
        EXPECT_FALSE(fs::exists(out));
        fs::remove(kept);
    }
}

// .partial is never taken where it is not a regular file.
TEST(OutputFile, KeepDoesNotReplaceALinkAtThePartialName)
{
    TempDir dir;
    spit(dir / "precious", "precious");
    fs::create_symlink(dir / "precious", dir / "out.partial");
    OutputFile o = OutputFile::open((dir / "out").string(), false);
    const std::string temp = o.writingPath();
    writeAll(o, "part");
    EXPECT_EQ(o.keep(".partial"), temp);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "out.partial")));
    EXPECT_EQ(slurp(dir / "precious"), "precious");
}

// A pair: an older pair is whole until both new files have their names;
// when the second cannot take its name, the older pair is back as it was,
// and with no older pair nothing of the new one keeps a name.
TEST(OutputFile, APairTakesItsNamesTogetherOrNotAtAll)
{
    TempDir dir;
    const fs::path data = dir / "x.sigmf-data", meta = dir / "x.sigmf-meta";
    const auto pair = [&](const std::string& d, const std::string& m, bool blockMeta) {
        OutputFile a = OutputFile::open(data.string(), true);
        OutputFile b = OutputFile::open(meta.string(), true);
        writeAll(a, d);
        writeAll(b, m);
        if (blockMeta) {
            // The second name taken by a folder (with something in it)
            // after the check: its rename fails.
            fs::remove(meta);
            fs::create_directories(meta / "in-the-way");
        }
        OutputFile::commitPair(a, b);
    };
    pair("data 1", "meta 1", false);
    EXPECT_EQ(slurp(data), "data 1");
    EXPECT_EQ(slurp(meta), "meta 1");

    {
        const std::string why = failure([&] { pair("data 2", "meta 2", true); });
        EXPECT_EQ(why.rfind("Cannot rename", 0), 0u) << why;
    }
    EXPECT_EQ(slurp(data), "data 1"); // the older data file is back
    EXPECT_TRUE(fs::is_directory(meta));
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"x.sigmf-data", "x.sigmf-meta"}));

    // No older pair: nothing of the new one stays.
    fs::remove_all(data);
    fs::remove_all(meta);
    const std::string why = failure([&] { pair("data 3", "meta 3", true); });
    EXPECT_EQ(why.rfind("Cannot rename", 0), 0u) << why;
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"x.sigmf-meta"});

    // And once the way is clear, both take their names.
    fs::remove_all(meta);
    pair("data 4", "meta 4", false);
    EXPECT_EQ(slurp(data), "data 4");
    EXPECT_EQ(slurp(meta), "meta 4");
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"x.sigmf-data", "x.sigmf-meta"}));
}

} // namespace
