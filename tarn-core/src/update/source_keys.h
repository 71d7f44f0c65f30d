// The release keys and signatures: strict base64url, the check that a key is an Ed25519 point, and
// the verification of a manifest's signature against the key list.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_core/errors.h"

namespace tarn_core::update::source {

using PublicKey = std::array<unsigned char, 32>;

// Strict base64url (padding optional, unused low bits zero).
Result<std::string> decode_base64url(std::string_view text);
// One key word of the list: 32 bytes of base64url that encode an Ed25519 point.
Result<PublicKey> decode_key(std::string_view word);
// Every key of the list, or the error of its first bad line.
Result<std::vector<PublicKey>> parse_keys(std::string_view list);

// The fixed text every signed manifest is prefixed with before signing.
inline constexpr std::string_view kSigningPrefix = "tarn-release-v1";
static_assert(kSigningPrefix.size() == 15);

// Whether any key verifies `signature` (base64url of 64 bytes) over the prefix and `manifest`.
bool verify_signature(std::string_view manifest, std::string_view signature, const std::vector<PublicKey>& keys);

}  // namespace tarn_core::update::source
