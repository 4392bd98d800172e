/*
 * Owns a heap copy of a text. The constructors defined here and assignment go through Set, which
 * builds the new copy before it gives up the old one. An empty text has no buffer at all: the
 * pointer is null and the length 0.
 */
#include "system/String.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

kovString::kovString(const char* text)
{
    Set(text);
}

kovString::kovString(const kovString& other)
{
    Set(other.m_text, static_cast<int32>(other.m_length));
}

kovString& kovString::operator=(const kovString& other)
{
    if (this != &other) Set(other.m_text, static_cast<int32>(other.m_length));
    return *this;
}

kovString::~kovString()
{
    free(m_text);
}

bool kovString::Set(const char* text, int32 length)
{
    if (text == nullptr) length = 0;
    const size_t size = length < 0 ? strlen(text) : static_cast<size_t>(length);
    if (size >= UINT32_MAX) return false;

    // The new text is copied before the old one is freed: `text` may point into it.
    char* copy = nullptr;
    if (size != 0) {
        copy = static_cast<char*>(malloc(size + 1));
        if (copy == nullptr) return false;
        memcpy(copy, text, size);
        copy[size] = '\0';
    }
    free(m_text);
    m_text = copy;
    m_length = static_cast<uint32>(size);
    return true;
}

int kovString::Compare(const char* text) const
{
    const int order = strcmp(c_str(), text != nullptr ? text : "");
    // strcmp promises only a sign, so the result is reduced to exactly -1, 0 or 1.
    return (order > 0) - (order < 0);
}
