#pragma once

#include "system/String.h"
#include "system/Types.h"

class kovStringArray {
public:
    kovStringArray() = default;
    ~kovStringArray();
    kovStringArray(const kovStringArray&) = delete;
    kovStringArray& operator=(const kovStringArray&) = delete;

    // Replaces the contents with the `argc` texts of `argv`.
    void SetFromArgVec(int argc, const char* const* argv);

    // Appends a copy of `text` (`length` bytes, -1: to its terminator); false when memory runs out.
    bool Add(const char* text, int32 length = -1);

    void RemoveAt(uint32 index);
    void Empty();

    // Byte-for-byte order: ascending when `ascending` is true, else descending.
    void Sort(bool ascending);

    uint32 GetCount() const { return m_data.count; }

    // The text of element `index`; reports "index < m_data.count" when it is out of range.
    const char* operator[](uint32 index) const;

private:
    struct {
        kovString* items;
        uint32 count;
        uint32 capacity;
    } m_data{};
};
