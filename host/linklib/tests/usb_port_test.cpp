// The emulated USB port's files as both ends use them: names, the private
// directories, liveness through the launcher's lock, the descriptor, and
// sockets at paths too long for sun_path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "linklib/usb_port.hpp"

namespace {

namespace fs = std::filesystem;

// XDG_RUNTIME_DIR for one test.
class RuntimeDir {
public:
    // mkdtemp creates a new directory with mode 0700, so ports_root() starts out empty and private
    // for the test. The array must be writable because mkdtemp puts the chosen name over the X's.
    RuntimeDir()
    {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
        char pattern[] = "/tmp/tessiv-usbport-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        dir_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", pattern, 1);
    }
    ~RuntimeDir()
    {
        if (old_)
            ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        std::error_code ignored;
        // A test may have left the modes changed, so owner access is restored before the tree is
        // removed. Errors go into a code because a destructor must not throw.
        fs::permissions(dir_, fs::perms::owner_all, ignored);
        fs::remove_all(dir_, ignored);
    }
    const fs::path& path() const { return dir_; }

private:
    fs::path dir_;
    // Empty means the variable was not set at all, so the destructor unsets it again instead of
    // leaving an empty string behind.
    std::optional<std::string> old_;
};

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask drops
// the file type bits. If lstat fails, st is still zeroed and the result is 0, which cannot pass
// for 0700.
mode_t mode_of(const fs::path& p)
{
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

struct name_case {
    const char* text;
    // Empty when the text must be refused as a port name.
    std::optional<std::uint32_t> serial;
};

class PortName : public ::testing::TestWithParam<name_case> {};

TEST_P(PortName, ParsesOnlyEightLowerCaseHexDigits)
{
    EXPECT_EQ(usbport::parse_port_name(GetParam().text), GetParam().serial);
    // Only accepted names make the round trip: 0x1A2B has to come back as "00001a2b", with its
    // leading zeros.
    if (GetParam().serial) {
        EXPECT_EQ(usbport::port_name(*GetParam().serial), GetParam().text);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, PortName,
                         ::testing::Values(name_case{"00001a2b", 0x1A2B}, name_case{"00ffffff", 0xFFFFFF},
                                           name_case{"ffffffff", 0xFFFFFFFF}, name_case{"00000000", 0},
                                           name_case{"00001A2B", {}}, name_case{"1a2b", {}}, name_case{"000001a2b", {}},
                                           name_case{"0000-1a2", {}}, name_case{"", {}}, name_case{"..", {}}));

TEST(UsbPortRoot, XdgWhenAbsoluteElseTmpPerUser)
{
    RuntimeDir rt;
    EXPECT_EQ(usbport::ports_root(), rt.path() / "tessiv" / "usb");
    ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
    // A relative value counts as no value: the root falls back to the same per-user directory
    // under /tmp as when the variable is unset.
    EXPECT_EQ(usbport::ports_root(), fs::path("/tmp/tessiv-" + std::to_string(::getuid())) / "tessiv" / "usb");
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(usbport::ports_root(), fs::path("/tmp/tessiv-" + std::to_string(::getuid())) / "tessiv" / "usb");
}

TEST(UsbPortDirs, MadePrivateLevelByLevel)
{
    RuntimeDir rt;
    const fs::path port = usbport::ports_root() / "00001a2b";
    // Nothing exists below the runtime directory yet, and a missing level is not a private one.
    ASSERT_FALSE(usbport::private_dirs(port));
    // A level of ours that others could write is closed up.
    fs::create_directories(rt.path() / "tessiv");
    ::chmod((rt.path() / "tessiv").c_str(), 0777);
    usbport::make_private_dirs(port);
    EXPECT_TRUE(usbport::private_dirs(port));
    for (const fs::path& level : {rt.path() / "tessiv", rt.path() / "tessiv" / "usb", port})
        EXPECT_EQ(mode_of(level), 0700u) << level;
    // Made once more: nothing changes.
    usbport::make_private_dirs(port);
    EXPECT_TRUE(usbport::private_dirs(port));

    // A level someone opened up afterwards is not trusted.
    ::chmod((rt.path() / "tessiv" / "usb").c_str(), 0770);
    EXPECT_FALSE(usbport::private_dirs(port));
}

TEST(UsbPortDirs, ALinkedLevelIsRefused)
{
    RuntimeDir rt;
    const fs::path elsewhere = rt.path() / "elsewhere";
    fs::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    // The target belongs to this user and has mode 0700, so a check that followed the link would
    // find nothing wrong. The link itself has to be the reason for refusal.
    fs::create_directory_symlink(elsewhere, rt.path() / "tessiv");
    const fs::path port = usbport::ports_root() / "00001a2b";
    EXPECT_THROW(usbport::make_private_dirs(port), std::runtime_error);
    EXPECT_FALSE(usbport::private_dirs(port));
    EXPECT_FALSE(fs::exists(elsewhere / "usb")) << "created through the link";
}

TEST(UsbPortDirs, AnotherUsersLevelIsRefused)
{
    RuntimeDir rt;
    fs::create_directories(rt.path() / "tessiv");
    // Only root can give a directory away; elsewhere this case cannot be made.
    if (::chown((rt.path() / "tessiv").c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs root to make the case";
    // The level now belongs to uid 65534. Its mode alone does not show this, so the owner has to
    // be compared as well.
    const fs::path port = usbport::ports_root() / "00001a2b";
    EXPECT_THROW(usbport::make_private_dirs(port), std::runtime_error);
    EXPECT_FALSE(usbport::private_dirs(port));
}

TEST(UsbPortDirs, OutsideTheRootIsRefused)
{
    RuntimeDir rt;
    EXPECT_THROW(usbport::make_private_dirs("/tmp/not-the-runtime-dir/tessiv/usb/00001a2b"), std::runtime_error);
    // This path begins with the root's own text, but the three ".." steps climb from usb to
    // tessiv, to the runtime directory and then to /tmp, giving /tmp/x. Comparing the leading text
    // alone would let it through.
    EXPECT_THROW(usbport::make_private_dirs(usbport::ports_root() / ".." / ".." / ".." / "x"), std::runtime_error);
    EXPECT_FALSE(usbport::private_dirs("/tmp/not-the-runtime-dir/tessiv/usb/00001a2b"));
}

TEST(UsbPortLiveness, OnlyWhileTheLockIsHeld)
{
    RuntimeDir rt;
    const fs::path port = usbport::ports_root() / "00001a2b";
    usbport::make_private_dirs(port);
    EXPECT_FALSE(usbport::port_alive(port)) << "no lock file";

    const int lock = ::open((port / usbport::kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    EXPECT_FALSE(usbport::port_alive(port)) << "a lock file nobody holds";

    wire::DiscoveryAnswer a;
    a.serial = 0x1A2B;
    wire::set_text(a.model, "Tessiv30");
    wire::set_text(a.friendly_name, "bench");
    const auto bytes = wire::encode(a);
    {
        // The inner block closes the stream, so the bytes are in the file before read_descriptor
        // looks at it.
        std::ofstream out(port / usbport::kDescriptorFile, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    EXPECT_FALSE(usbport::read_descriptor(port)) << "left over by an instrument that is gone";

    // An flock lock belongs to the open file description, so another open of the same file
    // conflicts with it even within this process. That lets one test play both the launcher and
    // the program that looks for it.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(usbport::port_alive(port));
    auto d = usbport::read_descriptor(port);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->serial, 0x1A2Bu);
    EXPECT_STREQ(d->friendly_name, "bench");

    // A descriptor of another size is not one.
    {
        // Appending makes the file one byte longer than the encoded answer. The lock is still
        // held, so only the size can be the reason for refusal.
        std::ofstream out(port / usbport::kDescriptorFile, std::ios::binary | std::ios::app);
        out << 'x';
    }
    EXPECT_FALSE(usbport::read_descriptor(port));
    ::close(lock);
    // Closing the only descriptor of that open file drops the lock. The lock file itself stays, so
    // its presence alone must not count as life.
    EXPECT_FALSE(usbport::port_alive(port));
}

TEST(UsbPortSockets, PathsLongerThanSunPath)
{
    RuntimeDir rt;
    // sun_path holds 108 bytes on Linux. The runtime directory's name has 26 characters and each
    // level adds 29, so the loop stops after five levels at 171, well past the limit.
    fs::path dir = rt.path();
    while (dir.string().size() < 150) dir /= "a-rather-long-directory-name";
    fs::create_directories(dir);
    const fs::path socket = dir / "ctrl";
    const int listener = usbport::listen_socket(socket, 4);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    EXPECT_TRUE(fs::is_socket(socket));
    const int client = usbport::connect_socket(socket);
    ASSERT_GE(client, 0) << std::strerror(errno);
    int accepted = -1;
    // accept4 may return -1 if the listener does not block, so it is tried up to 100 times, 10 ms
    // apart, or about one second.
    for (int i = 0; i < 100 && accepted < 0; ++i) {
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) ::usleep(10000);
    }
    ASSERT_GE(accepted, 0);
    const char hello = 'O';
    ASSERT_EQ(::send(accepted, &hello, 1, 0), 1);
    char got = 0;
    ASSERT_EQ(::recv(client, &got, 1, 0), 1);
    EXPECT_EQ(got, 'O');
    for (int fd : {accepted, client, listener}) ::close(fd);

    // The caller learns the reason from errno, so whatever connect_socket does after the failure
    // must leave ENOENT in place.
    EXPECT_LT(usbport::connect_socket(dir / "nothing-here"), 0);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
