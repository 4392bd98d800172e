/*
 * Registers a factory for "veskcore:helper" during static initialization; the helpers it makes
 * only pass on the connector that Connector::GetShared provides. Helper leaves its counting and
 * interface lookup to kovComponent, and createHelper asks the new object for the wanted interface
 * before letting go of it.
 */
#include <new>

#include "system/Component.h"
#include "system/Debug.h"
#include "system/Output.h"
#include "vesk/IVESKHelper.h"
#include "veskcore/Connector.h"
#include "veskcore/Trace.h"

namespace veskcore {

namespace {

// The component "veskcore:helper": the door to the shared connector. Every helper hands out
// the same connector, which outlives the helper.
class Helper : public kovComponent, public IVESKHelper {
public:
    Helper()
    {
        // Both names lead to the same IVESKHelper pointer.
        x_SetInterface("IKOVInterface", static_cast<IVESKHelper*>(this), nullptr);
        x_SetInterface("IVESKHelper", static_cast<IVESKHelper*>(this), nullptr);
    }

    uint32 AddRef() override { return object_AddRef(); }
    uint32 Release() override { return object_Release(); }
    bool QueryInterface(const char* name, void** out) override { return object_QueryInterface(name, out); }

    bool GetSharedConnector(IVESKConnector** out) override
    {
        kovDebugSeq trace(TraceCode(), "Helper::GetSharedConnector");
        // Has to come before the write through `out` that clears it, so that a failure further on
        // does not leave the caller's old pointer there.
        if (out == nullptr) {
            kovSetLastError("cannot hand out the shared connector: no place for it");
            return false;
        }
        *out = nullptr;
        return Connector::GetShared(out);
    }
};

bool createHelper(const char* interfaceName, void** out)
{
    Helper* helper = new (std::nothrow) Helper;
    if (helper == nullptr) {
        kovSetLastError("out of memory for veskcore:helper");
        return false;
    }
    const bool found = helper->object_QueryInterface(interfaceName, out);
    // If the interface was not found, this was the only reference, and the helper goes with it.
    helper->object_Release();  // the creator's reference; `out` holds its own
    return found;
}

// The comma expression exists for its side effect: the call runs when the constant is initialized,
// whose own value nobody reads.
[[maybe_unused]] const bool registered = (kovRegisterComponent("veskcore:helper", &createHelper), true);

}  // namespace

}  // namespace veskcore
