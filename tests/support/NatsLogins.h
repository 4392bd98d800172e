#pragma once

#include <string>
#include <string_view>

#include "veskbase/nats/NKey.h"

// NKeys and JWTs that a test makes for itself, in the form that nsc gives them, and the
// daemon's configuration that trusts them. Made with OpenSSL's ed25519; nothing here needs a
// test to run, so that a benchmark can mint them too.

// A fresh ed25519 key of one role: its public key in NATS form and, for a user, its seed.
class NKeyPair {
public:
    explicit NKeyPair(veskcore::NKeyRole role);  // a new random key

    veskcore::NKeyRole Role() const { return m_role; }
    const std::string& PublicKey() const { return m_publicKey; }  // "O...", "A...", "U..."
    std::string UserSeed() const;                                 // "SU...": a user's only
    std::string Sign(std::string_view message) const;             // the raw ed25519 signature
    // Whether `signature` (raw) is a valid ed25519 signature of `message` by this key.
    bool Verifies(std::string_view message, std::string_view signature) const;

private:
    veskcore::NKeyRole m_role;
    veskcore::NKeyRawSeed m_rawSeed{};
    std::string m_publicKey;
};

// A JWT of the decentralised authentication: the header {"typ":"JWT","alg":"ed25519-nkey"},
// the claims (jti: the base32 SHA-512/256 of the claims without it, as nsc computes it; iat:
// now; iss: `issuer`; sub: `subject`; name; nats: `natsClaims`, a JSON object to which its type
// and "version":2 are added), and `issuer`'s signature, each part base64url without padding.
std::string MintJwt(const NKeyPair& issuer, const std::string& subject, const std::string& name,
                    const std::string& type, const std::string& natsClaims = "{}");

// A credentials file as nsc writes it: the user JWT, then the user seed, each in its block.
std::string CredentialsFile(const std::string& jwt, const std::string& seed);

// An operator, its system account, one account "vesk" and one user "watcher" of it, each
// signed by the one above; the daemon configured with them (resolver MEMORY, both account
// JWTs preloaded) lets in the user's credentials and nobody else.
class NatsOperator {
public:
    NatsOperator();

    // nats-server configuration: operator, system_account, resolver and resolver_preload.
    std::string ServerConfig() const;
    // The user's credentials file.
    std::string UserCredentials() const { return CredentialsFile(m_userJwt, m_user.UserSeed()); }
    std::string UserSeed() const { return m_user.UserSeed(); }
    const std::string& UserJwt() const { return m_userJwt; }

private:
    NKeyPair m_operator{veskcore::NKeyRole::Operator};
    NKeyPair m_system{veskcore::NKeyRole::Account};
    NKeyPair m_account{veskcore::NKeyRole::Account};
    NKeyPair m_user{veskcore::NKeyRole::User};
    std::string m_operatorJwt;
    std::string m_systemJwt;
    std::string m_accountJwt;
    std::string m_userJwt;
};
