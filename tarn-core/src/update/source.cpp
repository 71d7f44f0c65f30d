/*
 * Finds, fetches and vets updates. UpdateSource reads the release keys and the feed address when
 * it is built, taking the environment's address before the built-in feed. check fetches a
 * channel's latest.json and its .sig through fetch_limited, verifies the signature against the
 * keys, parses the release and compares it with this build. fetch_limited reads file: addresses
 * from disk and others through the HttpClient, and it stops once a cap is passed. verify_download
 * checks a finished download's size and SHA-256 against the release and removes a file that does
 * not match.
 */
#include "tarn_core/update/source.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "tarn_core/digest.h"
#include "tarn_core/logging.h"
#include "tarn_core/settings.h"
#include "tarn_core/text.h"
#include "tarn_core/time_text.h"

#ifndef TARN_RELEASE_KEY
#error "TARN_RELEASE_KEY names the vendor's release key; tarn-core/CMakeLists.txt sets it"
#endif
#ifndef TARN_UPDATE_FEED
#error "TARN_UPDATE_FEED names the vendor's release feed; tarn-core/CMakeLists.txt sets it"
#endif

namespace fs = std::filesystem;

namespace tarn_core::update::source {

namespace {

constexpr const char* kTarget = "tarn_core::update::source";
// The piece size for local reads and for hashing; read_at_most holds one piece on the stack.
constexpr size_t kReadPiece = 64 * 1024;

using text::trim;

// Reads at most `limit` bytes of a local file.
Result<std::string> read_at_most(const fs::path& path, uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno);
  std::string out;
  char buf[kReadPiece];
  // Each read asks only for what is left of limit, so out never grows past it.
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min<uint64_t>(sizeof buf, limit - out.size()));
    // A read interrupted by a signal is retried instead of failing.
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

// The first 12 bytes of a digest text for a message; the whole text when they would cut a character.
std::string digest_prefix(const std::string& digest) {
  // A byte of the form 10xxxxxx continues a UTF-8 character, so cutting before it would split that
  // character. Example: 64 hex digits are cut to 12, and a text of 12 or fewer bytes is kept
  // whole.
  if (digest.size() < 13 || (static_cast<unsigned char>(digest[12]) & 0xC0) == 0x80) return digest;
  return digest.substr(0, 12);
}

}  // namespace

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

std::string feed_location(std::string_view text) {
  if (text.empty()) return {};
  // A letter and at least one more scheme character before the colon, so C:\feeds is a path.
  static const re2::RE2 kScheme("(?i)^[a-z][a-z0-9+.-]+:");
  if (re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), kScheme)) return std::string(text);
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(std::string(text)), ec);
  if (ec) return std::string(text);
  const bool folder = fs::is_directory(absolute, ec);
  // The folder flag is set only when the path is an existing directory and that check did not
  // fail.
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
    // Reading one byte past cap tells a file of exactly cap bytes, which is accepted, from a
    // bigger one, which is refused, without reading the whole file.
    auto bytes = TARN_TRY(read_at_most(*path, cap + 1));
    if (bytes.size() > cap) return too_many();
    return bytes;
  }
  std::string body;
  std::optional<Error> failure;
  auto end = client.get(
      url,
      [&](const HttpClient::Head& head) {
        // A status outside 2xx stops the transfer before any body is kept and records the status
        // as the error.
        if (head.status >= 200 && head.status <= 299) return true;
        failure = Error(fmt::format("HTTP {}", head.status));
        return false;
      },
      [&](std::string_view piece) {
        // The cap is checked before each append, so body never holds more than cap bytes.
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
  // A bad key list is only logged and leaves keys_ empty, so every later signature check fails and
  // no release is offered.
  if (auto keys = parse_keys(options.keys)) {
    keys_ = std::move(*keys);
  } else {
    TARN_ERROR(kTarget, "release-keys.txt is unreadable: {}", keys.error().full());
  }
  const std::optional<std::string> env = options.env ? options.env("TARN_RS_UPDATE_URL") : std::nullopt;
  // The environment's address is used only when lossy_utf8 leaves it unchanged and it is not
  // blank; otherwise the built-in feed is used.
  if (env && lossy_utf8(*env) == *env && !trim(*env).empty()) {
    feed_base_ = feed_location(trim(*env));
  } else {
    feed_base_ = feed_location(TARN_UPDATE_FEED);
  }
  while (!feed_base_.empty() && feed_base_.back() == '/') feed_base_.pop_back();
}

std::string UpdateSource::channel() const {
  const std::optional<std::string> stored = store_ ? store_->get() : std::nullopt;
  // Any other stored text, no stored value and no store all give stable; "dev" matches in any case
  // and with surrounding spaces.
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
  // The signature covers the manifest's raw bytes, so it is checked before anything is parsed.
  if (!verify_signature(*manifest, trim(lossy_utf8(*signature)), keys_)) {
    return fail(logging::Level::Warn, fmt::format("the manifest at {} is not signed by Tarn; ignored", manifest_url));
  }
  auto release = parse_release(*manifest);
  if (!release) {
    return fail(logging::Level::Warn, fmt::format("the manifest at {} is not in the expected form; ignored", manifest_url));
  }
  // The manifest must name the channel that was asked for, so a signed manifest of one channel is
  // not accepted for another.
  if (!text::equal_ignoring_ascii_case(release->channel, channel)) {
    return fail(logging::Level::Warn,
                fmt::format("the manifest at {} is for the {} channel; ignored", manifest_url, release->channel));
  }
  // A release that is not newer is no error: both fields of the result stay empty.
  if (!release->is_newer_than(build_, channel)) {
    TARN_DEBUG(kTarget, "Update check: {} {} is not newer than this build {}", channel, release->title(), build_.label());
    return {};
  }
  TARN_INFO(kTarget, "Update available on {}: {} (this build {})", channel, release->title(), build_.label());
  return {std::move(release), std::nullopt};
}

Result<std::string> sha256_file(const fs::path& path) {
  return errors::context_path(digest::file_sha256(path, kReadPiece), path);
}

Result<void> verify_download(const fs::path& path, const Release& release) {
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return errors::context_path(ec, path);
  // Size is checked before the digest, so a file of the wrong size is refused without being
  // hashed.
  if (size != release.size) {
    fs::remove(path, ec);
    return Error(fmt::format("the download is {} bytes, the manifest says {}; refused", size, release.size));
  }
  const std::string digest = TARN_TRY(sha256_file(path));
  // Case is ignored, but the lengths must match, so a shorter or longer digest text never passes.
  if (digest.size() == release.sha256.size() && text::equal_ignoring_ascii_case(digest, release.sha256)) return ok();
  fs::remove(path, ec);
  // Only prefixes are shown. The manifest's digest goes through digest_prefix because its 64
  // characters need not be single bytes.
  return Error(fmt::format("the download's sha256 {}\u2026 is not the manifest's {}\u2026; refused", digest.substr(0, 12),
                           digest_prefix(release.sha256)));
}

}  // namespace tarn_core::update::source
