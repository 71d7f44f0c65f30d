// The release keys and signatures: key list lines and Ed25519 point checks, and signatures made by
// openssl verified or refused.
#include "tarn_core/update/source_keys.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "feed_support.h"

namespace {

using tarn_core::update::source::PublicKey;
namespace source = tarn_core::update::source;

constexpr const char* kVendorKey = "8bK21ckhe7HcYbeeZvaD0h4fD_BIi_dmO3e0g0mT5lY";

// Parses the test key list, which the cases below expect to hold two keys. value() fails the test
// if that parse is refused.
std::vector<PublicKey> test_keys() { return source::parse_keys(tarn_test::test_key_list()).value(); }

// Each line holds one base64url key of 32 bytes, unpadded or correctly padded, optionally followed
// by words and a # comment. Blank and comment-only lines are skipped, and the first bad line
// refuses the whole list.
TEST(ReleaseKeys, KeyListLines) {
  struct Case {
    const char* name;
    std::string list;
    std::optional<size_t> keys;  // none: the list is refused with `error`
    std::string error;
  };
  // "Y" ends in two zero bits that carry no data; "Z" sets one of them.
  const std::string bad_low_bits = std::string(kVendorKey).substr(0, 42) + "Z";
  // 43 characters need one '=' to reach a multiple of four, so "=" fits and "==" does not. 42
  // characters give 252 bits, 31 whole bytes, and "AAAA" gives 3.
  const std::vector<Case> cases = {
      {"empty list", "", 0, ""},
      {"comments and blanks only", "# a\n\n   # b\r\n\t\n", 0, ""},
      {"the built-in list", std::string(source::builtin_release_keys()), 1, ""},
      {"built-in and test feed keys", tarn_test::test_key_list(), 2, ""},
      {"padding allowed", std::string(kVendorKey) + "=\n", 1, ""},
      {"CR LF and words after the key", std::string("  ") + kVendorKey + " spare words # note\r\n", 1, ""},
      {"wrong padding", std::string(kVendorKey) + "==\n", std::nullopt,
       std::string("bad release key line: ") + kVendorKey + "==: not base64url: its padding does not fit its length"},
      {"unused low bits set", bad_low_bits, std::nullopt,
       "bad release key line: " + bad_low_bits + ": not base64url: its last character has unused bits set"},
      {"not the alphabet", "+bK21ckhe7HcYbeeZvaD0h4fD_BIi_dmO3e0g0mT5lY # x", std::nullopt,
       "bad release key line: +bK21ckhe7HcYbeeZvaD0h4fD_BIi_dmO3e0g0mT5lY: not base64url: invalid character at offset 0"},
      {"31 bytes", "8bK21ckhe7HcYbeeZvaD0h4fD_BIi_dmO3e0g0mT5g", std::nullopt,
       "bad release key line: 8bK21ckhe7HcYbeeZvaD0h4fD_BIi_dmO3e0g0mT5g: an Ed25519 public key is 32 bytes, this one is 31"},
      {"y = 2 is on no point", "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", std::nullopt,
       "bad release key line: AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA: not an Ed25519 public key: no point of the "
       "curve has this y coordinate"},
      {"y not below p", "_________________________________________38", std::nullopt,
       "bad release key line: _________________________________________38: not an Ed25519 public key: the y "
       "coordinate is not below the field's prime"},
      {"y = 1 with the sign bit", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA", std::nullopt,
       "bad release key line: AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA: not an Ed25519 public key: x is zero but its "
       "sign bit is set"},
      // Near p every limb carries: y = p - 1 gives x = 0, y = p - 2 no point.
      {"y = p - 1", "7P_______________________________________38", 1, ""},
      {"y = p - 1 with the sign bit", "7P________________________________________8", std::nullopt,
       "bad release key line: 7P________________________________________8: not an Ed25519 public key: x is zero "
       "but its sign bit is set"},
      {"y = p - 2 is on no point", "6________________________________________38", std::nullopt,
       "bad release key line: 6________________________________________38: not an Ed25519 public key: no point of "
       "the curve has this y coordinate"},
      {"the first bad line is reported", std::string(kVendorKey) + "\nAAAA\nBBBB\n", std::nullopt,
       "bad release key line: AAAA: an Ed25519 public key is 32 bytes, this one is 3"},
  };
  // A case with a key count must parse to that many keys. A case without one must be refused, and
  // its error text is compared when the case gives one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = source::parse_keys(c.list);
    if (c.keys) {
      ASSERT_TRUE(keys.ok()) << keys.error().full();
      EXPECT_EQ(keys->size(), *c.keys);
    } else {
      ASSERT_FALSE(keys.ok());
      if (!c.error.empty()) {
        EXPECT_EQ(keys.error().full(), c.error);
      }
    }
  }
}

// s + L, the same signature to a lax verifier, refused by a strict one.
std::string add_group_order(std::string sig) {
  // The constant is added little-endian, lowest byte first, matching how s is stored.
  static const unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  // Adds into bytes 32 to 63, the s half of the 64-byte signature, one byte at a time with carry.
  // A carry out of the top byte is dropped.
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(sig[32 + i]) + kL[i] + carry;
    sig[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return sig;
}

// Only the exact signed bytes verify: re-indenting the JSON or changing one byte breaks the
// signature. Padding and surrounding blanks around the signature text are tolerated.
TEST(ReleaseSignature, Forms) {
  tarn_test::TempDir t;
  tarn_test::make_key(t / "other.pem");
  const std::string manifest = tarn_test::manifest_text({});
  // raw is the 64-byte signature, and good its 86-character unpadded base64url text.
  const std::string raw = tarn_test::sign_raw(manifest);
  const std::string good = tarn_test::base64url(raw);
  const auto reindented = nlohmann::ordered_json::parse(manifest).dump(4);
  std::string one_byte = manifest;
  // Replaces the first character of the first "0.6.0" with '1'.
  one_byte[one_byte.find("0.6.0")] = '1';
  struct Case {
    const char* name;
    std::string manifest;
    std::string signature;
    std::vector<PublicKey> keys;
    bool verified;
  };
  // Keeping 85 of good's 86 characters and adding '+' ends the text with a character outside the
  // url alphabet. The built-in list alone lacks the test key that signed the manifest, so it
  // verifies nothing.
  const std::vector<Case> cases = {
      {"as openssl wrote it", manifest, good, test_keys(), true},
      {"with its padding", manifest, good + "==", test_keys(), true},
      {"surrounded by blanks and a newline", manifest, "  \t" + good + " \n", test_keys(), true},
      {"re-indented manifest", reindented, good, test_keys(), false},
      {"a byte changed", one_byte, good, test_keys(), false},
      {"signed by another key", manifest, tarn_test::sign(manifest, t / "other.pem"), test_keys(), false},
      {"63 bytes", manifest, tarn_test::base64url(raw.substr(0, 63)), test_keys(), false},
      {"s not below the group order", manifest, tarn_test::base64url(add_group_order(raw)), test_keys(), false},
      {"not base64url", manifest, good.substr(0, 85) + "+", test_keys(), false},
      {"empty key list", manifest, good, {}, false},
      {"the vendor key alone", manifest, good, source::parse_keys(source::builtin_release_keys()).value(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(source::verify_signature(c.manifest, c.signature, c.keys), c.verified);
  }
}

}  // namespace
