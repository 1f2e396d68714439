#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pendula::devserver {

// Milliseconds since the Unix epoch on the wall clock.
int64_t now_ms();

// "2026-12-22T01:30:00.000Z": UTC, milliseconds, suffix Z.
std::string format_iso(int64_t ms);

// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; nothing else.
std::optional<int64_t> parse_iso(std::string_view text);

// Cryptographically random bytes as lower-case hex (2 characters per byte).
std::string random_hex(size_t bytes);
std::vector<unsigned char> random_bytes(size_t n);

std::string to_hex(const unsigned char* data, size_t n);
std::optional<std::vector<unsigned char>> from_hex(std::string_view hex);

std::string sha256_hex(std::string_view data);

// Standard alphabet with padding; any other character or a bad length fails.
std::optional<std::string> base64_decode(std::string_view text);

// Constant-time comparison of two secrets.
bool secure_equals(std::string_view a, std::string_view b);

std::string html_escape(std::string_view text);

// Depth of the deepest array/object nesting in a JSON text, counted without parsing.
size_t json_nesting_depth(std::string_view text);

std::string to_lower_ascii(std::string_view text);

}  // namespace pendula::devserver
