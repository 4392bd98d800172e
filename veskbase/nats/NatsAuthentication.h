#pragma once

#include <nats/nats.h>

#include <atomic>
#include <string>

#include "veskbase/DaemonUrl.h"

namespace veskcore {

// Who the client is to the daemon and whom it trusts, from the environment, read alike by
// every program that connects: VESK_CREDS (a credentials file: a user JWT and its NKey seed),
// VESK_NKEY (a file with the NKey seed of an nkey user), VESK_TLS_CA (a CA bundle),
// VESK_TLS_CERT and VESK_TLS_KEY (a client certificate and its private key). An empty
// setting counts as unset. Each path is "" when unset.
struct Authentication {
    std::string credentials;
    std::string nkeySeed;
    std::string nkeyPublicKey;  // of the seed in nkeySeed, which the client library asks for
    std::string authorities;
    std::string certificate;
    std::string key;
    // Logins that the signature callback called off (see ConnectNats), at every connection
    // made with the options that ApplyAuthentication prepared, on the library's threads too.
    mutable std::atomic<unsigned> declinedSignatures{0};
};

// Reads the settings and checks them, before anything connects: the settings that go together
// and those that exclude each other, and each file, which must be there, readable and of its
// form. On false, `reason` names the setting and the file, and never shows what it holds.
bool ReadAuthentication(Authentication& authentication, std::string& reason);

// Hands `authentication` to the client library, with the user information of `daemon`'s URLs
// for every server (also those that the cluster announces), and TLS where a URL is tls://.
// A server that requires TLS gets it anyway: the client library turns to TLS when the server
// asks for it. On false, `reason`, with the secrets of `daemon` masked.
// A credentials or NKey file is read, and the server's nonce signed, by callbacks of ours at
// every connection that the library makes with `options`: `authentication` must outlive
// every connection made with them.
bool ApplyAuthentication(natsOptions* options, const DaemonUrls& daemon, const Authentication& authentication,
                         std::string& reason);

// How many logins in a row ConnectNats makes while the signature callback calls them off. One
// nonce in 256 gets such a signature, so eight in a row are a server that hands out the same
// nonce again.
inline constexpr int kNatsLoginAttempts = 8;

// natsConnection_Connect with `options`, to which ApplyAuthentication handed `authentication`.
// libnats 3.4.1 takes a signature whose first byte is zero for none and sends its CONNECT
// without one, which the server refuses: one ed25519 signature in 256 is such, and it is the
// same for the same nonce. Our signature callback calls that login off instead, and the
// connection is made again when, and only when, that was why it failed, up to
// kNatsLoginAttempts connections in all: the server hands out a new nonce with every one.
natsStatus ConnectNats(natsConnection** connection, natsOptions* options, const Authentication& authentication);

}  // namespace veskcore
