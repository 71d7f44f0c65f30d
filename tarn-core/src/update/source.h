// Where releases are published and how a genuine, newer build is told from anything else: the
// signed manifest of each channel, the built-in release keys, the version order.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "build_info.h"
#include "errors.h"
#include "paths.h"
#include "rt/token.h"
#include "time_text.h"
#include "update.h"

namespace tarn_core::settings {
class Settings;
}

namespace tarn_core::update::source {

using Timestamp = time_text::Timestamp;

// One build on a channel, as latest.json describes it.
struct Release {
  std::string channel;
  std::string version;
  std::string file;  // the installer's file name (a relative path is allowed)
  std::string url;   // where the installer is downloaded from
  std::string sha256;
  uint64_t size = 0;
  std::string commit;
  std::string notes;
  std::optional<Timestamp> published;

  // "0.5.52 (8d3d99c)", or the version alone without a commit.
  std::string title() const;
  // Whether this release is offered to `build` on `channel`.
  bool is_newer_than(const build_info::BuildInfo& build, std::string_view channel) const;
  // {channel, version, file, url, sha256, size, commit, notes, published, title}.
  nlohmann::ordered_json serialize() const;
};
void to_json(nlohmann::ordered_json& out, const Release& release);

using PublicKey = std::array<unsigned char, 32>;

// The built-in key list: its comment lines and the vendor's key.
std::string_view builtin_release_keys();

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
// The release a manifest describes; none when it is not in the expected form.
std::optional<Release> parse_release(std::string_view manifest);

std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// A feed setting's text as an address: a scheme is kept, a local path becomes a file: address.
std::string feed_location(std::string_view text);

// The bytes at `url`, at most `cap` of them: more fails with "more than {cap} bytes".
Result<std::string> fetch_limited(const HttpClient& client, std::string_view url, uint64_t cap,
                                  const rt::CancellationToken& token = rt::CancellationToken::none());

// Where the chosen channel is kept.
class ChannelStore {
 public:
  virtual ~ChannelStore() = default;
  virtual std::optional<std::string> get() const = 0;
  virtual Result<void> set(std::string_view channel) = 0;
};
// The setting UPDATE_CHANNEL.
std::shared_ptr<ChannelStore> settings_channel_store(std::shared_ptr<settings::Settings> settings);

// What one look at the feed found: a build to offer, what went wrong, or neither.
struct CheckResult {
  std::optional<Release> release;
  std::optional<std::string> error;
};

struct SourceOptions {
  // The key list's text; the test builds add their own key line.
  std::string keys{builtin_release_keys()};
  EnvLookup env = process_env();
  build_info::BuildInfo build = build_info::BuildInfo::current();
  ClientTimeouts client{std::chrono::seconds(10), std::chrono::seconds(10)};
};

class UpdateSource {
 public:
  static constexpr uint64_t kManifestCap = 65536;
  static constexpr uint64_t kSignatureCap = 4096;

  explicit UpdateSource(std::shared_ptr<ChannelStore> store, SourceOptions options = {});

  bool enabled() const { return !feed_base_.empty(); }
  // "stable" or "dev".
  std::string channel() const;
  // One look at the feed for `channel`.
  CheckResult check(std::string_view channel, const rt::CancellationToken& token = rt::CancellationToken::none()) const;

  const std::string& feed_base() const { return feed_base_; }
  const build_info::BuildInfo& build() const { return build_; }
  const std::vector<PublicKey>& keys() const { return keys_; }
  const std::shared_ptr<ChannelStore>& store() const { return store_; }

 private:
  std::string feed_base_;
  std::vector<PublicKey> keys_;
  build_info::BuildInfo build_;
  HttpClient client_;
  std::shared_ptr<ChannelStore> store_;
};

// The file's SHA-256 as 64 lower-case hex characters, read in 64 KiB pieces (blocking).
Result<std::string> sha256_file(const std::filesystem::path& path);
// Reads the downloaded installer back and checks its size and digest against the manifest; a file
// that fails is removed.
Result<void> verify_download(const std::filesystem::path& path, const Release& release);

}  // namespace tarn_core::update::source
