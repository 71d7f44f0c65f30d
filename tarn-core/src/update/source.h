// Where releases are published and how a genuine, newer build is told from anything else: the
// built-in release keys, one look at a channel's signed manifest, the check of a downloaded
// installer. The keys and signatures are in source_keys.h, the manifest's reading in source_manifest.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_core/build_info.h"
#include "tarn_core/errors.h"
#include "tarn_core/paths.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/time_text.h"
#include "tarn_core/update.h"
#include "tarn_core/update/source_keys.h"
#include "tarn_core/update/source_manifest.h"

namespace tarn_core::settings {
class Settings;
}

namespace tarn_core::update::source {

// The built-in key list: its comment lines and the vendor's key.
std::string_view builtin_release_keys();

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
