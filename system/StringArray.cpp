/*
 * Keeps a growable array of kovString in raw storage. Add constructs an item in the first unused
 * slot and counts it only once its text is set, so exactly the first count slots hold live
 * objects; RemoveAt, Empty and Sort rely on that. Empty also frees the storage, so the next Add
 * allocates afresh.
 */
#include "system/StringArray.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "system/Assert.h"

// The items live in realloc'd storage and are moved byte for byte when it grows or when an
// item is removed: a kovString is one heap pointer and a length, nothing that points into it.
static_assert(std::is_standard_layout_v<kovString>, "kovString must stay byte-movable");

kovStringArray::~kovStringArray()
{
    Empty();
}

void kovStringArray::SetFromArgVec(int argc, const char* const* argv)
{
    Empty();
    for (int i = 0; i < argc; ++i) {
        if (!Add(argv[i])) return;
    }
}

bool kovStringArray::Add(const char* text, int32 length)
{
    if (m_data.count == m_data.capacity) {
        if (m_data.capacity == UINT32_MAX) return false;
        // Capacity runs 8, 16, 32 and so on. The doubling is done in 64 bits so that it cannot
        // wrap before it is held to UINT32_MAX.
        const uint64_t grown =
            m_data.capacity == 0 ? 8 : static_cast<uint64_t>(m_data.capacity) * 2;
        const uint32 capacity = grown > UINT32_MAX ? UINT32_MAX : static_cast<uint32>(grown);
        void* items = realloc(static_cast<void*>(m_data.items), capacity * sizeof(kovString));
        if (items == nullptr) return false;
        m_data.items = static_cast<kovString*>(items);
        m_data.capacity = capacity;
    }

    kovString* item = new (&m_data.items[m_data.count]) kovString();
    if (!item->Set(text, length)) {
        item->~kovString();
        return false;
    }
    ++m_data.count;
    return true;
}

void kovStringArray::RemoveAt(uint32 index)
{
    KOV_ASSERT(index < m_data.count, "system/StringArray");
    if (index >= m_data.count) return;
    // Destroyed by hand, because memmove overwrites its bytes without freeing the text. The shift
    // leaves a stale copy in the last slot, which the lower count puts out of use.
    m_data.items[index].~kovString();
    memmove(static_cast<void*>(&m_data.items[index]), static_cast<void*>(&m_data.items[index + 1]),
            (m_data.count - index - 1) * sizeof(kovString));
    --m_data.count;
}

void kovStringArray::Empty()
{
    for (uint32 i = 0; i < m_data.count; ++i) m_data.items[i].~kovString();
    free(static_cast<void*>(m_data.items));
    m_data.items = nullptr;
    m_data.count = 0;
    m_data.capacity = 0;
}

static int compareBytes(const kovString& a, const kovString& b)
{
    const uint32 shorter = a.GetLength() < b.GetLength() ? a.GetLength() : b.GetLength();
    const int order = memcmp(a.c_str(), b.c_str(), shorter);
    if (order != 0) return order;
    // When one text begins the other, the shorter sorts first: "ab" and "abc" tie over 2 bytes,
    // then 0 - 1 gives -1.
    return (a.GetLength() > b.GetLength()) - (a.GetLength() < b.GetLength());
}

static int ascending(const void* a, const void* b)
{
    return compareBytes(*static_cast<const kovString*>(a), *static_cast<const kovString*>(b));
}

static int descending(const void* a, const void* b)
{
    return ascending(b, a);
}

void kovStringArray::Sort(bool ascendingOrder)
{
    // qsort moves the items byte for byte, which is what they allow; std::sort would copy them.
    if (m_data.count < 2) return;
    qsort(static_cast<void*>(m_data.items), m_data.count, sizeof(kovString),
          ascendingOrder ? ascending : descending);
}

const char* kovStringArray::operator[](uint32 index) const
{
    KOV_ASSERT(index < m_data.count, "system/StringArray");
    if (index >= m_data.count) return "";
    return m_data.items[index].c_str();
}
