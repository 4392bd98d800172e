#pragma once

#include <string>

#include "system/Types.h"

// A reference-counted fake that writes every AddRef and Release into a shared log, so that a
// test can compare the exact sequence: "ref(a) deref(b) ".
class CountingObject {
public:
    CountingObject(const char* name, std::string& log, uint32 count = 1) : m_name(name), m_log(log), m_count(count) {}

    uint32 AddRef()
    {
        m_log += "ref(" + m_name + ") ";
        return ++m_count;
    }

    uint32 Release()
    {
        m_log += "deref(" + m_name + ") ";
        return --m_count;
    }

    uint32 Count() const { return m_count; }

private:
    std::string m_name;
    std::string& m_log;
    uint32 m_count;
};
