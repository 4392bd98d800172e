/*
 * Mints ed25519 NKeys and the JWTs signed with them, and puts them together as a NATS operator,
 * two accounts and a user. NKeyPair keeps just the raw seed and the encoded public key, and
 * rebuilds an OpenSSL key for each signature or verification. MintJwt() joins header and claims
 * and has the issuer sign that text; NatsOperator calls it down the chain of trust, from operator
 * to accounts to user. The results leave as server configuration and as a credentials file.
 * Failures while making keys or signing are thrown as std::runtime_error.
 */
#include "tests/support/NatsLogins.h"

#include <openssl/evp.h>

#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace {

// Owning the key in a unique_ptr frees it also when check() throws halfway through a function.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct DigestFree {
    void operator()(EVP_MD_CTX* digest) const { EVP_MD_CTX_free(digest); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// `what` fills the middle of the message: check(false, "signing") throws "NKey minting: signing
// failed".
void check(bool ok, const char* what)
{
    if (!ok) throw std::runtime_error(std::string("NKey minting: ") + what + " failed");
}

std::string base64Url(std::string_view bytes)
{
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // writes. A signature of 64 bytes needs 4 * 22 + 1 = 89; the call returns 88, and without its
    // two '=' the text has 86.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(size));
    while (!text.empty() && text.back() == '=') text.pop_back();
    // The URL alphabet differs from plain base64 in these two characters alone.
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}

// Unpadded base32, taking five bits at a time from the top of `buffer`; `bits` counts those not
// yet written. The single byte 0xFF gives 31, '7', then the remaining 111 is filled up to 11100,
// 28, '4': "74".
std::string base32(std::string_view bytes)
{
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string text;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            text += kAlphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
        // Drops the bits already written. At most four remain, so the shift by eight for the next
        // byte cannot overflow.
        buffer &= (1u << bits) - 1;
    }
    // Leftover bits are filled with zeros on the right. A 32-byte hash has 256 bits: 51 full
    // characters and one bit over, so 52 characters.
    if (bits > 0) text += kAlphabet[(buffer << (5 - bits)) & 31];
    return text;
}

// Returns the 32 raw bytes of the hash, not hex, ready for base32().
std::string sha512_256(std::string_view text)
{
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    check(EVP_Digest(text.data(), text.size(), hash, &size, EVP_sha512_256(), nullptr) == 1, "SHA-512/256");
    return std::string(reinterpret_cast<const char*>(hash), size);
}

}  // namespace

NKeyPair::NKeyPair(veskcore::NKeyRole role) : m_role(role)
{
    const Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    check(key != nullptr, "ed25519 key generation");
    // `size` goes in as the room available and comes out as the length written; a length other
    // than the full array is treated as a failure.
    size_t size = m_rawSeed.size();
    check(EVP_PKEY_get_raw_private_key(key.get(), m_rawSeed.data(), &size) == 1 && size == m_rawSeed.size(),
          "reading the private key");
    veskcore::NKeyRawPublicKey rawKey{};
    size = rawKey.size();
    check(EVP_PKEY_get_raw_public_key(key.get(), rawKey.data(), &size) == 1 && size == rawKey.size(),
          "reading the public key");
    m_publicKey = veskcore::EncodePublicKey(role, rawKey);
}

std::string NKeyPair::UserSeed() const
{
    // EncodeUserSeed() is not told the role, so a key of another role has to be stopped here.
    check(m_role == veskcore::NKeyRole::User, "a seed other than a user's");
    return veskcore::EncodeUserSeed(m_rawSeed);
}

std::string NKeyPair::Sign(std::string_view message) const
{
    const Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, m_rawSeed.data(), m_rawSeed.size()));
    const Digest digest(EVP_MD_CTX_new());
    std::string signature(veskcore::kNKeySignatureBytes, '\0');
    size_t size = signature.size();
    // Ed25519 signs the whole message in one call and takes no separate digest, hence the null
    // digest type and EVP_DigestSign without update steps. The && chain stops at a null key or
    // context before either is used.
    check(key != nullptr && digest != nullptr &&
              EVP_DigestSignInit(digest.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestSign(digest.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1,
          "signing");
    return signature;
}

bool NKeyPair::Verifies(std::string_view message, std::string_view signature) const
{
    // The seed yields the public half too, so it serves for verifying.
    const Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, m_rawSeed.data(), m_rawSeed.size()));
    const Digest digest(EVP_MD_CTX_new());
    // Unlike Sign() this does not throw: an OpenSSL error gives false just as a wrong signature
    // does. The comparison with 1 matters because errors can be negative, which would convert to
    // true.
    return key != nullptr && digest != nullptr &&
           EVP_DigestVerifyInit(digest.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(digest.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string MintJwt(const NKeyPair& issuer, const std::string& subject, const std::string& name,
                    const std::string& type, const std::string& natsClaims)
{
    // Text that is not valid JSON throws here. A "type" or "version" already in it is overwritten
    // by the next two lines.
    nlohmann::json nats = nlohmann::json::parse(natsClaims);
    nats["type"] = type;
    nats["version"] = 2;
    nlohmann::json claims = {{"iat", static_cast<long long>(time(nullptr))},
                             {"iss", issuer.PublicKey()},
                             {"sub", subject},
                             {"name", name},
                             {"nats", nats}};
    // The right side is evaluated before jti is stored, so the hash covers the claims without it.
    // The JSON object keeps its keys sorted, so the same claims always give the same text.
    claims["jti"] = base32(sha512_256(claims.dump()));
    // The signature covers this encoded text byte for byte, so the same string is signed and
    // returned; dumping the claims a second time after a change would break it.
    const std::string signedPart =
        base64Url(R"({"typ":"JWT","alg":"ed25519-nkey"})") + "." + base64Url(claims.dump());
    return signedPart + "." + base64Url(issuer.Sign(signedPart));
}

std::string CredentialsFile(const std::string& jwt, const std::string& seed)
{
    // Opening lines have five dashes at each end and closing lines six; that unevenness is part of
    // the format.
    return "-----BEGIN NATS USER JWT-----\n" + jwt +
           "\n------END NATS USER JWT------\n\n"
           "************************* IMPORTANT *************************\n"
           "NKEY Seed printed below can be used to sign and prove identity.\n"
           "NKEYs are sensitive and should be treated as secrets.\n\n"
           "-----BEGIN USER NKEY SEED-----\n" +
           seed + "\n------END USER NKEY SEED------\n\n*************************************************************\n";
}

NatsOperator::NatsOperator()
{
    // No limits, as nsc gives an account by default.
    const std::string accountClaims =
        R"({"limits":{"subs":-1,"data":-1,"payload":-1,"imports":-1,"exports":-1,"wildcards":true,"conn":-1,"leaf":-1},)"
        R"("default_permissions":{"pub":{},"sub":{}}})";
    // The operator is the root of the chain, so it signs its own key: issuer and subject are the
    // same.
    m_operatorJwt = MintJwt(m_operator, m_operator.PublicKey(), "vesk-test", "operator");
    m_systemJwt = MintJwt(m_operator, m_system.PublicKey(), "SYS", "account", accountClaims);
    m_accountJwt = MintJwt(m_operator, m_account.PublicKey(), "vesk", "account", accountClaims);
    // Signed by the account, not the operator: the issuer is what ties the user to "vesk". Empty
    // "pub" and "sub" restrict no subjects, and -1 means no limit.
    m_userJwt = MintJwt(m_account, m_user.PublicKey(), "watcher", "user",
                        R"({"pub":{},"sub":{},"subs":-1,"data":-1,"payload":-1})");
}

// The preload maps each account's public key to its JWT, as the memory resolver has no other
// source for them. The user's JWT is absent because a client presents it when it connects.
std::string NatsOperator::ServerConfig() const
{
    return "operator: " + m_operatorJwt + "\nsystem_account: " + m_system.PublicKey() +
           "\nresolver: MEMORY\nresolver_preload: {\n  " + m_system.PublicKey() + ": " + m_systemJwt + "\n  " +
           m_account.PublicKey() + ": " + m_accountJwt + "\n}\n";
}
