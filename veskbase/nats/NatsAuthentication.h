#pragma once

#include <nats/nats.h>

#include <string>

#include "veskbase/DaemonUrl.h"

namespace veskcore {

// Who the client is to the daemon and whom it trusts, from the environment, read alike by
// every program that connects: VESK_CREDS (a credentials file: a user JWT and its NKey seed),
// VESK_NKEY (a file with the NKey seed of an nkey user), VESK_TLS_CA (a CA bundle),
// VESK_TLS_CERT and VESK_TLS_KEY (a client certificate and its private key). An empty
// setting counts as unset. Each member is a path, or "" when unset.
struct Authentication {
    std::string credentials;
    std::string nkeySeed;
    std::string nkeyPublicKey;  // of the seed in nkeySeed, which the client library asks for
    std::string authorities;
    std::string certificate;
    std::string key;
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

}  // namespace veskcore
