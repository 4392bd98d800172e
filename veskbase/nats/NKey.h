#pragma once

#include <array>
#include <string>
#include <string_view>

namespace veskcore {

// NATS NKeys: ed25519 keys written as base32 without padding, with a prefix that names the
// role of the key and a CRC16 (XMODEM, little-endian) of everything before it. A user seed
// ("SU...", the file of an nkey user or the last block of a credentials file) holds the
// 32-byte seed of the private key; the public key ("U...", what the server's configuration
// or the user's JWT names) is derived from it.

inline constexpr size_t kNKeyRawSeedBytes = 32;
using NKeyRawSeed = std::array<unsigned char, kNKeyRawSeedBytes>;
inline constexpr size_t kNKeyRawPublicKeyBytes = 32;
using NKeyRawPublicKey = std::array<unsigned char, kNKeyRawPublicKeyBytes>;
inline constexpr size_t kNKeySignatureBytes = 64;
using NKeySignature = std::array<unsigned char, kNKeySignatureBytes>;

// The roles of keys in decentralised authentication: an operator signs accounts, an account
// signs users.
enum class NKeyRole { Operator, Account, User };

// The user seed that holds `rawSeed`.
std::string EncodeUserSeed(const NKeyRawSeed& rawSeed);

// The public key of `role` ("O...", "A...", "U...") that holds the ed25519 key `rawKey`.
std::string EncodePublicKey(NKeyRole role, const NKeyRawPublicKey& rawKey);

// The public key of the user seed `seed`; "" when `seed` is no user seed (its characters, its
// length, its prefix or its checksum are wrong). Nothing of the seed is left in memory.
std::string UserPublicKey(std::string_view seed);

// Signs `message` (a server's nonce) with the user seed `seed`: the ed25519 signature of RFC
// 8032, derived from the key and the message alone, so the same for the same message every
// time. One in 256 starts with a zero byte, which libnats 3.4.1 would not send (see
// ConnectNats). False when `seed` is no user seed or the signing failed. Nothing of the seed
// is left in memory.
bool SignWithUserSeed(std::string_view seed, std::string_view message, NKeySignature& signature);

}  // namespace veskcore
