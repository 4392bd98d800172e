/*
 * Stores elements as plain bytes, elementSize apart, in one realloc'd block. Append hands out
 * uninitialised room that the caller must fill. It may move the block when it grows, so addresses
 * obtained earlier from Append or ptr must not be used after it.
 */
#include "system/Vector.h"

#include <cstdint>
#include <cstdlib>

#include "system/Assert.h"

static_assert(sizeof(size_t) >= sizeof(uint64_t),
              "a byte size of uint32 elements of uint32 bytes fits");

kovVector::kovVector(uint32 elementSize) : m_data{nullptr, 0, 0, elementSize} {}

kovVector::~kovVector()
{
    free(m_data.bytes);
}

void* kovVector::Append(uint32 n)
{
    if (n == 0 || m_data.elementSize == 0 || n > UINT32_MAX - m_data.count) return nullptr;

    const uint32 needed = m_data.count + n;
    if (needed > m_data.capacity) {
        // Doubling keeps a long run of single appends linear.
        uint64_t capacity = static_cast<uint64_t>(m_data.capacity) * 2;
        // Doubling 0 gives 0, so the first block holds just what is needed. With 4 elements in a
        // capacity of 4, appending 1 gives 8 and appending 6 gives 10.
        if (capacity < needed) capacity = needed;
        if (capacity > UINT32_MAX) capacity = UINT32_MAX;
        void* bytes = realloc(m_data.bytes, static_cast<size_t>(capacity * m_data.elementSize));
        if (bytes == nullptr) return nullptr;
        m_data.bytes = static_cast<unsigned char*>(bytes);
        m_data.capacity = static_cast<uint32>(capacity);
    }

    void* room = m_data.bytes + static_cast<size_t>(m_data.count) * m_data.elementSize;
    m_data.count = needed;
    return room;
}

void kovVector::Empty()
{
    free(m_data.bytes);
    m_data.bytes = nullptr;
    m_data.count = 0;
    m_data.capacity = 0;
}

void* kovVector::ptr(uint32 index) const
{
    KOV_ASSERT(index < m_data.count, "system/Vector");
    if (index >= m_data.count) return nullptr;
    return m_data.bytes + static_cast<size_t>(index) * m_data.elementSize;
}
