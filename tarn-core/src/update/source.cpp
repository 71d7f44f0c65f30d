#include "update/source.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_read.h"
#include "logging.h"
#include "settings.h"
#include "text.h"
#include "time_text.h"

#ifndef TARN_RELEASE_KEY
#error "TARN_RELEASE_KEY names the vendor's release key; tarn-core/CMakeLists.txt sets it"
#endif
#ifndef TARN_UPDATE_FEED
#error "TARN_UPDATE_FEED names the vendor's release feed; tarn-core/CMakeLists.txt sets it"
#endif

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace tarn_core::update::source {

namespace {

constexpr const char* kTarget = "tarn_core::update::source";
constexpr size_t kReadPiece = 64 * 1024;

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

// A member as text: texts unchanged, booleans and numbers as written, anything else empty.
std::string text_member(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  if (it->is_number()) return it->dump();
  return {};
}

std::optional<int64_t> parse_signed(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// The size as the manifest gives it: a number (saturated to the signed range, fractions cut) or a
// decimal text; 0 when it is neither.
int64_t size_member(const ordered_json& j) {
  auto it = j.find("size");
  if (it == j.end()) return 0;
  if (it->is_number_unsigned()) {
    return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    const double v = std::trunc(it->get<double>());
    if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
  }
  if (it->is_string()) return parse_signed(trim(it->get_ref<const std::string&>())).value_or(0);
  return 0;
}

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::vector<uint64_t> version_parts(std::string_view text) {
  std::string_view t = trim(text);
  const size_t cut = t.find_first_of(" \t+-");
  if (cut == 0) return {};
  if (cut != std::string_view::npos) t = t.substr(0, cut);
  std::vector<uint64_t> parts;
  size_t at = 0;
  for (;;) {
    const size_t dot = t.find('.', at);
    std::string_view piece = trim(t.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    uint64_t value = 0;
    bool good = !piece.empty();
    for (char c : piece) {
      const auto digit = static_cast<uint64_t>(c - '0');
      if (c < '0' || c > '9' || value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        good = false;
        break;
      }
      value = value * 10 + digit;
    }
    parts.push_back(good ? value : 0);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts;
}

// Reads at most `limit` bytes of a local file.
Result<std::string> read_at_most(const fs::path& path, uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno);
  std::string out;
  char buf[kReadPiece];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min<uint64_t>(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Error::from_errno(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

class SettingsChannelStore final : public ChannelStore {
 public:
  explicit SettingsChannelStore(std::shared_ptr<settings::Settings> settings) : settings_(std::move(settings)) {}
  std::optional<std::string> get() const override { return settings_->get(settings::Setting::UpdateChannel); }
  Result<void> set(std::string_view channel) override {
    return settings_->set(settings::key(settings::Setting::UpdateChannel), channel);
  }

 private:
  std::shared_ptr<settings::Settings> settings_;
};

std::string hex(const unsigned char* d, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// The first 12 bytes of a digest text for a message; the whole text when they would cut a character.
std::string digest_prefix(const std::string& digest) {
  if (digest.size() < 13 || (static_cast<unsigned char>(digest[12]) & 0xC0) == 0x80) return digest;
  return digest.substr(0, 12);
}

}  // namespace

std::string Release::title() const { return commit.empty() ? version : fmt::format("{} ({})", version, commit); }

bool Release::is_newer_than(const build_info::BuildInfo& build, std::string_view channel) const {
  const auto order = compare_versions(version, build.version);
  if (order != std::strong_ordering::equal) return order == std::strong_ordering::greater;
  // Only the dev channel moves to a later build of the same version.
  if (!text::equal_ignoring_ascii_case(channel, "dev")) return false;
  if (commit.empty() || text::equal_ignoring_ascii_case(commit, build.commit)) return false;
  if (!published || !build.time) return false;
  return *published > std::chrono::sys_seconds(std::chrono::seconds(*build.time));
}

ordered_json Release::serialize() const {
  ordered_json out = ordered_json::object();
  out["channel"] = channel;
  out["version"] = version;
  out["file"] = file;
  out["url"] = url;
  out["sha256"] = sha256;
  out["size"] = size;
  out["commit"] = commit;
  out["notes"] = notes;
  out["published"] = published ? ordered_json(time_text::format_rfc3339(*published)) : ordered_json(nullptr);
  out["title"] = title();
  return out;
}

void to_json(ordered_json& out, const Release& release) { out = release.serialize(); }

std::string_view builtin_release_keys() {
  static constexpr std::string_view kList =
      "# Ed25519 public keys that sign Tarn's release feed, one base64url key (32 bytes) per line.\n"
      "# A manifest counts as Tarn's when any key listed here verifies its signature.\n"
      "# Keys are added when the signing key is rotated, never replaced in place.\n"
      "# An old key stays as long as a manifest signed with it may still be served.\n"
      "# Each key is followed by a comment: when it was added and what it signs.\n"
      TARN_RELEASE_KEY "  # added 2026-10-28; signs the vendor's public feed\n";
  return kList;
}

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
  size_t at = 0;
  while (at <= list.size()) {
    const size_t lf = list.find('\n', at);
    std::string_view line = list.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line.substr(0, line.find('#')));
    if (!line.empty()) {
      auto key = decode_key(first_word(line));
      if (!key) return Error(fmt::format("bad release key line: {}: {}", line, key.error().full()));
      keys.push_back(*key);
    }
    if (lf == std::string_view::npos) break;
    at = lf + 1;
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

std::optional<Release> parse_release(std::string_view manifest) {
  auto parsed = json_read::parse(manifest);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const ordered_json& j = *parsed;
  Release r;
  r.channel = text_member(j, "channel");
  r.version = text_member(j, "version");
  r.file = text_member(j, "file");
  r.url = text_member(j, "url");
  r.sha256 = text::ascii_lower(text_member(j, "sha256"));
  const int64_t size = size_member(j);
  r.commit = text_member(j, "commit");
  r.notes = text_member(j, "notes");
  if (r.channel.empty() || r.version.empty() || r.file.empty() || r.url.empty() || size <= 0 ||
      code_points(r.sha256) != 64)
    return std::nullopt;
  r.size = static_cast<uint64_t>(size);
  if (const std::string published = text_member(j, "published"); !published.empty()) {
    r.published = time_text::parse_rfc3339(published);
    if (!r.published) return std::nullopt;
  }
  return r;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto pa = version_parts(a), pb = version_parts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

std::string feed_location(std::string_view text) {
  if (text.empty()) return {};
  // A letter and at least one more scheme character before the colon, so C:\feeds is a path.
  static const re2::RE2 kScheme("(?i)^[a-z][a-z0-9+.-]+:");
  if (re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), kScheme)) return std::string(text);
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(std::string(text)), ec);
  if (ec) return std::string(text);
  const bool folder = fs::is_directory(absolute, ec);
  return file_url(absolute, folder && !ec);
}

Result<std::string> fetch_limited(const HttpClient& client, std::string_view url, uint64_t cap,
                                  const rt::CancellationToken& token) {
  auto parsed = parse_url(url);
  if (!parsed) return Error(fmt::format("bad URL {}", url));
  const auto too_many = [cap] { return Error(fmt::format("more than {} bytes", cap)); };
  if (parsed->scheme == "file") {
    auto path = file_url_path(*parsed);
    if (!path) return Error(fmt::format("bad URL {}", url));
    auto bytes = TARN_TRY(read_at_most(*path, cap + 1));
    if (bytes.size() > cap) return too_many();
    return bytes;
  }
  std::string body;
  std::optional<Error> failure;
  auto end = client.get(
      url,
      [&](const HttpClient::Head& head) {
        if (head.status >= 200 && head.status <= 299) return true;
        failure = Error(fmt::format("HTTP {}", head.status));
        return false;
      },
      [&](std::string_view piece) {
        if (body.size() + piece.size() > cap) {
          failure = too_many();
          return false;
        }
        body += piece;
        return true;
      },
      token);
  if (!end) return std::move(end).error();
  if (*end == HttpClient::End::Stopped && failure) return *failure;
  if (*end == HttpClient::End::Cancelled) return Error("the check was cancelled");
  return body;
}

std::shared_ptr<ChannelStore> settings_channel_store(std::shared_ptr<settings::Settings> settings) {
  return std::make_shared<SettingsChannelStore>(std::move(settings));
}

UpdateSource::UpdateSource(std::shared_ptr<ChannelStore> store, SourceOptions options)
    : build_(std::move(options.build)), client_(options.client), store_(std::move(store)) {
  if (auto keys = parse_keys(options.keys)) {
    keys_ = std::move(*keys);
  } else {
    TARN_ERROR(kTarget, "release-keys.txt is unreadable: {}", keys.error().full());
  }
  const std::optional<std::string> env = options.env ? options.env("TARN_RS_UPDATE_URL") : std::nullopt;
  if (env && lossy_utf8(*env) == *env && !trim(*env).empty()) {
    feed_base_ = feed_location(trim(*env));
  } else {
    feed_base_ = feed_location(TARN_UPDATE_FEED);
  }
  while (!feed_base_.empty() && feed_base_.back() == '/') feed_base_.pop_back();
}

std::string UpdateSource::channel() const {
  const std::optional<std::string> stored = store_ ? store_->get() : std::nullopt;
  if (stored && text::ascii_lower(trim(*stored)) == "dev") return "dev";
  return "stable";
}

CheckResult UpdateSource::check(std::string_view channel, const rt::CancellationToken& token) const {
  if (!enabled()) return {};
  const std::string manifest_url = fmt::format("{}/{}/latest.json", feed_base_, channel);
  const auto fail = [](logging::Level level, std::string text) {
    TARN_LOG(level, kTarget, "Update check: {}", text);
    return CheckResult{std::nullopt, std::move(text)};
  };
  auto manifest = fetch_limited(client_, manifest_url, kManifestCap, token);
  if (!manifest) {
    return fail(logging::Level::Info, fmt::format("could not read {}: {}", manifest_url, manifest.error().full()));
  }
  auto signature = fetch_limited(client_, manifest_url + ".sig", kSignatureCap, token);
  // The manifest's address, not the signature's: that is the feed people can look up.
  if (!signature) {
    return fail(logging::Level::Info, fmt::format("could not read {}: {}", manifest_url, signature.error().full()));
  }
  if (!verify_signature(*manifest, trim(lossy_utf8(*signature)), keys_)) {
    return fail(logging::Level::Warn, fmt::format("the manifest at {} is not signed by Tarn; ignored", manifest_url));
  }
  auto release = parse_release(*manifest);
  if (!release) {
    return fail(logging::Level::Warn, fmt::format("the manifest at {} is not in the expected form; ignored", manifest_url));
  }
  if (!text::equal_ignoring_ascii_case(release->channel, channel)) {
    return fail(logging::Level::Warn,
                fmt::format("the manifest at {} is for the {} channel; ignored", manifest_url, release->channel));
  }
  if (!release->is_newer_than(build_, channel)) {
    TARN_DEBUG(kTarget, "Update check: {} {} is not newer than this build {}", channel, release->title(), build_.label());
    return {};
  }
  TARN_INFO(kTarget, "Update available on {}: {} (this build {})", channel, release->title(), build_.label());
  return {std::move(release), std::nullopt};
}

Result<std::string> sha256_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::context_path(Error::from_errno(errno), path);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(kReadPiece);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      EVP_MD_CTX_free(ctx);
      ::close(fd);
      return errors::context_path(Error::from_errno(e), path);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  return hex(digest, len);
}

Result<void> verify_download(const fs::path& path, const Release& release) {
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return errors::context_path(ec, path);
  if (size != release.size) {
    fs::remove(path, ec);
    return Error(fmt::format("the download is {} bytes, the manifest says {}; refused", size, release.size));
  }
  const std::string digest = TARN_TRY(sha256_file(path));
  if (digest.size() == release.sha256.size() && text::equal_ignoring_ascii_case(digest, release.sha256)) return ok();
  fs::remove(path, ec);
  return Error(fmt::format("the download's sha256 {}\u2026 is not the manifest's {}\u2026; refused", digest.substr(0, 12),
                           digest_prefix(release.sha256)));
}

}  // namespace tarn_core::update::source
