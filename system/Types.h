/*
 * Names the exact-width 32-bit integers that counts and lengths use.
 */
#pragma once

#include <cstdint>

typedef std::uint32_t uint32;
typedef std::int32_t int32;
