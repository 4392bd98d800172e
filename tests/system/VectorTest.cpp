#include "system/Vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>

#include "system/String.h"

namespace {

struct Record {
    uint32 id;
    kovString name;
};

}  // namespace

TEST(kovVector, AppendGivesContiguousElementsOfTheElementSize)
{
    kovVector vector(sizeof(uint32));
    uint32* first = static_cast<uint32*>(vector.Append(3));
    ASSERT_NE(first, nullptr);
    for (uint32 i = 0; i < 3; ++i) first[i] = 10 + i;
    EXPECT_EQ(vector.GetCount(), 3u);
    for (uint32 i = 0; i < 3; ++i) {
        EXPECT_EQ(vector.ptr(i), first + i);
        EXPECT_EQ(*static_cast<uint32*>(vector.ptr(i)), 10 + i);
    }
}

// A record whose text lived inside the record (as std::string's short-string buffer does)
// would point into freed memory once the vector has moved the bytes.
TEST(kovVector, RecordsWithShortNamesSurviveGrowth)
{
    constexpr uint32 kRecords = 2000;
    kovVector vector(sizeof(Record));
    const void* firstStorage = nullptr;
    for (uint32 i = 0; i < kRecords; ++i) {
        void* room = vector.Append(1);
        ASSERT_NE(room, nullptr);
        new (room) Record{i, kovString(std::to_string(i).c_str())};
        if (i == 0) firstStorage = vector.ptr(0);
    }
    EXPECT_NE(vector.ptr(0), firstStorage) << "the vector never moved; the test proves nothing";
    ASSERT_EQ(vector.GetCount(), kRecords);
    const char* storageBegin = static_cast<const char*>(vector.ptr(0));
    const char* storageEnd = storageBegin + kRecords * sizeof(Record);
    for (uint32 i = 0; i < kRecords; ++i) {
        Record* record = static_cast<Record*>(vector.ptr(i));
        EXPECT_EQ(record->id, i);
        EXPECT_STREQ(record->name.c_str(), std::to_string(i).c_str());
        // Freed memory may still hold the old bytes, so also show that no text lives inside
        // the storage that moves.
        EXPECT_FALSE(record->name.c_str() >= storageBegin && record->name.c_str() < storageEnd)
            << i;
        record->~Record();
    }
}

TEST(kovVector, EmptyDropsEveryElement)
{
    kovVector vector(8);
    ASSERT_NE(vector.Append(5), nullptr);
    vector.Empty();
    EXPECT_EQ(vector.GetCount(), 0u);
    EXPECT_NE(vector.Append(1), nullptr);
    EXPECT_EQ(vector.GetCount(), 1u);
}

TEST(kovVector, AppendBeyondTheLargestCountFailsWithoutChange)
{
    kovVector vector(1);
    ASSERT_NE(vector.Append(2), nullptr);
    EXPECT_EQ(vector.Append(UINT32_MAX - 1), nullptr);
    EXPECT_EQ(vector.GetCount(), 2u);
}

TEST(kovVector, IndexOutOfRangeIsReportedAndGivesNull)
{
    kovVector vector(4);
    ASSERT_NE(vector.Append(2), nullptr);
    testing::internal::CaptureStderr();
    void* element = vector.ptr(2);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(element, nullptr);
    EXPECT_EQ(report.rfind("ASSERTION FAILED: index < m_data.count in ", 0), 0u) << report;
    EXPECT_NE(report.find("kovVector::ptr"), std::string::npos) << report;
    EXPECT_NE(report.find(" at system/Vector:"), std::string::npos) << report;
}

TEST(kovVector, IndexInRangeIsNotReported)
{
    kovVector vector(4);
    ASSERT_NE(vector.Append(1), nullptr);
    testing::internal::CaptureStderr();
    vector.ptr(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
