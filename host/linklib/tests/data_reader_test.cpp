// The data channel's reader against a simple model: whatever sizes the
// messages have and however the stream is cut into writes, the messages come
// out whole, in order, byte for byte; recycled vectors never show what they
// held before; a broken trailer stops the stream.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>
#include <vector>

#include "linklib/data_reader.hpp"
#include "linklib/wire.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds one message as the reader expects it: a header word with the type in its top 8 bits and
// the payload length, counted in 32-bit words, in the low 24, then random payload, then the
// trailer word. The result is 4 * words + 8 bytes, so words = 10 gives 48. `words` has to stay
// below 0x1000000 or it would run into the type.
Bytes message(std::uint8_t type, std::size_t words, std::mt19937& rng)
{
    Bytes m;
    wire::put_u32(m, std::uint32_t{type} << 24 | static_cast<std::uint32_t>(words));
    for (std::size_t i = 0; i < 4 * words; ++i) m.push_back(static_cast<std::uint8_t>(rng()));
    wire::put_u32(m, wire::kDataTrailer);
    return m;
}

struct Pair {
    // -1 marks an end with nothing to close; writer() sets it after closing its own end, so that
    // the destructor doesn't close that number a second time.
    int fds[2] = {-1, -1};
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~Pair()
    {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

// Writes `stream` in pieces of random length, then closes the writing end.
std::thread writer(int& fd, const Bytes& stream, unsigned seed)
{
    // The descriptor and the stream are captured by reference, so both must stay alive until the
    // thread is joined.
    return std::thread([&fd, &stream, seed] {
        std::mt19937 rng(seed);
        std::size_t at = 0;
        while (at < stream.size()) {
            // 1 + rng() % 300 gives pieces of 1 to 300 bytes, which cut headers and trailers
            // apart; the other choice goes up to 400000 bytes, enough to hold several messages at
            // once. The minimum keeps the last piece inside the stream.
            const std::size_t piece = std::min<std::size_t>(stream.size() - at, 1 + rng() % (rng() % 2 ? 300 : 400000));
            const ssize_t n = ::send(fd, stream.data() + at, piece, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
        fd = -1;
    });
}

// Reads until the stream ends; the last result.
linklib::DataReader::Result readAll(linklib::DataReader& reader, int fd, std::vector<Bytes>& got, bool recycle,
                                    std::mt19937& rng)
{
    const linklib::DataReader::Deliver deliver = [&](Bytes&& m) {
        // `m` has a name, so this copies it; the original stays intact to be handed back below.
        got.push_back(m);
        if (recycle) {
            // Takes off 0 to 4 bytes. The shortest message has 8, so the size can't wrap below
            // zero.
            m.resize(m.size() - rng() % 5); // as a receiver without the trailer hands it back
            reader.recycle(std::move(m));
        }
    };
    // `again` means that the stream is still open but has no more for now. The poll only avoids a
    // busy loop: after data or after a second without any, the reader is simply asked again.
    for (;;) {
        const auto r = reader.read(fd, deliver);
        if (r != linklib::DataReader::Result::again) return r;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 1000);
    }
}

class Streams : public testing::TestWithParam<unsigned> {};

TEST_P(Streams, ComeOutWholeAndInOrder)
{
    std::mt19937 rng(GetParam());
    std::vector<Bytes> sent;
    Bytes stream;
    const int count = 20 + static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) {
        // Empty, small, around the staging sizes, and chunk-sized messages.
        static const std::size_t sizes[] = {0, 1, 10, 1023, 1024, 1025, 16383, 16384, 65536, 65537};
        // One message in three takes a size from the table; of the rest, one in three has 0 to 199
        // words and the others 65536 to 65538, that is 262152 to 262160 bytes with header and
        // trailer.
        const std::size_t words = rng() % 3 == 0   ? sizes[rng() % std::size(sizes)]
                                  : rng() % 3 == 0 ? rng() % 200
                                                   : 0x10000 + rng() % 3;
        sent.push_back(message(static_cast<std::uint8_t>(rng()), words, rng));
        stream.insert(stream.end(), sent.back().begin(), sent.back().end());
    }
    for (bool recycle : {false, true}) {
        SCOPED_TRACE(recycle ? "recycling" : "fresh vectors");
        Pair p;
        std::thread w = writer(p.fds[1], stream, GetParam() + 1);
        linklib::DataReader reader;
        std::vector<Bytes> got;
        EXPECT_EQ(readAll(reader, p.fds[0], got, recycle, rng), linklib::DataReader::Result::closed);
        w.join();
        // Checked after the join, because a failed ASSERT returns at once, and destroying a thread
        // that is still joinable ends the whole program.
        ASSERT_EQ(got.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << "message " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Streams, testing::Range(1u, 11u));

// Flips one bit in the last trailer byte of the second message, once with 2 payload words and once
// with 0x10000. The intact message before it must still be delivered, and the broken one must not.
TEST(DataReader, ABrokenTrailerStopsTheStream)
{
    std::mt19937 rng(3);
    for (std::size_t words : {std::size_t{2}, std::size_t{0x10000}}) {
        Bytes good = message(0x10, 5, rng);
        Bytes bad = message(0x10, words, rng);
        bad.back() ^= 1;
        Bytes stream = good;
        stream.insert(stream.end(), bad.begin(), bad.end());
        Pair p;
        std::thread w = writer(p.fds[1], stream, 9);
        linklib::DataReader reader;
        std::vector<Bytes> got;
        EXPECT_EQ(readAll(reader, p.fds[0], got, false, rng), linklib::DataReader::Result::out_of_step);
        // The join can't hang: the broken byte is the last of the stream, so the reader has taken
        // everything in before it can report the error.
        w.join();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0] == good);
    }
}

// Sends 1000 of the first message's 262152 bytes, then resets. Without the reset, the 48 bytes of
// the second message would count as more payload of the first and nothing would be delivered.
TEST(DataReader, AResetStartsAtTheNextByte)
{
    std::mt19937 rng(4);
    Bytes first = message(0x10, 0x10000, rng);
    Bytes second = message(0xC1, 10, rng);
    Pair p;
    ASSERT_EQ(::send(p.fds[1], first.data(), 1000, 0), 1000); // a message cut short
    linklib::DataReader reader;
    std::vector<Bytes> got;
    EXPECT_EQ(reader.read(p.fds[0], [&](Bytes&& m) { got.push_back(m); }), linklib::DataReader::Result::again);
    reader.reset();
    ASSERT_EQ(::send(p.fds[1], second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
    // Still `again` and not `closed`, since the writing end stays open.
    EXPECT_EQ(reader.read(p.fds[0], [&](Bytes&& m) { got.push_back(m); }), linklib::DataReader::Result::again);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == second);
}

} // namespace
