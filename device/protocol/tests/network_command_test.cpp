// DoNetwork in-process with a substituted interface list: the flash record
// from boot block 3 and the live values of "eth0".
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <unistd.h>

#include "platform/nodes.hpp"
#include "platform/system.hpp"
#include "protocol/control.hpp"
#include "protocol/identity_commands.hpp"
#include "queues/msgque.hpp"
#include "runtime/flash.hpp"
#include "testkit/temp_dir.hpp"

namespace {

// One interface entry with storage for its addresses.
struct entry {
    // A null address, netmask or broadcast text stands for an address the interface does not have:
    // its node then gets a null pointer, as getifaddrs reports it.
    std::string name;
    int family = AF_INET;
    const char* address = nullptr;
    const char* netmask = nullptr;
    const char* broadcast = nullptr;
};

// What fake_list will hand out, in list order. SetUp empties it, so a test that sets nothing sees
// an empty list.
std::vector<entry> g_entries;
// Non-zero makes fake_list fail with this value in errno.
int g_list_error = 0;
bool g_released = false;

// Backing store of the list handed out. The nodes point into the other two vectors, so neither may
// reallocate while a list is being built. It stays valid until the next fake_list call replaces
// it.
struct built {
    std::vector<ifaddrs> nodes;
    std::vector<sockaddr_storage> addresses;
    std::vector<std::string> names;
};
built g_built;

// Returns a pointer into g_built.addresses, which holds only because fake_list reserved the room
// beforehand. A null text uses no slot.
sockaddr* make_address(int family, const char* text)
{
    if (!text)
        return nullptr;
    g_built.addresses.emplace_back();
    sockaddr_storage& s = g_built.addresses.back();
    std::memset(&s, 0, sizeof s);
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&s);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, text, &in->sin_addr);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
        in6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &in6->sin6_addr);
    }
    return reinterpret_cast<sockaddr*>(&s);
}

int fake_list(ifaddrs** out)
{
    if (g_list_error) {
        // Same contract as getifaddrs: -1 with the reason in errno, and the out pointer left
        // alone.
        errno = g_list_error;
        return -1;
    }
    g_built = {};
    g_built.nodes.resize(g_entries.size());
    // At most three addresses per entry: address, netmask and broadcast. Without the reserve, a
    // later emplace_back could move the storage and leave earlier nodes with dangling pointers.
    g_built.addresses.reserve(3 * g_entries.size());
    // Needed for the names too: a short string keeps its characters inside the string object, so
    // moving the object would invalidate data().
    g_built.names.reserve(g_entries.size());
    for (std::size_t i = 0; i < g_entries.size(); ++i) {
        const entry& e = g_entries[i];
        ifaddrs& n = g_built.nodes[i];
        std::memset(&n, 0, sizeof n);
        g_built.names.push_back(e.name);
        n.ifa_name = g_built.names.back().data();
        n.ifa_addr = make_address(e.family, e.address);
        n.ifa_netmask = make_address(e.family, e.netmask);
        n.ifa_broadaddr = make_address(e.family, e.broadcast);
        // The nodes vector already has its final size, so pointing at the next element is valid
        // before that element is filled in.
        n.ifa_next = i + 1 < g_entries.size() ? &g_built.nodes[i + 1] : nullptr;
    }
    *out = g_entries.empty() ? nullptr : g_built.nodes.data();
    return 0;
}

// Nothing is freed, since g_built owns the memory; only the fact of the call is kept for the tests
// to check.
void fake_release(ifaddrs*) { g_released = true; }

class Network : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The flash behind the handler: an emulated instrument of our own
        // (replacing whatever another suite of this process left behind).
        root_ = tessiv::testkit::make_temp_dir("tessiv-net");
        // Set before platform::init runs, so that it starts with the new directory in the
        // environment.
        setenv("TESSIV_ROOT", root_.c_str(), 1);
        platform::init();
    }
    static void TearDownTestSuite()
    {
        if (!root_.empty()) {
            // The error_code overload keeps a failed removal from throwing out of the teardown.
            std::error_code ignored;
            std::filesystem::remove_all(root_, ignored);
        }
    }
    void SetUp() override
    {
        // DoReset and DoPwrDn keep flash_mutex for the rest of the process;
        // after one ran in-process the flash can no longer be read here.
        if (!flash_mutex.try_lock())
            GTEST_SKIP() << "flash_mutex is held by an earlier reset in this process";
        // The lock was only a probe and is given back before the handler runs.
        flash_mutex.unlock();
        // The process id keeps test processes running side by side from colliding on the queue
        // name.
        std::string name = "/tessiv-net-" + std::to_string(getpid());
        mq_attr attr{};
        attr.mq_maxmsg = 8;
        attr.mq_msgsize = kErrQueMessageSize;
        // O_NONBLOCK lets queued() stop at an empty queue instead of waiting; O_EXCL refuses a
        // queue that already exists.
        queue_ = mq_open(name.c_str(), O_RDWR | O_NONBLOCK | O_CREAT | O_EXCL, 0600, &attr);
        ASSERT_NE(queue_, mqd_t(-1)) << std::strerror(errno);
        // Unlinking at once leaves no name behind even if the test crashes; the queue lives on
        // until its descriptor is closed.
        mq_unlink(name.c_str());
        saved_queue_ = ErrQue;
        ErrQue = queue_;
        // Also the sign for TearDown that SetUp got far enough to replace something.
        saved_lister_ = network_interfaces;
        network_interfaces = {fake_list, fake_release};
        g_entries.clear();
        g_list_error = 0;
        g_released = false;
        // Boot block 3 of partition 1: the launcher's network record.
        std::ifstream in(platform::path("/dev/mtd1"), std::ios::binary);
        std::string boot((std::istreambuf_iterator<char>(in)), {});
        ASSERT_GE(boot.size(), 4 * 256u);
        // Blocks are 256 bytes, so block 3 starts at byte 768. The size check above keeps this
        // copy inside the string.
        flash_.assign(boot.begin() + 3 * 256, boot.begin() + 3 * 256 + 16);
    }
    void TearDown() override
    {
        if (!saved_lister_.list)
            return; // skipped before anything was replaced
        network_interfaces = saved_lister_;
        ErrQue = saved_queue_;
        if (queue_ != mqd_t(-1))
            mq_close(queue_);
    }

    // Splits a successful reply: after the 4-byte header come 16 bytes from flash and three 32-bit
    // live values, 16 + 3 * 4 = 28. Returns the live values in the order address, netmask,
    // broadcast.
    std::vector<std::uint32_t> live(int length)
    {
        std::vector<std::uint32_t> out(3);
        EXPECT_EQ(length, 28);
        std::memcpy(out.data(), tx_buffer + 4 + 16, 12);
        EXPECT_EQ(std::memcmp(tx_buffer + 4, flash_.data(), 16), 0) << "flash record first";
        return out;
    }
    // Drains the queue, so a second call would return only texts sent in between.
    std::vector<std::string> queued()
    {
        std::vector<std::string> texts;
        char message[kErrQueMessageSize];
        // The buffer has the queue's full message size, which mq_receive requires. On an empty
        // queue it returns -1 and ends the loop.
        while (mq_receive(queue_, message, sizeof message, nullptr) > 0)
            texts.emplace_back(message);
        return texts;
    }

    static inline std::filesystem::path root_;
    mqd_t queue_ = mqd_t(-1);
    mqd_t saved_queue_ = mqd_t(-1);
    interface_lister saved_lister_{};
    std::string flash_;
};

TEST_F(Network, WithoutEth0TheLiveValuesAreZero)
{
    g_entries = {{"lo", AF_INET, "127.0.0.1", "255.0.0.0", nullptr},
                 {"eth1", AF_INET, "10.1.2.3", "255.255.0.0", "10.1.255.255"}};
    // Fills the payload with a non-zero pattern, so the zeros expected below must have been
    // written by the handler.
    std::memset(tx_buffer + 4, 0xEE, 28);
    EXPECT_EQ(live(DoNetwork({})), (std::vector<std::uint32_t>{0, 0, 0}));
    EXPECT_TRUE(g_released);
}

TEST_F(Network, EmptyListIsNoEth0) { EXPECT_EQ(live(DoNetwork({})), (std::vector<std::uint32_t>{0, 0, 0})); }

TEST_F(Network, FirstIpv4EntryOfEth0InHostOrder)
{
    // The IPv6 entry comes first and a second IPv4 entry last, so neither matching by name alone
    // nor taking the last match would pass.
    g_entries = {{"eth0", AF_INET6, "fe80::1", "ffff:ffff:ffff:ffff::", nullptr},
                 {"lo", AF_INET, "127.0.0.1", "255.0.0.0", nullptr},
                 {"eth0", AF_INET, "192.168.1.20", "255.255.255.0", "192.168.1.255"},
                 {"eth0", AF_INET, "10.0.0.5", "255.0.0.0", "10.255.255.255"}};
    EXPECT_EQ(live(DoNetwork({})), (std::vector<std::uint32_t>{0xC0A80114, 0xFFFFFF00, 0xC0A801FF}));
    EXPECT_TRUE(g_released);
}

TEST_F(Network, MissingMaskAndBroadcastStayZero)
{
    g_entries = {{"eth0", AF_INET, "172.16.0.9", nullptr, nullptr}};
    EXPECT_EQ(live(DoNetwork({})), (std::vector<std::uint32_t>{0xAC100009, 0, 0}));
}

TEST_F(Network, ListFailureFailsTheCommand)
{
    g_list_error = ENOMEM;
    tx_buffer[0] = 0xFC;
    tx_buffer[1] = 0x12;
    EXPECT_EQ(DoNetwork({}), -1);
    auto texts = queued();
    ASSERT_EQ(texts.size(), 1u);
    // Searched for rather than compared whole, since the message carries more than this part.
    EXPECT_NE(texts[0].find("DoNetwork : Failed to get current network address : "), std::string::npos) << texts[0];
}

TEST_F(Network, PayloadIsRefused)
{
    std::uint8_t one = 0;
    // A single byte is enough: the command takes no payload at all.
    EXPECT_EQ(DoNetwork(payload_t(&one, 1)), -1);
    auto texts = queued();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("DoNetwork : Incorrect payload length"), std::string::npos);
}

} // namespace
