#pragma once

#include <string>
#include <string_view>

namespace pendula::devserver {

// Salted scrypt hash, encoded as "scrypt$N$r$p$salt-hex$hash-hex".
std::string hash_password(std::string_view password);

// False for a wrong password and for any text that is not a hash of ours.
bool verify_password(std::string_view password, std::string_view encoded);

// A fresh bearer token: 256 random bits as 64 hex characters.
std::string new_token();

// What the database keeps in place of a token.
std::string token_digest(std::string_view token);

// A random password for demo seeds: 20 characters from an unambiguous alphabet.
std::string random_password();

}  // namespace pendula::devserver
