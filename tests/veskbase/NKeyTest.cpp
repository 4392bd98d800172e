/*
 * Checks the NKey functions against fixed keys, published ed25519 examples and a second signer.
 * Raw seeds are encoded to text, and that text is what UserPublicKey and SignWithUserSeed take, so
 * most tests cover encoding and decoding together. Text that is no user seed must give an empty
 * public key and a failed signature. The last test searches for signatures with a zero first byte,
 * which fixed examples would not reach.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "tests/support/NatsLogins.h"
#include "veskbase/nats/NKey.h"

using veskcore::EncodePublicKey;
using veskcore::EncodeUserSeed;
using veskcore::NKeyRawPublicKey;
using veskcore::NKeyRawSeed;
using veskcore::NKeyRole;
using veskcore::NKeySignature;
using veskcore::SignWithUserSeed;
using veskcore::UserPublicKey;

namespace {

// A user made with nsc: its seed, the public key that its JWT names as the user ("sub"), and
// the raw ed25519 seed that the seed holds.
const char kUserSeed[] = "SUAKHFU5WRRV7Z3PDWC5YQUSYK64FJPGFMR4IN3YJRYWIAPGKZBA3BEUYU";
const char kUserPublicKey[] = "UB46NPIUTMJUOXXQWGRFDR32F4B7VHTTQ6SVSX64VXJIKZCP5DCCH4EG";
// These 32 bytes are the middle of kUserSeed: two prefix bytes come before them and a two-byte
// checksum after, 36 bytes in all, which base32 writes in 58 characters. The three constants
// belong together and can only be changed as a set.
const NKeyRawSeed kRawSeed = {0xa3, 0x96, 0x9d, 0xb4, 0x63, 0x5f, 0xe7, 0x6f, 0x1d, 0x85, 0xdc,
                              0x42, 0x92, 0xc2, 0xbd, 0xc2, 0xa5, 0xe6, 0x2b, 0x23, 0xc4, 0x37,
                              0x78, 0x4c, 0x71, 0x64, 0x01, 0xe6, 0x56, 0x42, 0x0d, 0x84};

}  // namespace

TEST(NKey, AUserSeedGivesThePublicKeyThatNscNamedForIt)
{
    EXPECT_EQ(UserPublicKey(kUserSeed), kUserPublicKey);
}

TEST(NKey, ARawSeedIsWrittenAsNscWritesIt)
{
    EXPECT_EQ(EncodeUserSeed(kRawSeed), kUserSeed);
}

// The first ed25519 example of RFC 8032 (its secret key and public key), written as NKeys.
TEST(NKey, ThePublicKeyIsEd25519s)
{
    // This key comes from outside nsc, so an error shared by the encoder and the nsc samples would
    // still show here.
    const NKeyRawSeed secretKey = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                   0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                   0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    const std::string seed = EncodeUserSeed(secretKey);
    EXPECT_EQ(seed, "SUAJ2YNRTXX72WTAXKCEV5ES5QWMIRCJYVUXWMTJDFYDXLADDSXH6YALCA");
    // d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
    EXPECT_EQ(UserPublicKey(seed), "UDLVVGABQKYQVN6VJP7NHSLEA45A5YLS6PNKMIZFV4BBU2HXA5IRUVAL");
}

TEST(NKey, WhatIsNoUserSeedGivesNoPublicKey)
{
    // Each broken text is made from a seed that works, so a refusal comes from the one change made
    // to it.
    const std::string seed = kUserSeed;
    std::string lowered = seed;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char may hold.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string brokenChecksum = seed;
    // The last character carries the final three bits of the checksum. It is 'U' here and becomes
    // 'A', so those bits change from 101 to 000 while the key stays whole.
    brokenChecksum.back() = brokenChecksum.back() == 'A' ? 'B' : 'A';
    std::string brokenKey = seed;
    // Character 20 lies in the key, past the two prefix bytes. It turns from 'Y' to 'A' and the
    // old checksum no longer fits. The choice between 'A' and 'B' guarantees a real change.
    brokenKey[20] = brokenKey[20] == 'A' ? 'B' : 'A';
    // The account row differs from kUserSeed in its second letter and its last four characters, so
    // it tests that the role is looked at and not just the shape.
    static const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"nothing", ""},
        {"a seed without its last character", seed.substr(0, seed.size() - 1)},
        {"a seed with one character more", seed + "A"},
        {"a seed with a blank after it", seed + " "},
        {"a seed padded as base32 may be", seed + "======"},
        {"a seed in lower case", lowered},
        {"a seed whose checksum is wrong", brokenChecksum},
        {"a seed whose key is changed", brokenKey},
        {"the seed of an account", "SAAKHFU5WRRV7Z3PDWC5YQUSYK64FJPGFMR4IN3YJRYWIAPGKZBA3BDHBE"},
        {"a public key", kUserPublicKey},
        {"a credentials file's marker", "-----BEGIN USER NKEY SEED-----"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UserPublicKey(c.text), "") << c.what;
        NKeySignature signature{};
        EXPECT_FALSE(SignWithUserSeed(c.text, "nonce", signature)) << c.what;
    }
}

// RFC 8032's first example: its public key in each role, and its signature of the empty message.
TEST(NKey, AUserSeedSignsAsEd25519Does)
{
    const NKeyRawSeed secretKey = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                   0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                   0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    const NKeyRawPublicKey publicKey = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                        0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                        0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    const NKeySignature expected = {
        0xe5, 0x56, 0x43, 0x00, 0xc3, 0x60, 0xac, 0x72, 0x90, 0x86, 0xe2, 0xcc, 0x80, 0x6e, 0x82, 0x8a,
        0x84, 0x87, 0x7f, 0x1e, 0xb8, 0xe5, 0xd9, 0x74, 0xd8, 0x73, 0xe0, 0x65, 0x22, 0x49, 0x01, 0x55,
        0x5f, 0xb8, 0x82, 0x15, 0x90, 0xa3, 0x3b, 0xac, 0xc6, 0x1e, 0x39, 0x70, 0x1c, 0xf9, 0xb4, 0x6b,
        0xd2, 0x5b, 0xf5, 0xf0, 0x59, 0x5b, 0xbe, 0x24, 0x65, 0x51, 0x41, 0x43, 0x8e, 0x7a, 0x10, 0x0b};
    // Two routes must meet: the public key encoded directly, and the same key derived from the
    // encoded seed.
    EXPECT_EQ(EncodePublicKey(NKeyRole::User, publicKey), UserPublicKey(EncodeUserSeed(secretKey)));
    // The role shows as the first letter of the text: 'O' for an operator, 'A' for an account, and
    // 'U' for a user.
    EXPECT_EQ(EncodePublicKey(NKeyRole::Operator, publicKey).front(), 'O');
    EXPECT_EQ(EncodePublicKey(NKeyRole::Account, publicKey).front(), 'A');
    NKeySignature signature{};
    // An assertion, since after a failed signing the comparison below would say nothing about
    // ed25519.
    ASSERT_TRUE(SignWithUserSeed(EncodeUserSeed(secretKey), "", signature));
    EXPECT_EQ(signature, expected);
}

// One signature in 256 starts with a zero byte, which libnats 3.4.1 would not send: it is
// RFC 8032's all the same, derived and not drawn, for the caller to decide on (see ConnectNats).
TEST(NKey, ASignatureThatStartsWithAZeroByteIsEd25519sAllTheSame)
{
    const NKeyPair user(NKeyRole::User);
    int found = 0;
    // The loop has no bound on i; it ends at the eighth find. At one in 256 that takes about 2048
    // nonces on average.
    for (int i = 0; found < 8; ++i) {
        const std::string nonce = "nonce" + std::to_string(i);
        NKeySignature signature{};
        ASSERT_TRUE(SignWithUserSeed(user.UserSeed(), nonce, signature)) << nonce;
        // Built from the iterators, so the string keeps all the bytes, even when the first is
        // zero.
        const std::string made(signature.begin(), signature.end());
        EXPECT_EQ(made, user.Sign(nonce)) << nonce;
        // Other signatures have already been compared with user.Sign above; the steps below are
        // for the rare ones.
        if (signature[0] != 0) continue;
        ++found;
        EXPECT_TRUE(user.Verifies(nonce, made)) << nonce;
        // Ed25519 is deterministic, so signing the same nonce again must give the same bytes. An
        // implementation that retried with something random to avoid the zero would fail here.
        NKeySignature again{};
        ASSERT_TRUE(SignWithUserSeed(user.UserSeed(), nonce, again)) << nonce;
        EXPECT_EQ(again, signature) << nonce;
    }
}
