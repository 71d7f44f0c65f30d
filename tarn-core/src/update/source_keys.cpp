// Release keys and signatures: strict base64url, the Ed25519 point check and the signature check.
#include "tarn_core/update/source_keys.h"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

#include "tarn_core/text.h"

namespace tarn_core::update::source {

namespace {

using text::trim;

// The first white-space-separated word of a line that is not blank.
std::string_view first_word(std::string_view line) { return text::split_unicode_space(line).front(); }

// The base64url value of a character, or -1.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Arithmetic modulo p = 2^255 - 19 on four 64-bit limbs, least significant first, every value
// below p. Ours rather than libcrypto's: the release keys are checked at every start, and libcrypto
// is opened only when something is hashed or verified.
using Fe = std::array<uint64_t, 4>;
using u128 = unsigned __int128;
constexpr Fe kP = {0xffffffffffffffedULL, ~0ULL, ~0ULL, 0x7fffffffffffffffULL};
constexpr Fe kOne = {1, 0, 0, 0};

bool below_p(const Fe& a) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != kP[i]) return a[i] < kP[i];
  }
  return false;
}

// a - b modulo 2^256, with the borrow out.
uint64_t sub_raw(Fe& out, const Fe& a, const Fe& b) {
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    out[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

// Any value below 2^256 (at most 2p + 37) down below p.
Fe reduce(Fe a) {
  while (!below_p(a)) sub_raw(a, a, kP);
  return a;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  u128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c += static_cast<u128>(a[i]) + b[i];
    r[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  return reduce(r);  // both below p: the sum is below 2^256
}

Fe fe_sub(const Fe& a, const Fe& b) {
  Fe r;
  if (sub_raw(r, a, b)) {
    u128 c = 0;
    for (int i = 0; i < 4; ++i) {
      c += static_cast<u128>(r[i]) + kP[i];
      r[i] = static_cast<uint64_t>(c);
      c >>= 64;
    }
  }
  return r;
}

Fe fe_mul(const Fe& a, const Fe& b) {
  uint64_t t[8] = {0};
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      const u128 m = static_cast<u128>(a[i]) * b[j] + t[i + j] + carry;
      t[i + j] = static_cast<uint64_t>(m);
      carry = m >> 64;
    }
    t[i + 4] = static_cast<uint64_t>(carry);
  }
  // 2^256 is 38 modulo p: fold the high half onto the low one, then the small carry that leaves.
  Fe r;
  u128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c += static_cast<u128>(t[i]) + static_cast<u128>(t[i + 4]) * 38;
    r[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  c *= 38;
  for (int i = 0; i < 4; ++i) {
    c += r[i];
    r[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  // Past 2^256 once more, r is now tiny: adding 38 cannot carry.
  if (c) r[0] += 38;
  return reduce(r);
}

Fe fe_pow(const Fe& a, const Fe& e) {
  Fe r = kOne;
  for (int bit = 255; bit >= 0; --bit) {
    r = fe_mul(r, r);
    if ((e[bit / 64] >> (bit % 64)) & 1) r = fe_mul(r, a);
  }
  return r;
}

// RFC 8032's decoding of a point: y below p, and x^2 = (y^2 - 1) / (d y^2 + 1) has a root (x = 0
// only with a clear sign bit). OpenSSL's raw key load takes any 32 bytes, so the check is ours.
Result<void> check_point(const PublicKey& key) {
  const bool x_sign = (key[31] & 0x80) != 0;
  Fe y{};
  for (size_t i = 0; i < key.size(); ++i) {
    const uint64_t byte = i == 31 ? key[i] & 0x7f : key[i];
    y[i / 8] |= byte << (8 * (i % 8));
  }
  if (!below_p(y)) return Error("the y coordinate is not below the field's prime");
  // d = -121665 / 121666 mod p, and (p - 1) / 2.
  constexpr Fe kD = {0x75eb4dca135978a3ULL, 0x00700a4d4141d8abULL, 0x8cc740797779e898ULL, 0x52036cee2b6ffe73ULL};
  constexpr Fe kHalfPMinus1 = {0xfffffffffffffff6ULL, ~0ULL, ~0ULL, 0x3fffffffffffffffULL};
  const Fe y2 = fe_mul(y, y);
  const Fe u = fe_sub(y2, kOne);
  const Fe v = fe_add(fe_mul(kD, y2), kOne);
  if (u == Fe{}) {
    if (x_sign) return Error("x is zero but its sign bit is set");
    return ok();
  }
  // u / v is a square exactly when u v is (v is never 0 on this curve): Euler's criterion.
  if (fe_pow(fe_mul(u, v), kHalfPMinus1) != kOne) return Error("no point of the curve has this y coordinate");
  return ok();
}

bool verify_with(const PublicKey& key, std::string_view message, const std::string& signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool good = false;
  if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1) {
    good = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return good;
}

}  // namespace

Result<std::string> decode_base64url(std::string_view text) {
  size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view data = text.substr(0, text.size() - padding);
  if (data.size() % 4 == 1) return Error("its length cannot be base64");
  if (padding > 0) {
    const size_t needed = (4 - data.size() % 4) % 4;
    if (padding != needed) return Error("its padding does not fit its length");
  }
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    const int v = base64url_value(data[i]);
    if (v < 0) return Error(fmt::format("invalid character at offset {}", i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Error("its last character has unused bits set");
  return out;
}

Result<PublicKey> decode_key(std::string_view word) {
  auto bytes = decode_base64url(word);
  if (!bytes) return Error("not base64url: " + bytes.error().full());
  if (bytes->size() != 32) return Error(fmt::format("an Ed25519 public key is 32 bytes, this one is {}", bytes->size()));
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (auto r = check_point(key); !r) return Error("not an Ed25519 public key: " + r.error().full());
  return key;
}

Result<std::vector<PublicKey>> parse_keys(std::string_view list) {
  std::vector<PublicKey> keys;
  for (std::string_view line :
       text::split_lines(list, text::FinalLineFeed::StartsAnEmptyLine, text::EmptyText::OneEmptyLine)) {
    line = trim(line.substr(0, line.find('#')));
    if (!line.empty()) {
      auto key = decode_key(first_word(line));
      if (!key) return Error(fmt::format("bad release key line: {}: {}", line, key.error().full()));
      keys.push_back(*key);
    }
  }
  return keys;
}

bool verify_signature(std::string_view manifest, std::string_view signature, const std::vector<PublicKey>& keys) {
  auto sig = decode_base64url(trim(signature));
  if (!sig || sig->size() != 64) return false;
  std::string message(kSigningPrefix);
  message += manifest;
  for (const auto& key : keys) {
    if (verify_with(key, message, *sig)) return true;
  }
  return false;
}

}  // namespace tarn_core::update::source
