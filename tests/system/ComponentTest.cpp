/*
 * Checks how a component counts references, hands out its interfaces by name and is made through a
 * registered factory. The test components enter their parts in the constructor; a successful query
 * then returns the part's address and takes a reference, and the release that brings the count to
 * 0 calls OnFinalRelease, which by default destroys the object. Destruction is seen through a flag
 * outside the object, since the object itself can't be read afterwards. Each registry test claims
 * a name of its own, so that one test's registration does not disturb another's.
 */
#include "system/Component.h"

#include <gtest/gtest.h>

#include <string>

#include "system/Interface.h"
#include "system/Output.h"

namespace {

struct IPing {
    virtual uint32 AddRef() = 0;
    virtual uint32 Release() = 0;
    virtual bool QueryInterface(const char* name, void** out) = 0;
    virtual int Ping() = 0;

protected:
    // Protected and not virtual: nobody can delete through an IPing pointer, so a holder of one
    // can give it up only by Release().
    ~IPing() = default;
};

// Two interface parts on one count; records its own destruction.
class PingComponent : public kovComponent, public IKOVInterface, public IPing {
public:
    // The flag is written by the destructor, so it has to outlive the component.
    explicit PingComponent(bool* destroyed) : m_destroyed(destroyed)
    {
        // The casts matter because the address is stored without its type. With several bases each
        // part lies at its own address, and a caller casts the void* straight back to the
        // interface, so exactly that part's address must be entered. The null third argument makes
        // the part count on the object's own count.
        x_SetInterface("IKOVInterface", static_cast<IKOVInterface*>(this), nullptr);
        x_SetInterface("IPing", static_cast<IPing*>(this), nullptr);
    }
    ~PingComponent() override { *m_destroyed = true; }

    uint32 AddRef() override { return object_AddRef(); }
    uint32 Release() override { return object_Release(); }
    bool QueryInterface(const char* name, void** out) override
    {
        return object_QueryInterface(name, out);
    }
    int Ping() override { return 42; }

private:
    bool* m_destroyed;
};

// Keeps itself alive at the last release, to show that OnFinalRelease decides.
class KeptComponent : public kovComponent {
public:
    int finalReleases = 0;

protected:
    // The base's version is not called, so the object is not deleted. That lets the tests put it
    // on the stack and read it after the last release.
    void OnFinalRelease() override { ++finalReleases; }
};

// A part with a count of its own, as a tear-off would have.
class TearOffComponent : public kovComponent {
public:
    // The third argument names the count that a query for this part raises instead of the
    // object's. The part is a plain int because the tests use only its address.
    TearOffComponent() { x_SetInterface("ITearOff", &m_part, &m_partCount); }
    kovAtomic m_partCount{0};

private:
    int m_part = 0;
};

}  // namespace

TEST(kovComponent, NewObjectHoldsTheCreatorsReference)
{
    bool destroyed = false;
    PingComponent* component = new PingComponent(&destroyed);
    // 2 and not 1, because the creator's reference is counted from construction on.
    EXPECT_EQ(component->object_AddRef(), 2u);
    EXPECT_EQ(component->object_Release(), 1u);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(component->object_Release(), 0u);
    EXPECT_TRUE(destroyed);
}

TEST(kovComponent, EveryPartCountsOnTheOneObjectCount)
{
    bool destroyed = false;
    PingComponent* component = new PingComponent(&destroyed);
    void* ping = nullptr;
    void* base = nullptr;
    // The creator holds 1, this query makes it 2 and the next one, asked through the part just
    // found, makes it 3. The AddRef below therefore returns 4, and the four releases, each by way
    // of some part or the object, count down to 0.
    ASSERT_TRUE(component->object_QueryInterface("IPing", &ping));
    ASSERT_TRUE(static_cast<IPing*>(ping)->QueryInterface("IKOVInterface", &base));
    EXPECT_EQ(ping, static_cast<IPing*>(component));
    EXPECT_EQ(base, static_cast<IKOVInterface*>(component));
    EXPECT_EQ(static_cast<IPing*>(ping)->Ping(), 42);

    EXPECT_EQ(static_cast<IKOVInterface*>(base)->AddRef(), 4u);
    EXPECT_EQ(static_cast<IPing*>(ping)->Release(), 3u);
    EXPECT_EQ(static_cast<IKOVInterface*>(base)->Release(), 2u);
    EXPECT_EQ(static_cast<IKOVInterface*>(base)->Release(), 1u);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(component->object_Release(), 0u);
    EXPECT_TRUE(destroyed);
}

TEST(kovComponent, UnknownInterfaceFailsWithNullAndALastError)
{
    bool destroyed = false;
    PingComponent* component = new PingComponent(&destroyed);
    // Starts as a non-null pointer, so that the null found afterwards must have been written by
    // the failed query.
    void* part = &part;
    EXPECT_FALSE(component->object_QueryInterface("IPong", &part));
    EXPECT_EQ(part, nullptr);
    EXPECT_STREQ(kovGetLastError(), "interface 'IPong' is not available");
    EXPECT_FALSE(component->object_QueryInterface("iping", &part))
        << "names compare case-sensitively";
    EXPECT_EQ(component->object_Release(), 0u) << "a failed query takes no reference";
    EXPECT_TRUE(destroyed);
}

TEST(kovComponent, LastReleaseCallsOnFinalRelease)
{
    KeptComponent component;
    component.object_AddRef();
    EXPECT_EQ(component.object_Release(), 1u);
    EXPECT_EQ(component.finalReleases, 0);
    EXPECT_EQ(component.object_Release(), 0u);
    EXPECT_EQ(component.finalReleases, 1);
}

TEST(kovComponent, AReleaseTooManyIsReportedAndTheCountStaysAt0)
{
    // On the stack, which works only because this class does not delete itself at the last
    // release.
    KeptComponent component;
    EXPECT_EQ(component.object_Release(), 0u);
    // Capturing begins after the regular last release, so the report can come only from the second
    // one.
    testing::internal::CaptureStderr();
    EXPECT_EQ(component.object_Release(), 0u);
    const std::string report = testing::internal::GetCapturedStderr();
    // rfind with start position 0 can match only at the beginning, so this tests a prefix.
    EXPECT_EQ(report.rfind("ASSERTION FAILED: released && \"one Release too many: the count is 0 already\" in ", 0), 0u)
        << report;
    EXPECT_NE(report.find("kovComponent::object_Release()"), std::string::npos) << report;
    EXPECT_NE(report.find(" at system/Component:"), std::string::npos) << report;
    // The first line end is also the last character, which rules out a second line.
    EXPECT_EQ(report.find('\n'), report.size() - 1) << "one line: " << report;
    EXPECT_EQ(component.finalReleases, 1) << "no second final release";
    // Had the unsigned count gone below 0 to its largest value, adding one would give 0 here.
    EXPECT_EQ(component.object_AddRef(), 1u) << "the count did not wrap";
    component.object_Release();
}

TEST(kovComponent, PartWithItsOwnCountCountsThere)
{
    TearOffComponent component;
    void* part = nullptr;
    ASSERT_TRUE(component.object_QueryInterface("ITearOff", &part));
    // The query raised the part's count from 0 to 1 and left the object's at the creator's 1, so
    // the AddRef that follows returns 2.
    EXPECT_EQ(component.m_partCount.Get(), 1u);
    EXPECT_EQ(component.object_AddRef(), 2u) << "the object's own count was not raised";
    component.object_Release();
}

namespace {

int g_factoryCalls = 0;

// The new object starts with the creator's reference. A query that succeeds adds the caller's, and
// the release then leaves just that one; after a failed query the same release destroys the
// object, so nothing leaks. Releasing before the query would destroy it too early.
bool pingFactory(const char* interfaceName, void** out)
{
    ++g_factoryCalls;
    // Static because the component usually outlives this call and writes the flag when it is
    // destroyed.
    static bool destroyed = false;
    PingComponent* component = new PingComponent(&destroyed);
    const bool found = component->object_QueryInterface(interfaceName, out);
    component->object_Release();
    return found;
}

bool failingFactory(const char*, void** out)
{
    *out = nullptr;
    kovSetLastError("the test factory fails");
    return false;
}

}  // namespace

TEST(kovCreateComponent, CreatesARegisteredComponentWithTheAskedInterface)
{
    kovRegisterComponent("test:ping", pingFactory);
    void* ping = nullptr;
    ASSERT_TRUE(kovCreateComponent("test:ping", "IPing", &ping));
    EXPECT_EQ(static_cast<IPing*>(ping)->Ping(), 42);
    // 0 shows that the caller held the only reference, so the factory kept none.
    EXPECT_EQ(static_cast<IPing*>(ping)->Release(), 0u);
}

TEST(kovCreateComponent, FailureOfTheFactoryPassesOn)
{
    kovRegisterComponent("test:ping-without-pong", pingFactory);
    void* part = &part;
    EXPECT_FALSE(kovCreateComponent("test:ping-without-pong", "IPong", &part));
    EXPECT_EQ(part, nullptr);
    EXPECT_STREQ(kovGetLastError(), "interface 'IPong' is not available");
}

TEST(kovCreateComponent, UnknownComponentIsNamedInTheLastError)
{
    void* part = &part;
    EXPECT_FALSE(kovCreateComponent("veskcore:helper", "IVESKHelper", &part));
    EXPECT_EQ(part, nullptr);
    EXPECT_STREQ(kovGetLastError(), "no component 'veskcore:helper' is available");
}

TEST(kovRegisterComponent, TwoFactoriesUnderOneNameLeaveItToNeither)
{
    // Two different functions claim the name, which is what makes it a conflict. The name then
    // stays unusable, whichever claim came first.
    kovRegisterComponent("test:claimed-twice", failingFactory);
    kovRegisterComponent("test:claimed-twice", pingFactory);
    kovRegisterComponent("test:claimed-twice", pingFactory);  // a third claim changes nothing
    // Other tests run this factory too, so only the difference tells whether it ran here.
    const int callsBefore = g_factoryCalls;
    void* part = &part;
    EXPECT_FALSE(kovCreateComponent("test:claimed-twice", "IPing", &part));
    EXPECT_EQ(part, nullptr);
    EXPECT_EQ(g_factoryCalls, callsBefore);
    EXPECT_STREQ(kovGetLastError(), "two components are registered as 'test:claimed-twice'");
    EXPECT_FALSE(kovCheckComponents());
    EXPECT_STREQ(kovGetLastError(),
                 "two components are registered as 'test:claimed-twice': the program links two of them");
}

TEST(kovRegisterComponent, TheSameFactoryTwiceIsOneRegistration)
{
    kovRegisterComponent("test:registered-twice", pingFactory);
    // The same function pointer again is no conflict, so the name can still be created.
    kovRegisterComponent("test:registered-twice", pingFactory);
    void* ping = nullptr;
    ASSERT_TRUE(kovCreateComponent("test:registered-twice", "IPing", &ping));
    static_cast<IPing*>(ping)->Release();
}
