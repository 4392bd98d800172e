#include "system/template/SmartPointer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CountingObject.h"

namespace {

class SmartPointerTest : public ::testing::Test {
protected:
    std::string log;
    CountingObject a{"a", log};
    CountingObject b{"b", log};

    // Fills `pointer` with `object` the way a creator does: through operator&, handing over
    // a reference that the test does not log.
    static void Fill(draSmartPointer<CountingObject>& pointer, CountingObject& object) { *&pointer = &object; }
};

TEST_F(SmartPointerTest, CopyAddsAReferenceAndDestroyingTheCopyGivesItBack)
{
    draSmartPointer<CountingObject> p;
    p.Attach(&a);
    log.clear();
    {
        draSmartPointer<CountingObject> copy(p);
        EXPECT_EQ(a.Count(), 3u);
    }
    EXPECT_EQ(log, "ref(a) deref(a) ");
    EXPECT_EQ(a.Count(), 2u);
}

TEST_F(SmartPointerTest, CopyingAnEmptyPointerCallsNothing)
{
    draSmartPointer<CountingObject> empty;
    draSmartPointer<CountingObject> copy(empty);
    EXPECT_TRUE(!copy);
    EXPECT_EQ(log, "");
}

TEST_F(SmartPointerTest, AssignmentOfTheSameObjectChangesNoCount)
{
    draSmartPointer<CountingObject> p, q;
    p.Attach(&a);
    q.Attach(&a);
    log.clear();
    p = q;
    p = p;
    EXPECT_EQ(log, "");
}

TEST_F(SmartPointerTest, AssignmentReleasesTheOldObjectBeforeReferencingTheNew)
{
    draSmartPointer<CountingObject> p, q;
    p.Attach(&a);
    q.Attach(&b);
    log.clear();
    p = q;
    EXPECT_EQ(log, "deref(a) ref(b) ");
}

TEST_F(SmartPointerTest, AssigningNullReleasesOnceAndAnEmptyPointerCallsNothing)
{
    draSmartPointer<CountingObject> p;
    p.Attach(&a);
    log.clear();
    p = nullptr;
    EXPECT_TRUE(!p);
    p = nullptr;
    EXPECT_EQ(log, "deref(a) ");
}

TEST_F(SmartPointerTest, AddressOfReleasesTheHeldObjectBeforeHandingOutTheSlot)
{
    draSmartPointer<CountingObject> p;
    p.Attach(&a);
    log.clear();
    CountingObject** slot = &p;
    EXPECT_EQ(log, "deref(a) ");
    EXPECT_EQ(*slot, nullptr);
    EXPECT_TRUE(!p);  // the creator stored nothing
}

TEST_F(SmartPointerTest, APointerFilledByACreatorOwnsThatReference)
{
    {
        draSmartPointer<CountingObject> p;
        Fill(p, a);
        EXPECT_EQ(log, "");
    }
    EXPECT_EQ(log, "deref(a) ");
}

TEST_F(SmartPointerTest, AttachTakesAReferenceOfItsOwn)
{
    {
        draSmartPointer<CountingObject> p;
        p.Attach(&a);
        EXPECT_EQ(a.Count(), 2u);
    }
    EXPECT_EQ(log, "ref(a) deref(a) ");
}

TEST_F(SmartPointerTest, AttachNewTakesOverTheCreatorsReference)
{
    draSmartPointer<CountingObject> p;
    p.AttachNew(&a);
    p.Release();
    EXPECT_EQ(log, "deref(a) ");
    EXPECT_EQ(a.Count(), 0u);
}

// Every Attach over a pointer that holds `a` gives back what it held (or, for the same object,
// what it held twice), and leaves the pointer with one reference to what it was given.
TEST(SmartPointerAttach, OverAHeldObjectReleasesWhatItHeld)
{
    using Pointer = draSmartPointer<CountingObject>;
    struct Case {
        const char* what;
        void (*attach)(Pointer& p, CountingObject& a, CountingObject& b);
        const char* log;
        uint32 aCount;  // the test's own reference is one of them
        uint32 bCount;
        char holds;  // 'a', 'b' or '-' for empty
        std::vector<std::string> reports;
    } cases[] = {
        {"Attach(b)", [](Pointer& p, CountingObject&, CountingObject& b) { p.Attach(&b); }, "deref(a) ref(b) ", 1, 2,
         'b', {}},
        {"AttachNew(b)", [](Pointer& p, CountingObject&, CountingObject& b) { p.AttachNew(&b); }, "deref(a) ", 1, 1, 'b',
         {}},
        {"Attach(a) again", [](Pointer& p, CountingObject& a, CountingObject&) { p.Attach(&a); }, "", 2, 1, 'a', {}},
        // A creator that hands out a second reference to the held object: the surplus one goes.
        {"AttachNew(a) again",
         [](Pointer& p, CountingObject& a, CountingObject&) {
             a.AddRef();
             p.AttachNew(&a);
         },
         "ref(a) deref(a) ", 2, 1, 'a', {"ptr != m_ptr"}},
        {"Attach(null)", [](Pointer& p, CountingObject&, CountingObject&) { p.Attach(nullptr); }, "deref(a) ", 1, 1, '-',
         {"ptr != NULL"}},
        {"AttachNew(null)", [](Pointer& p, CountingObject&, CountingObject&) { p.AttachNew(nullptr); }, "deref(a) ", 1, 1,
         '-', {"ptr != NULL"}},
    };
    for (const Case& c : cases) {
        std::string log;
        CountingObject a("a", log);
        CountingObject b("b", log);
        Pointer p;
        p.Attach(&a);
        log.clear();
        ::testing::internal::CaptureStderr();
        c.attach(p, a, b);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(log, c.log) << c.what;
        EXPECT_EQ(a.Count(), c.aCount) << c.what;
        EXPECT_EQ(b.Count(), c.bCount) << c.what;
        CountingObject* const held = !p ? nullptr : p.operator->();
        EXPECT_EQ(held, c.holds == 'a' ? &a : c.holds == 'b' ? &b : nullptr) << c.what;
        size_t lines = 0;
        for (char ch : err) lines += ch == '\n';
        EXPECT_EQ(lines, c.reports.size()) << c.what << ": " << err;
        for (const std::string& report : c.reports)
            EXPECT_NE(err.find("ASSERTION FAILED: " + report + " in "), std::string::npos) << c.what << ": " << err;
    }
}

// An object whose final release looks at the pointer that held it.
class WatchingObject {
public:
    explicit WatchingObject(draSmartPointer<WatchingObject>& holder) : m_holder(holder) {}
    uint32 AddRef() { return ++m_count; }
    uint32 Release()
    {
        holderWasEmpty = !m_holder;
        return --m_count;
    }
    bool holderWasEmpty = false;

private:
    draSmartPointer<WatchingObject>& m_holder;
    uint32 m_count = 1;
};

TEST(SmartPointerRelease, EmptiesThePointerBeforeTheObjectsReleaseRuns)
{
    draSmartPointer<WatchingObject> p;
    WatchingObject object(p);
    p.AttachNew(&object);
    p.Release();
    EXPECT_TRUE(object.holderWasEmpty);
}

// Each misuse is reported with its expression and file, and the operation goes on.
TEST_F(SmartPointerTest, MisuseIsReportedWithItsExpressionAndFile)
{
    struct Case {
        const char* what;
        void (*misuse)(draSmartPointer<CountingObject>& p);
        std::vector<std::string> reports;
    } cases[] = {
        {"operator-> on empty", [](draSmartPointer<CountingObject>& p) { EXPECT_EQ(p.operator->(), nullptr); },
         {"m_ptr != NULL"}},
        {"Release() on empty", [](draSmartPointer<CountingObject>& p) { p.Release(); }, {"m_ptr != NULL"}},
        {"Attach(null)", [](draSmartPointer<CountingObject>& p) { p.Attach(nullptr); }, {"ptr != NULL"}},
        {"AttachNew(null)", [](draSmartPointer<CountingObject>& p) { p.AttachNew(nullptr); },
         {"ptr != NULL", "ptr != m_ptr"}},
    };
    for (const Case& c : cases) {
        draSmartPointer<CountingObject> p;
        ::testing::internal::CaptureStderr();
        c.misuse(p);
        const std::string err = ::testing::internal::GetCapturedStderr();
        size_t lines = 0;
        for (char ch : err) lines += ch == '\n';
        EXPECT_EQ(lines, c.reports.size()) << c.what << ": " << err;
        size_t at = 0;
        for (const std::string& report : c.reports) {
            at = err.find(report, at);
            ASSERT_NE(at, std::string::npos) << c.what << ": no '" << report << "' in order in " << err;
            at += report.size();
        }
        EXPECT_NE(err.find("system/template/SmartPointer:"), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find("draSmartPointer<TYPE>::"), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find("[with TYPE = CountingObject]"), std::string::npos)
            << c.what << ": the report names the operation's signature: " << err;
        EXPECT_TRUE(!p) << c.what;
        EXPECT_EQ(log, "") << c.what;
    }
}

}  // namespace
