#pragma once

#include <string>
#include <vector>

// Certificates and keys that a test makes with openssl in a directory of its own. Each
// function is false, with a test failure that shows openssl's words, when openssl fails.

// Runs openssl with `args` in the directory `dir`.
bool Openssl(const std::string& dir, const std::vector<std::string>& args);

// A certificate authority: `name`.pem, and its key `name`.key.
bool MakeAuthority(const std::string& dir, const std::string& name);

// `name`.pem, with the name and address 127.0.0.1 (which serves a server and a client alike),
// and its key `name`.key, signed by the authority `authority`.
bool MakeCertificate(const std::string& dir, const std::string& name, const std::string& authority);
