#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "veskcore/redis/RedisPushReader.h"

namespace {

using veskcore::RedisPush;
using namespace std::string_literals;

// What the daemon pushes on a subscribed connection, as the bytes of RESP2, and
// what each reply reads as.
const std::string kStream =
    "*3\r\n$9\r\nsubscribe\r\n$6\r\norders\r\n:1\r\n"
    "*3\r\n$7\r\nmessage\r\n$6\r\norders\r\n$6\r\na\r\nb\x00!\r\n"
    "*4\r\n$8\r\npmessage\r\n$3\r\no.*\r\n$3\r\no.x\r\n$0\r\n\r\n"
    "-NOPERM this user has no permissions\r\n"
    "*3\r\n$11\r\nunsubscribe\r\n$-1\r\n:0\r\n"
    "+PONG\r\n"
    "*5\r\n:1\r\n:2\r\n:3\r\n:4\r\n:5\r\n"
    "*3\r\n$7\r\nmessage\r\n$1\r\nz\r\n$3\r\nend\r\n"s;  // a string literal: it holds a NUL

void expectStream(veskcore::RedisPushReader& reader)
{
    RedisPush push;
    std::string reason;
    ASSERT_TRUE(reader.Next(push, reason)) << reason;
    EXPECT_EQ(push.kind, RedisPush::Array);
    ASSERT_EQ(push.count, 3u);
    EXPECT_EQ(push.elements[0], "subscribe");
    EXPECT_EQ(push.elements[2], "1");
    ASSERT_TRUE(reader.Next(push, reason)) << reason;
    ASSERT_EQ(push.count, 3u);
    EXPECT_EQ(push.elements[2], "a\r\nb\x00!"s);  // a payload holds any bytes
    ASSERT_TRUE(reader.Next(push, reason)) << reason;
    ASSERT_EQ(push.count, 4u);
    EXPECT_EQ(push.elements[1], "o.*");
    EXPECT_EQ(push.elements[2], "o.x");
    EXPECT_EQ(push.elements[3], "");
    ASSERT_TRUE(reader.Next(push, reason)) << reason;
    EXPECT_EQ(push.kind, RedisPush::Error);
    EXPECT_EQ(push.error, "NOPERM this user has no permissions");
    ASSERT_TRUE(reader.Next(push, reason)) << reason;
    EXPECT_EQ(push.kind, RedisPush::Array);
    EXPECT_EQ(push.elements[1], "");  // a nil
    ASSERT_TRUE(reader.Next(push, reason)) << reason;
    EXPECT_EQ(push.kind, RedisPush::Other);  // a status
    ASSERT_TRUE(reader.Next(push, reason)) << reason;
    EXPECT_EQ(push.kind, RedisPush::Other);  // more elements than any push has
    ASSERT_TRUE(reader.Next(push, reason)) << reason;
    EXPECT_EQ(push.elements[2], "end");
    EXPECT_EQ(reader.Unread(), 0u);
}

struct Pair {
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~Pair()
    {
        close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
    void Write(const std::string& bytes)
    {
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void CloseWriter()
    {
        close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

TEST(RedisPushReader, ReadsEveryReplyOfAWholeStream)
{
    Pair pair;
    pair.Write(kStream);
    veskcore::RedisPushReader reader(pair.fds[0]);
    expectStream(reader);
}

TEST(RedisPushReader, ReadsRepliesThatArriveAByteAtATime)
{
    Pair pair;
    std::thread writer([&] {
        for (char c : kStream) pair.Write(std::string(1, c));
    });
    veskcore::RedisPushReader reader(pair.fds[0]);
    expectStream(reader);
    writer.join();
}

TEST(RedisPushReader, AReplyLargerThanItsBufferIsReadWhole)
{
    Pair pair;
    const std::string payload(600 << 10, 'p');
    std::thread writer([&] {
        pair.Write("*3\r\n$7\r\nmessage\r\n$1\r\nc\r\n$" + std::to_string(payload.size()) + "\r\n" + payload + "\r\n");
    });
    veskcore::RedisPushReader reader(pair.fds[0]);
    RedisPush push;
    std::string reason;
    ASSERT_TRUE(reader.Next(push, reason)) << reason;
    EXPECT_EQ(push.elements[2], payload);
    writer.join();
}

struct FailureCase {
    std::string name;
    std::string bytes;
    std::string reason;
};

class RedisPushReaderFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(RedisPushReaderFailure, SaysWhyItReadsNoMore)
{
    Pair pair;
    pair.Write(GetParam().bytes);
    pair.CloseWriter();
    veskcore::RedisPushReader reader(pair.fds[0]);
    RedisPush push;
    std::string reason;
    EXPECT_FALSE(reader.Next(push, reason));
    EXPECT_EQ(reason, GetParam().reason);
}

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Streams, RedisPushReaderFailure,
                         testing::Values(FailureCase{"nothing", "", "Server closed the connection"},
                                         FailureCase{"cut short", "*3\r\n$7\r\nmess", "Server closed the connection"},
                                         FailureCase{"unknown type", "?what\r\n",
                                                     "the daemon sent what is no reply of a subscribed connection"},
                                         FailureCase{"no count", "*x\r\n",
                                                     "the daemon sent what is no reply of a subscribed connection"},
                                         FailureCase{"nested", "*1\r\n*1\r\n:1\r\n",
                                                     "the daemon sent what is no reply of a subscribed connection"}));

}  // namespace
