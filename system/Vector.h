#pragma once

#include "system/Types.h"

// Contiguous raw elements of a fixed size. It never constructs or destroys what it stores,
// and it moves the bytes when it grows, so only byte-movable elements may live here.
class kovVector {
public:
    explicit kovVector(uint32 elementSize);
    ~kovVector();
    kovVector(const kovVector&) = delete;
    kovVector& operator=(const kovVector&) = delete;

    // Room for `n` new elements at the end, or null (and no change) when memory runs out.
    void* Append(uint32 n);

    // Drops every element without destroying it.
    void Empty();

    uint32 GetCount() const { return m_data.count; }

    // The element at `index`; reports "index < m_data.count" when it is out of range.
    void* ptr(uint32 index) const;

private:
    struct {
        unsigned char* bytes;
        uint32 count;
        uint32 capacity;
        uint32 elementSize;
    } m_data;
};
