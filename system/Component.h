#pragma once

#include "system/Atomic.h"
#include "system/Types.h"

// The reference-counted base of a component: one count for the whole object, and a
// registry of its interface parts by name. A new object holds one reference, its creator's.
class kovComponent {
public:
    kovComponent() = default;
    virtual ~kovComponent() = default;
    kovComponent(const kovComponent&) = delete;
    kovComponent& operator=(const kovComponent&) = delete;

    uint32 object_AddRef();

    // The last release calls OnFinalRelease. One release too many is reported through
    // kovAssertFailed and leaves the count at 0.
    uint32 object_Release();

    // Fills `out` with the part registered under `name`, adding a reference; else false and null.
    bool object_QueryInterface(const char* name, void** out);

protected:
    // Registers `part` under `name`. A part handed out counts on `count` when one is given,
    // else on the object's own count.
    void x_SetInterface(const char* name, void* part, kovAtomic* count);

    // Destroys the object.
    virtual void OnFinalRelease();

private:
    struct Entry {
        const char* name;
        void* part;
        kovAtomic* count;
    };
    // Every component here names at most three; a bus client holds one per subscription, so
    // each entry more is paid for thousands of times over.
    static constexpr uint32 kMaxInterfaces = 4;

    kovAtomic m_count{1};
    uint32 m_interfaceCount = 0;
    Entry m_interfaces[kMaxInterfaces] = {};
};

// Makes a component by its registered name and asks it for the interface `interfaceName`.
// False, with the last error set, when no such component or interface is available.
bool kovCreateComponent(const char* component, const char* interfaceName, void** out);

// A factory fills `out` with the interface `interfaceName` of a new component, or fails
// with the last error set.
typedef bool (*kovComponentFactory)(const char* interfaceName, void** out);

// Enters a factory under a component name. A second, different factory under the same name
// leaves the name to neither: creating it fails, and so does kovCheckComponents.
void kovRegisterComponent(const char* component, kovComponentFactory factory);

// False, with the last error naming it, when two factories were registered under one name.
// kovInitProcess checks this at start-up.
bool kovCheckComponents();
