// SHA-256 (OpenSSL libcrypto) and the two text forms of a digest.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::digest {

using Sha256 = std::array<uint8_t, 32>;

// The SHA-256 digest of `bytes`.
Sha256 sha256(std::string_view bytes);

// Lowercase hexadecimal, two digits per byte.
std::string to_hex(std::span<const uint8_t> bytes);

// Standard base64 (RFC 4648, "+/" alphabet, "=" padding).
std::string to_base64(std::span<const uint8_t> bytes);

}  // namespace qv::digest
