#include "system/template/Array.h"

#include <gtest/gtest.h>

#include <string>

#include "CountingObject.h"
#include "system/String.h"
#include "system/template/SmartPointer.h"

namespace {

// Shaped like the monitor's subscription record: a name of its own and a reference of its own.
struct Record {
    kovString channel;
    draSmartPointer<CountingObject> subscription;
};

// Logs its destruction, so that a test can see the order in which records go.
struct LoggedRecord {
    LoggedRecord(std::string& log, int index) : log(&log), index(index) {}
    LoggedRecord(const LoggedRecord&) = default;
    ~LoggedRecord() { *log += '~' + std::to_string(index) + ' '; }
    std::string* log;
    int index;
};

TEST(Array, ARecordIsACopyWithAReferenceOfItsOwn)
{
    std::string log;
    CountingObject subscription("s", log);
    draArray<Record, const Record&> records;
    {
        Record local;
        local.channel.Set("orders", -1);
        local.subscription.Attach(&subscription);
        records.Add(local);
        EXPECT_EQ(subscription.Count(), 3u);
    }
    EXPECT_EQ(subscription.Count(), 2u);  // the array's record still holds its reference
    EXPECT_STREQ(records[0].channel.c_str(), "orders");
    records.Empty();
    EXPECT_EQ(subscription.Count(), 1u);
    EXPECT_EQ(records.GetCount(), 0u);
}

TEST(Array, RecordsSurviveTheVectorMovingTheirBytesAsItGrows)
{
    std::string log;
    CountingObject subscription("s", log);
    draArray<Record, const Record&> records;
    for (int i = 0; i < 5000; ++i) {
        Record local;
        local.channel.Set(std::to_string(i).c_str(), -1);
        local.subscription.Attach(&subscription);
        records.Add(local);
    }
    ASSERT_EQ(records.GetCount(), 5000u);
    for (uint32 i = 0; i < records.GetCount(); ++i) ASSERT_STREQ(records[i].channel.c_str(), std::to_string(i).c_str());
    EXPECT_EQ(subscription.Count(), 5001u);
}

TEST(Array, EmptyDestroysTheRecordsInIndexOrder)
{
    std::string log;
    draArray<LoggedRecord, const LoggedRecord&> records;
    for (int i = 0; i < 4; ++i) {
        LoggedRecord local(log, i);
        records.Add(local);
    }
    log.clear();
    records.Empty();
    EXPECT_EQ(log, "~0 ~1 ~2 ~3 ");
    EXPECT_EQ(records.GetCount(), 0u);
}

TEST(Array, DestructorDestroysWhatIsLeftAndAnEmptiedArrayNothingMore)
{
    std::string log;
    {
        draArray<LoggedRecord, const LoggedRecord&> records;
        for (int i = 0; i < 2; ++i) records.Add(LoggedRecord(log, i));
        log.clear();
    }
    EXPECT_EQ(log, "~0 ~1 ");

    log.clear();
    {
        draArray<LoggedRecord, const LoggedRecord&> records;
        records.Add(LoggedRecord(log, 7));
        records.Empty();
        log.clear();
    }
    EXPECT_EQ(log, "");
}

}  // namespace
