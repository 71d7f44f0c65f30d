// The shared download client and the resumable, checked download of one file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarn_core/errors.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/runtime/http_client.h"

namespace tarn_core::runtime::downloader {

struct ClientSettings {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
  long max_redirects = 10;
  // How long a request may wait for its response head; the body is not covered.
  std::chrono::milliseconds head_timeout = std::chrono::hours(6);
  // A body that delivers nothing for this long counts as broken off: a read without a limit could
  // hang a download for ever. The .part stays, so the next try resumes from it.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(30);
  // Certificates to trust instead of the system's (a local test server's); empty for the system's.
  std::filesystem::path ca_file;
};

// The HTTP client settings every transfer starts from; each transfer is one request of its own.
class Client {
 public:
  explicit Client(ClientSettings settings = {});
  const ClientSettings& settings() const { return settings_; }
  // A request to `url` under these settings: the connect limit, redirects followed, HTTP and HTTPS
  // only, the receive buffer and the certificates. The head and stall limits are the download's.
  http_client::Request request(std::string url) const;

 private:
  ClientSettings settings_;
};

// The application's client; never fails (a client that cannot be configured keeps the defaults).
// Making it touches no libcurl: the library is loaded and set up with the first request.
std::shared_ptr<const Client> client();

// (bytes done of the whole file, bytes total or 0 when unknown), called on the download's thread.
using ProgressCallback = std::function<void(uint64_t done, uint64_t total)>;

enum class DownloadOutcome { Downloaded, Cancelled, AlreadyPresent };

// Brings `url` to `dest` through "<dest>.part", resuming it with a byte range, and moves it into
// place once its SHA-256 (computed while the bytes stream) matches `expected_sha256`.
Result<DownloadOutcome> download(const Client& client, std::string_view url,
                                 const std::filesystem::path& dest,
                                 const std::optional<std::string>& expected_sha256,
                                 uint64_t expected_bytes, const ProgressCallback& progress,
                                 const rt::CancellationToken& cancel);

// A file nobody published a digest for and whose size may change: fetched over HTTPS only,
// redirects included. A complete file already at `dest` is taken as it is.
Result<DownloadOutcome> download_https(const Client& client, std::string_view url, const std::filesystem::path& dest,
                                       uint64_t expected_bytes, const ProgressCallback& progress,
                                       const rt::CancellationToken& cancel);

struct SizedDownload {
  DownloadOutcome outcome = DownloadOutcome::Downloaded;
  // The file's SHA-256 in lower-case hex; empty when cancelled.
  std::string sha256;
};
// A file nobody published a digest for: fetched over HTTPS only, redirects included (the client
// verifies the certificate and host), and kept only when exactly `exact_bytes` long.
Result<SizedDownload> download_sized(const Client& client, std::string_view url, const std::filesystem::path& dest,
                                     uint64_t exact_bytes, const ProgressCallback& progress,
                                     const rt::CancellationToken& cancel);

// The path with `suffix` appended to its last component (".part", ".json", ".staging").
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// The file's length from its metadata; 0 when that cannot be read.
uint64_t file_len(const std::filesystem::path& path);
// SHA-256 of a file as 64 lower-case hex characters, read in 1 MiB blocks (blocking).
Result<std::string> file_digest(const std::filesystem::path& path);
// file_digest on the blocking pool when there is a runtime.
Result<std::string> hash_file(const std::filesystem::path& path);

// Compares the digest of a complete `.part` (computed when `digest` is not given) and moves it to
// `dest`; a mismatch deletes the `.part`.
Result<DownloadOutcome> finish(const std::filesystem::path& part, const std::filesystem::path& dest,
                               const std::optional<std::string>& expected_sha256,
                               const ProgressCallback& progress,
                               std::optional<std::string> digest = std::nullopt);

// A Content-Length value: visible ASCII and tabs, trimmed, an optional "+", digits, no overflow.
std::optional<uint64_t> parse_content_length(std::string_view value);

}  // namespace tarn_core::runtime::downloader
