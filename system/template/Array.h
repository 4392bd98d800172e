#pragma once

#include <cstddef>
#include <new>

#include "system/Types.h"
#include "system/Vector.h"

// Typed records kept in a kovVector: the vector holds the bytes, the array constructs each
// record in them by copying and destroys them. Records are appended only; the array is never
// copied. The vector moves its bytes when it grows, so TYPE must survive a byte-wise move.
template <class TYPE, class ARG_TYPE>
class draArray {
public:
    draArray() : m_data(sizeof(TYPE)) {}
    ~draArray() { Empty(); }
    draArray(const draArray&) = delete;
    draArray& operator=(const draArray&) = delete;

    // Copy-constructs `record` at the end; constructs nothing when the vector has no room.
    void Add(ARG_TYPE record)
    {
        void* room = m_data.Append(1);
        if (room != NULL) new (room) TYPE(record);
    }

    uint32 GetCount() const { return m_data.GetCount(); }

    TYPE& operator[](uint32 index) { return *static_cast<TYPE*>(m_data.ptr(index)); }

    // Destroys every record in index order, then empties the vector.
    void Empty()
    {
        const uint32 count = m_data.GetCount();
        if (count != 0) {
            TYPE* records = static_cast<TYPE*>(m_data.ptr(0));
            for (uint32 i = 0; i < count; ++i) records[i].~TYPE();
        }
        m_data.Empty();
    }

private:
    kovVector m_data;
};
