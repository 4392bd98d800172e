#include <gtest/gtest.h>

#include <string>

#include "veskcore/DaemonUrl.h"

using veskcore::DaemonUrls;
using veskcore::MaskUrl;
using veskcore::ParseDaemonUrls;
using veskcore::Scrub;

TEST(ParseDaemonUrls, DefaultsToTheLocalDaemon)
{
    for (const char* value : {"", "  "}) {
        DaemonUrls daemon;
        std::string reason;
        ASSERT_TRUE(ParseDaemonUrls(value, daemon, reason)) << reason;
        ASSERT_EQ(daemon.urls.size(), 1u);
        EXPECT_EQ(daemon.urls[0], "nats://127.0.0.1:4222");
        EXPECT_EQ(daemon.shown, "nats://127.0.0.1:4222");
        EXPECT_FALSE(daemon.secure);
    }
}

TEST(ParseDaemonUrls, SplitsAListAndMasksItsUserInformation)
{
    DaemonUrls daemon;
    std::string reason;
    ASSERT_TRUE(ParseDaemonUrls("nats://alice:s3cret@10.0.0.1:4222, tls://T0kenValue@host-b,NATS://[::1]:5222", daemon, reason))
        << reason;
    ASSERT_EQ(daemon.urls.size(), 3u);
    EXPECT_EQ(daemon.urls[0], "nats://alice:s3cret@10.0.0.1:4222");
    EXPECT_EQ(daemon.urls[1], "tls://T0kenValue@host-b");
    EXPECT_EQ(daemon.urls[2], "NATS://[::1]:5222");
    EXPECT_EQ(daemon.shown, "nats://***@10.0.0.1:4222,tls://***@host-b,NATS://[::1]:5222");
    EXPECT_TRUE(daemon.secure);
    EXPECT_EQ(Scrub("failed for alice:s3cret and s3cret and T0kenValue", daemon.secrets), "failed for *** and *** and ***");
}

TEST(ParseDaemonUrls, RejectsMalformedItemsWithoutShowingTheirSecrets)
{
    static const struct {
        const char* value;
        const char* fault;
    } cases[] = {
        {"127.0.0.1:4222", "item 1 '127.0.0.1:4222': it has no scheme"},
        {"pw0rd@127.0.0.1:4222", "item 1 '***@127.0.0.1:4222': it has no scheme"},
        {"http://user:pw0rd@host:4222", "item 1 'http://***@host:4222': its scheme 'http' is not nats:// or tls://"},
        {"nats://a:4222,,nats://b:4222", "item 2: it is empty"},
        {"nats://a:4222,", "item 2: it is empty"},
        {"nats://", "item 1 'nats://': it has no host"},
        {"nats://user:pw0rd@", "item 1 'nats://***@': it has no host"},
        {"nats://user:pw0rd@:4222", "item 1 'nats://***@:4222': it has no host"},
        {"nats://@host:4222", "its user information before '@' is empty"},
        {"nats://host:port", "its port is not a number from 1 to 65535"},
        {"nats://user:pw0rd@host:70000", "item 1 'nats://***@host:70000': its port is not a number from 1 to 65535"},
        {"nats://host:0", "its port is not a number from 1 to 65535"},
        {"nats://host:", "its port is not a number from 1 to 65535"},
        {"nats://host:4222/path", "a server URL takes no path"},
        {"nats://ho st:4222", "its host is malformed"},
        {"nats://[::1:4222", "lacks the closing ']'"},
    };
    for (const auto& c : cases) {
        DaemonUrls daemon;
        std::string reason;
        EXPECT_FALSE(ParseDaemonUrls(c.value, daemon, reason)) << c.value;
        EXPECT_NE(reason.find("VESK_DAEMON is malformed"), std::string::npos) << reason;
        EXPECT_NE(reason.find(c.fault), std::string::npos) << "value: " << c.value << "\nreason: " << reason;
        EXPECT_EQ(reason.find("pw0rd"), std::string::npos) << reason;
        EXPECT_TRUE(daemon.urls.empty());
    }
}

TEST(MaskUrl, HidesOnlyTheUserInformation)
{
    EXPECT_EQ(MaskUrl("nats://u:p@host:4222"), "nats://***@host:4222");
    EXPECT_EQ(MaskUrl("nats://token@host"), "nats://***@host");
    EXPECT_EQ(MaskUrl("nats://host:4222"), "nats://host:4222");
    EXPECT_EQ(MaskUrl("nats://u:p@ss@host"), "nats://***@host");
}
