#include "system/Component.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "system/Assert.h"
#include "system/Output.h"

uint32 kovComponent::object_AddRef()
{
    return m_count.Increment();
}

uint32 kovComponent::object_Release()
{
    uint32 count = 0;
    const bool released = m_count.TryDecrement(count);
    KOV_ASSERT(released && "one Release too many: the count is 0 already", "system/Component");
    if (released && count == 0) OnFinalRelease();  // may destroy the object: no member is touched after it
    return count;
}

bool kovComponent::object_QueryInterface(const char* name, void** out)
{
    for (uint32 i = 0; i < m_interfaceCount; ++i) {
        const Entry& entry = m_interfaces[i];
        if (strcmp(entry.name, name) == 0) {
            (entry.count != nullptr ? entry.count : &m_count)->Increment();
            *out = entry.part;
            return true;
        }
    }
    *out = nullptr;
    kovSetLastError("interface '%s' is not available", name);
    return false;
}

void kovComponent::x_SetInterface(const char* name, void* part, kovAtomic* count)
{
    KOV_ASSERT(m_interfaceCount < kMaxInterfaces, "system/Component");
    if (m_interfaceCount < kMaxInterfaces)
        m_interfaces[m_interfaceCount++] = Entry{name, part, count};
}

void kovComponent::OnFinalRelease()
{
    delete this;
}

namespace {

// Components register from the static initialisers of their libraries, in any order, so the
// registry is made on first use.
// A name that two different factories claimed stays in `factories` with a null factory: which
// one registered last depends on the order of static initialisation, so neither is taken.
struct ComponentRegistry {
    std::mutex mutex;
    std::map<std::string, kovComponentFactory, std::less<>> factories;  // guarded by mutex
    std::string firstConflict;                                           // guarded by mutex
};

ComponentRegistry& registry()
{
    static ComponentRegistry instance;
    return instance;
}

}  // namespace

void kovRegisterComponent(const char* component, kovComponentFactory factory)
{
    ComponentRegistry& components = registry();
    std::lock_guard<std::mutex> lock(components.mutex);
    try {
        const auto [entry, added] = components.factories.try_emplace(component, factory);
        if (!added && entry->second != factory) {
            entry->second = nullptr;
            if (components.firstConflict.empty()) components.firstConflict = component;
        }
    } catch (const std::bad_alloc&) {
        // Without memory the component stays unknown: creating it fails like any unknown name.
    }
}

bool kovCreateComponent(const char* component, const char* interfaceName, void** out)
{
    kovComponentFactory factory = nullptr;
    bool claimedTwice = false;
    {
        ComponentRegistry& components = registry();
        std::lock_guard<std::mutex> lock(components.mutex);
        const auto found = components.factories.find(std::string_view(component));
        if (found != components.factories.end()) {
            factory = found->second;
            claimedTwice = factory == nullptr;
        }
    }
    if (claimedTwice) {
        *out = nullptr;
        kovSetLastError("two components are registered as '%s'", component);
        return false;
    }
    if (factory == nullptr) {
        *out = nullptr;
        kovSetLastError("no component '%s' is available", component);
        return false;
    }
    // Outside the lock: a factory may itself create or register components.
    return factory(interfaceName, out);
}

bool kovCheckComponents()
{
    ComponentRegistry& components = registry();
    std::lock_guard<std::mutex> lock(components.mutex);
    if (components.firstConflict.empty()) return true;
    kovSetLastError("two components are registered as '%s': the program links two of them", components.firstConflict.c_str());
    return false;
}
