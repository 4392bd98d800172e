#pragma once

#include <cstddef>
#include <memory>

#include "system/Assert.h"

// Holds at most one reference to a reference-counted object (anything with AddRef and
// Release) and gives it back when emptied, reassigned or destroyed. It is exactly one pointer
// wide and has no virtual operations, so it can stand in records that are copied by value.
// Misuse is reported through kovAssertFailed, and the operation goes on.
template <class TYPE>
class draSmartPointer {
public:
    draSmartPointer() : m_ptr(NULL) {}

    // Adds a reference of its own to what `other` holds.
    draSmartPointer(const draSmartPointer& other) : m_ptr(other.m_ptr)
    {
        if (m_ptr != NULL) m_ptr->AddRef();
    }

    // Takes over the reference that `other` holds, which is left empty: no count changes.
    draSmartPointer(draSmartPointer&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = NULL; }

    // Gives back the reference it holds.
    ~draSmartPointer()
    {
        if (m_ptr != NULL) m_ptr->Release();
    }

    // Releases the old object before it adds a reference to the new one; the same object
    // is left alone.
    draSmartPointer& operator=(const draSmartPointer& other) { return assign(other.m_ptr); }

    // Takes over the reference that `other` holds, which is left empty, then releases the
    // object held before, so that code run by its final release finds this pointer set.
    draSmartPointer& operator=(draSmartPointer&& other) noexcept
    {
        if (std::addressof(other) == this) return *this;
        TYPE* old = m_ptr;
        m_ptr = other.m_ptr;
        other.m_ptr = NULL;
        if (old != NULL) old->Release();
        return *this;
    }

    // Releases the held object, if any.
    draSmartPointer& operator=(std::nullptr_t) { return assign(NULL); }

    TYPE* operator->() const
    {
        KOV_ASSERT(m_ptr != NULL, "system/template/SmartPointer");
        return m_ptr;
    }

    // Releases ownership of the held object BEFORE returning the address, into which a
    // creator stores a reference that this pointer then owns.
    TYPE** operator&()
    {
        if (m_ptr != NULL) {
            TYPE* old = m_ptr;
            m_ptr = NULL;
            old->Release();
        }
        return &m_ptr;
    }

    // Releases the held object, then takes a reference of its own to a borrowed one; the same
    // object is left alone.
    void Attach(TYPE* ptr)
    {
        KOV_ASSERT(ptr != NULL, "system/template/SmartPointer");
        assign(ptr);
    }

    // Takes over the reference that the creator of a new object received, adding none, then
    // releases the object held before (the surplus reference, when it is the same).
    void AttachNew(TYPE* ptr)
    {
        KOV_ASSERT(ptr != NULL, "system/template/SmartPointer");
        KOV_ASSERT(ptr != m_ptr, "system/template/SmartPointer");
        TYPE* old = m_ptr;
        m_ptr = ptr;
        if (old != NULL) old->Release();
    }

    // Empties the pointer first, then releases the object it held, so that code run by the
    // object's final release finds the pointer empty.
    void Release()
    {
        KOV_ASSERT(m_ptr != NULL, "system/template/SmartPointer");
        TYPE* old = m_ptr;
        m_ptr = NULL;
        if (old != NULL) old->Release();
    }

    bool operator!() const { return m_ptr == NULL; }

private:
    draSmartPointer& assign(TYPE* ptr)
    {
        if (ptr == m_ptr) return *this;
        if (m_ptr != NULL) m_ptr->Release();
        m_ptr = ptr;
        if (m_ptr != NULL) m_ptr->AddRef();
        return *this;
    }

    TYPE* m_ptr;
};
