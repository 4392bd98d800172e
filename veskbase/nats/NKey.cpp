/*
 * Converts Ed25519 keys to and from checksummed base32 text, and signs messages with a key read
 * from a user seed. Encoding lays out prefix, key and checksum in a fixed-size array, then turns
 * that into text. Both functions that take a seed go through userKeyOf, which decodes and checks
 * it before OpenSSL builds a key; a null key stands for every failure there. No state is kept
 * between calls, so each call decodes its seed again.
 */
#include "veskbase/nats/NKey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace veskcore {

namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// A prefix sits in the top five bits of its byte, so it alone decides the first base32 character:
// 18 is the index of 'S' in the alphabet.
constexpr unsigned char kSeedPrefix = 18 << 3;      // base32 'S'
constexpr unsigned char kOperatorPrefix = 14 << 3;  // base32 'O'
constexpr unsigned char kAccountPrefix = 0;         // base32 'A'
constexpr unsigned char kUserPrefix = 20 << 3;      // base32 'U'
constexpr size_t kEncodedSeedBytes = 2 + kNKeyRawSeedBytes + 2;             // two prefixes, the seed, the checksum
constexpr size_t kEncodedPublicKeyBytes = 1 + kNKeyRawPublicKeyBytes + 2;  // the prefix, the key, the checksum

// Bytes that may hold a secret, wiped when they go.
template <size_t Size>
struct WipedBytes {
    std::array<unsigned char, Size> bytes{};
    // OPENSSL_cleanse rather than memset, which the compiler may drop for an object about to die.
    ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

uint16_t crc16(const unsigned char* data, size_t size)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        // Each byte enters at the top of the register, and the polynomial 0x1021 is applied
        // whenever a set bit is shifted out.
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Writes the checksum of the `Size - 2` bytes before it into the last two bytes.
template <size_t Size>
void appendChecksum(std::array<unsigned char, Size>& bytes)
{
    const uint16_t crc = crc16(bytes.data(), Size - 2);
    bytes[Size - 2] = static_cast<unsigned char>(crc & 0xFF);
    bytes[Size - 1] = static_cast<unsigned char>(crc >> 8);
}

template <size_t Size>
std::string base32(const std::array<unsigned char, Size>& bytes)
{
    std::string text;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            text += kBase32Alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
        // Keeps only the bits not yet written, at most four, so the buffer never holds more than
        // twelve.
        buffer &= (1u << bits) - 1;
    }
    // The last bits are padded with zeros on the right: 36 seed bytes are 288 bits, so 57
    // characters leave 3 bits for a 58th.
    if (bits > 0) text += kBase32Alphabet[(buffer << (5 - bits)) & 31];
    return text;
}

// Fills `bytes` from `text`, which must be exactly as long as their base32 form.
template <size_t Size>
bool fromBase32(std::string_view text, std::array<unsigned char, Size>& bytes)
{
    // Rounds up to whole characters: 36 bytes need 58, 35 bytes need 56. Padding or a trailing
    // newline therefore fails.
    if (text.size() != (Size * 8 + 4) / 5) return false;
    unsigned buffer = 0;
    int bits = 0;
    size_t filled = 0;
    for (char c : text) {
        unsigned value = 0;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= '2' && c <= '7') value = c - '2' + 26;
        else return false;
        buffer = (buffer << 5) | value;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            if (filled < Size) bytes[filled++] = static_cast<unsigned char>(buffer >> bits);
            buffer &= (1u << bits) - 1;
        }
    }
    OPENSSL_cleanse(&buffer, sizeof buffer);
    return filled == Size;
}

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }  // which wipes a private key
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct DigestFree {
    void operator()(EVP_MD_CTX* digest) const { EVP_MD_CTX_free(digest); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// The private key of the user seed `seed`, or none when it is no user seed.
Key userKeyOf(std::string_view seed)
{
    WipedBytes<kEncodedSeedBytes> decoded;
    std::array<unsigned char, kEncodedSeedBytes>& bytes = decoded.bytes;
    if (!fromBase32(seed, bytes)) return nullptr;
    // The low byte comes first, as appendChecksum writes it.
    const uint16_t crc = static_cast<uint16_t>(bytes[kEncodedSeedBytes - 2] | bytes[kEncodedSeedBytes - 1] << 8);
    if (crc16(bytes.data(), kEncodedSeedBytes - 2) != crc) return nullptr;
    // The role straddles two bytes after the seed prefix's five bits. For a user seed they are
    // 0x95 and 0x00: the low three bits of 0x95 give 5 << 5 = 160, which is kUserPrefix.
    const unsigned char kind = static_cast<unsigned char>((bytes[0] & 7) << 5 | (bytes[1] & 248) >> 3);
    if ((bytes[0] & 248) != kSeedPrefix || kind != kUserPrefix) return nullptr;
    return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes.data() + 2, kNKeyRawSeedBytes));
}

bool rawPublicKeyOf(EVP_PKEY* key, NKeyRawPublicKey& rawKey)
{
    // Capacity on the way in, length written on the way out.
    size_t size = rawKey.size();
    return EVP_PKEY_get_raw_public_key(key, rawKey.data(), &size) == 1 && size == rawKey.size();
}

// Ed25519's own signature, which RFC 8032 derives from the key and the message alone.
bool signDeterministically(EVP_PKEY* key, std::string_view message, NKeySignature& signature)
{
    const Digest digest(EVP_MD_CTX_new());
    size_t size = signature.size();
    // The digest type stays null because Ed25519 does its own hashing; it also takes the whole
    // message in one call, not in updates.
    return digest != nullptr && EVP_DigestSignInit(digest.get(), nullptr, nullptr, nullptr, key) == 1 &&
           EVP_DigestSign(digest.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1 &&
           size == signature.size();
}

}  // namespace

std::string EncodeUserSeed(const NKeyRawSeed& rawSeed)
{
    WipedBytes<kEncodedSeedBytes> encoded;
    // The user prefix 160 is split across two bytes, its top three bits here and the rest below,
    // so the text starts with "SU".
    encoded.bytes[0] = kSeedPrefix | (kUserPrefix >> 5);
    encoded.bytes[1] = static_cast<unsigned char>((kUserPrefix & 31) << 3);
    std::copy(rawSeed.begin(), rawSeed.end(), encoded.bytes.begin() + 2);
    appendChecksum(encoded.bytes);
    return base32(encoded.bytes);
}

std::string EncodePublicKey(NKeyRole role, const NKeyRawPublicKey& rawKey)
{
    std::array<unsigned char, kEncodedPublicKeyBytes> encoded{};
    encoded[0] = role == NKeyRole::Operator ? kOperatorPrefix : role == NKeyRole::Account ? kAccountPrefix : kUserPrefix;
    std::copy(rawKey.begin(), rawKey.end(), encoded.begin() + 1);
    appendChecksum(encoded);
    return base32(encoded);
}

std::string UserPublicKey(std::string_view seed)
{
    const Key key = userKeyOf(seed);
    NKeyRawPublicKey rawKey{};
    // An OpenSSL failure gives "" too, just as a malformed seed does.
    if (key == nullptr || !rawPublicKeyOf(key.get(), rawKey)) return "";
    return EncodePublicKey(NKeyRole::User, rawKey);
}

bool SignWithUserSeed(std::string_view seed, std::string_view message, NKeySignature& signature)
{
    const Key key = userKeyOf(seed);
    return key != nullptr && signDeterministically(key.get(), message, signature);
}

}  // namespace veskcore
