#pragma once

#include <array>
#include <string>
#include <string_view>

namespace veskcore {

// NATS NKeys of users: ed25519 keys written as base32 without padding, with a prefix that
// names the kind of key and a CRC16 (XMODEM, little-endian) of everything before it. A user
// seed ("SU...", the file of an nkey user) holds the 32-byte seed of the private key; the
// public key ("U...", what the server's configuration names) is derived from it.

inline constexpr size_t kNKeyRawSeedBytes = 32;
using NKeyRawSeed = std::array<unsigned char, kNKeyRawSeedBytes>;

// The user seed that holds `rawSeed`.
std::string EncodeUserSeed(const NKeyRawSeed& rawSeed);

// The public key of the user seed `seed`; "" when `seed` is no user seed (its characters, its
// length, its prefix or its checksum are wrong). Nothing of the seed is left in memory.
std::string UserPublicKey(std::string_view seed);

}  // namespace veskcore
