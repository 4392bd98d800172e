#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veskbase/DaemonUrl.h"

using veskcore::DaemonUrls;
using veskcore::MaskUrl;
using veskcore::ParseDaemonUrls;
using veskcore::Scrub;
using veskcore::UserInfo;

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

TEST(ParseDaemonUrls, SplitsAListAndTakesItsUserInformationApart)
{
    DaemonUrls daemon;
    std::string reason;
    const char* value = "nats://alice:s3cret@10.0.0.1:4222, tls://alice:s3cret@host-b,NATS://[::1]:5222";
    ASSERT_TRUE(ParseDaemonUrls(value, daemon, reason)) << reason;
    ASSERT_EQ(daemon.urls.size(), 3u);
    EXPECT_EQ(daemon.urls[0], "nats://10.0.0.1:4222");
    EXPECT_EQ(daemon.urls[1], "tls://host-b");
    EXPECT_EQ(daemon.urls[2], "NATS://[::1]:5222");
    EXPECT_EQ(daemon.shown, "nats://***@10.0.0.1:4222,tls://***@host-b,NATS://[::1]:5222");
    EXPECT_EQ(daemon.userInfo, (UserInfo{"alice", "s3cret", ""}));
    EXPECT_TRUE(daemon.secure);
    EXPECT_EQ(Scrub("failed for alice:s3cret and s3cret", daemon.secrets), "failed for *** and ***");
}

TEST(ParseDaemonUrls, DecodesThePercentEncodedUserInformationAndScrubsBothForms)
{
    static const struct {
        const char* value;
        UserInfo decoded;
        const char* shown;  // a text with the secrets as given and decoded
    } cases[] = {
        {"nats://wat%40cher:p%40ss%25w0rd%3Ax@host", {"wat@cher", "p@ss%w0rd:x", ""}, "p%40ss%25w0rd%3Ax p@ss%w0rd:x"},
        {"nats://T0k%2cen%2C@host", {"", "", "T0k,en,"}, "T0k%2cen%2C T0k,en,"},
        // As the client library reads them: the last '@' ends the user information, the first ':' parts it.
        {"nats://alice:p@ss:w0rd@host", {"alice", "p@ss:w0rd", ""}, "alice:p@ss:w0rd p@ss:w0rd"},
        {"tls://T0ken@host", {"", "", "T0ken"}, "T0ken"},
    };
    for (const auto& c : cases) {
        DaemonUrls daemon;
        std::string reason;
        ASSERT_TRUE(ParseDaemonUrls(c.value, daemon, reason)) << c.value << ": " << reason;
        EXPECT_EQ(daemon.userInfo, c.decoded) << c.value;
        EXPECT_EQ(daemon.urls, (std::vector<std::string>{daemon.secure ? "tls://host" : "nats://host"})) << c.value;
        const std::string scrubbed = Scrub(c.shown, daemon.secrets);
        EXPECT_EQ(scrubbed.find_first_not_of("* "), std::string::npos) << c.value << ": " << scrubbed;
    }
}

TEST(ParseDaemonUrls, NamesTheBusOfItsScheme)
{
    static const struct {
        const char* value;
        veskcore::Bus bus;
        bool secure;
        int database;
        const char* firstUrl;
        const char* shown;
    } cases[] = {
        {"tls://host:4443", veskcore::Bus::Nats, true, 0, "tls://host:4443", "tls://host:4443"},
        {"redis://u:pw0rd@127.0.0.1:6379/3", veskcore::Bus::Redis, false, 3, "redis://127.0.0.1:6379",
         "redis://***@127.0.0.1:6379/3"},
        {"REDIS://a:7000, redis://b:7001", veskcore::Bus::Redis, false, 0, "REDIS://a:7000", "REDIS://a:7000,redis://b:7001"},
        {"mqtt://broker", veskcore::Bus::Mqtt, false, 0, "mqtt://broker", "mqtt://broker"},
        {"mqtts://u:pw0rd@broker:8883", veskcore::Bus::Mqtt, true, 0, "mqtts://broker:8883", "mqtts://***@broker:8883"},
    };
    for (const auto& c : cases) {
        DaemonUrls daemon;
        std::string reason;
        ASSERT_TRUE(ParseDaemonUrls(c.value, daemon, reason)) << c.value << ": " << reason;
        EXPECT_EQ(daemon.bus, c.bus) << c.value;
        EXPECT_EQ(daemon.secure, c.secure) << c.value;
        EXPECT_EQ(daemon.database, c.database) << c.value;
        EXPECT_EQ(daemon.urls.front(), c.firstUrl) << c.value;
        EXPECT_EQ(daemon.shown, c.shown) << c.value;
    }
}

TEST(ParseDaemonUrls, RejectsMalformedItemsWithoutShowingTheirSecrets)
{
    static const struct {
        const char* value;
        const char* fault;
    } cases[] = {
        {"127.0.0.1:4222", "item 1 '127.0.0.1:4222': it has no scheme"},
        {"pw0rd@127.0.0.1:4222", "item 1 '***@127.0.0.1:4222': it has no scheme"},
        {"http://user:pw0rd@host:4222", "item 1 'http://***@host:4222': its scheme 'http' is not nats://, tls://, redis://, mqtt:// or mqtts://"},
        {"nats://a:4222,redis://b:6379", "item 2 'redis://b:6379': its bus differs from an earlier item's"},
        {"mqtt://a,mqtts://b,tls://c", "item 3 'tls://c': its bus differs from an earlier item's"},
        {"mqtt://host:1883/topic", "a server URL takes no path"},
        {"redis://host:6379/zero", "its path is no database number (redis://host:6379/0)"},
        {"redis://host:6379/", "its path is no database number"},
        {"redis://host:6379?db=1", "a server URL takes no path"},
        {"redis://a/1,redis://b/2", "item 2 'redis://b/2': its database differs from an earlier item's"},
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
        {"nats://user:pw0rd%zz@host", "item 1 'nats://***@host': its user information has a '%' without two hex"},
        {"nats://user:pw0rd%4@host", "has a '%' without two hexadecimal digits after it (a '%' itself is %25)"},
        {"nats://pw0rd%@host", "has a '%' without two hexadecimal digits"},
        {"nats://user:pw0rd%00@host", "its user information holds %00"},
        {"nats://:pw0rd@host", "its user information has no user before ':'"},
        {"nats://user:@host", "its user information has no password after ':'"},
        {"nats://alice:pw0rd@a:4222,nats://bob:pw0rd@b:4222",
         "item 2 'nats://***@b:4222': its user information differs from an earlier item's"},
        {"nats://pw0rd@a:4222,nats://b:4222,nats://pw0rd%31@c:4222",
         "item 3 'nats://***@c:4222': its user information differs"},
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

TEST(ChooseDaemonUrls, TakesNatsUrlOnlyWhenVeskDaemonIsUnsetOrBlank)
{
    static const struct {
        const char* veskDaemon;
        const char* natsUrl;
        const char* shown;
    } cases[] = {
        {nullptr, nullptr, "nats://127.0.0.1:4222"},
        {"", "", "nats://127.0.0.1:4222"},
        {nullptr, "nats://a:4001", "nats://a:4001"},
        {" ", "nats://a:4001", "nats://a:4001"},
        {"nats://v:4000", "nats://a:4001", "nats://v:4000"},
        {"redis://v:6379", "nats://a:4001", "redis://v:6379"},
        {nullptr, "a:4001, tls://b:4002", "nats://a:4001,tls://b:4002"},
        {nullptr, "nats://u:secret@a:4001", "nats://***@a:4001"},
    };
    for (const auto& c : cases) {
        DaemonUrls daemon;
        std::string reason;
        ASSERT_TRUE(veskcore::ChooseDaemonUrls(c.veskDaemon, c.natsUrl, daemon, reason))
            << (c.veskDaemon ? c.veskDaemon : "(unset)") << " / " << (c.natsUrl ? c.natsUrl : "(unset)") << ": " << reason;
        EXPECT_EQ(daemon.shown, c.shown);
    }
}

TEST(ChooseDaemonUrls, RejectsANatsUrlOfAnotherBusOrMalformedNamingNatsUrl)
{
    static const struct {
        const char* natsUrl;
        const char* reasonHas;
    } cases[] = {
        {"redis://u:secret@a:6379", "NATS_URL names a server of another bus (redis://***@a:6379)"},
        {"mqtt://a:1883", "NATS_URL names a server of another bus"},
        {"nats://a:99999", "NATS_URL is malformed: item 1"},
        {"nats://a:4001,,", "NATS_URL is malformed: item 2"},
    };
    for (const auto& c : cases) {
        DaemonUrls daemon;
        std::string reason;
        EXPECT_FALSE(veskcore::ChooseDaemonUrls(nullptr, c.natsUrl, daemon, reason)) << c.natsUrl;
        EXPECT_NE(reason.find(c.reasonHas), std::string::npos) << c.natsUrl << ": " << reason;
        EXPECT_EQ(reason.find("secret"), std::string::npos) << reason;
        EXPECT_TRUE(daemon.urls.empty());
    }
}
