/*
 * Keeps texts by number in a hash map behind a reference-counted interface. SetAt and the create
 * function report exhausted memory through their result, so a caller has to check it before it
 * relies on the map or the entry.
 */
#include "system/MapU32ToString.h"

#include <new>
#include <unordered_map>

#include "system/Component.h"
#include "system/Output.h"

namespace {

class kovMapU32ToString final : public kovComponent, public IKOVMapU32ToString {
public:
    kovMapU32ToString()
    {
        x_SetInterface("IKOVMapU32ToString", static_cast<IKOVMapU32ToString*>(this), nullptr);
    }

    uint32 AddRef() override { return object_AddRef(); }
    uint32 Release() override { return object_Release(); }
    bool QueryInterface(const char* name, void** out) override
    {
        return object_QueryInterface(name, out);
    }

    bool SetAt(uint32 key, const char* text) override
    {
        try {
            const auto [slot, inserted] = m_texts.try_emplace(key);
            if (slot->second.Set(text)) return true;
            // A new key whose text could not be stored is taken out again, or Lookup would later
            // find a key that was never given its text.
            if (inserted) m_texts.erase(slot);
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    bool Lookup(uint32 key, kovString& text) const override
    {
        const auto found = m_texts.find(key);
        if (found == m_texts.end()) return false;
        // Also false when the copy into `text` fails, so false alone does not prove that the key
        // is unknown.
        return text.Set(found->second.c_str(), static_cast<int32>(found->second.GetLength()));
    }

private:
    std::unordered_map<uint32, kovString> m_texts;
};

}  // namespace

bool create_IKOVMapU32ToString(IKOVMapU32ToString** out)
{
    kovMapU32ToString* map = new (std::nothrow) kovMapU32ToString;
    *out = map;
    if (map == nullptr) {
        kovSetLastError("out of memory for a map");
        return false;
    }
    return true;
}
