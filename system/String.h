#pragma once

#include "system/Types.h"

// A text on the heap behind one plain pointer, so that a kovString stays valid when the
// container holding it moves its bytes (kovVector grows with realloc).
class kovString {
public:
    kovString() = default;
    explicit kovString(const char* text);
    kovString(const kovString& other);
    kovString& operator=(const kovString& other);
    ~kovString();

    // Copies `length` bytes of `text`, or up to its terminator when `length` is -1.
    // False, leaving the string unchanged, when memory runs out.
    bool Set(const char* text, int32 length = -1);

    // 0 when equal, byte for byte; otherwise the sign of the first difference.
    int Compare(const char* text) const;

    // Always a terminated text; "" when empty.
    const char* c_str() const { return m_text ? m_text : ""; }
    uint32 GetLength() const { return m_length; }
    bool IsEmpty() const { return m_length == 0; }

private:
    char* m_text = nullptr;
    uint32 m_length = 0;
};
