// Release feeds for the update tests: manifests, signatures made by the real openssl with the
// build's test release key, and feed folders served from disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "release_test_key.h"
#include "support/test_support.h"
#include "tarn_core/update.h"
#include "tarn_core/update/source.h"

namespace tarn_test {

// The built-in list with the test feeds' key, as the test programs carry it.
inline std::string test_key_list() {
  return std::string(tarn_core::update::source::builtin_release_keys()) + std::string(tarn_test_keys::kReleaseTestKeyLine);
}

inline std::string base64url(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// A fresh Ed25519 private key made by openssl.
inline void make_key(const std::filesystem::path& pem) {
  const std::string cmd = "openssl genpkey -algorithm ed25519 -out '" + pem.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a key");
}

// The raw 64 signature bytes openssl makes over the signing prefix and `manifest`.
inline std::string sign_raw(const std::string& manifest, const std::filesystem::path& pem = tarn_test_keys::kReleaseTestKeyPem) {
  TempDir t;
  write_file(t / "message", std::string(tarn_core::update::source::kSigningPrefix) + manifest);
  const std::string cmd = "openssl pkeyutl -sign -rawin -inkey '" + pem.string() + "' -in '" + (t / "message").string() +
                          "' -out '" + (t / "sig").string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not sign");
  return read_file(t / "sig");
}

// The .sig text: base64url of the signature, without padding.
inline std::string sign(const std::string& manifest, const std::filesystem::path& pem = tarn_test_keys::kReleaseTestKeyPem) {
  return base64url(sign_raw(manifest, pem));
}

struct ManifestFields {
  std::string channel = "stable";
  std::string version = "0.6.0";
  std::string file = "tarn-setup-0.6.0.exe";
  std::string url = "https://downloads.example/tarn-setup-0.6.0.exe";
  std::string sha256 = std::string(64, 'a');
  uint64_t size = 100;
  std::string commit = "1a2b3c4";
  std::string notes = "Faster clips.";
  std::string published = "2026-11-02T10:00:00Z";
};

inline std::string manifest_text(const ManifestFields& f) {
  nlohmann::ordered_json j;
  j["channel"] = f.channel;
  j["version"] = f.version;
  j["file"] = f.file;
  j["url"] = f.url;
  j["sha256"] = f.sha256;
  j["size"] = f.size;
  j["commit"] = f.commit;
  j["notes"] = f.notes;
  j["published"] = f.published;
  return j.dump(2);
}

// A feed in a folder: <root>/<channel>/latest.json and its .sig.
class FeedFolder {
 public:
  void put(const std::string& channel, const std::string& manifest, const std::string& signature) {
    write_file(dir_ / channel / "latest.json", manifest);
    write_file(dir_ / channel / "latest.json.sig", signature);
  }
  // Signed with the test key.
  void put_signed(const std::string& channel, const std::string& manifest) { put(channel, manifest, sign(manifest) + "\n"); }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::string base() const {
    std::string url = tarn_core::update::file_url(dir_.path(), true);
    url.pop_back();
    return url;
  }
  std::string manifest_url(const std::string& channel) const { return base() + "/" + channel + "/latest.json"; }

 private:
  TempDir dir_;
};

// Each line of a file of JSON lines (the stand-ins' logs), parsed.
inline std::vector<nlohmann::ordered_json> json_lines(const std::filesystem::path& file) {
  std::vector<nlohmann::ordered_json> out;
  const std::string text = read_file(file);
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    if (nl > at) out.push_back(nlohmann::ordered_json::parse(text.substr(at, nl - at)));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// A channel store in memory, with a failing save on demand.
class MemoryStore final : public tarn_core::update::source::ChannelStore {
 public:
  explicit MemoryStore(std::optional<std::string> value = std::nullopt) : value_(std::move(value)) {}
  std::optional<std::string> get() const override {
    std::lock_guard lk(m_);
    return value_;
  }
  tarn_core::Result<void> set(std::string_view channel) override {
    std::lock_guard lk(m_);
    if (fail_) return tarn_core::Error("Could not write settings.json").context("Could not save the settings");
    value_ = std::string(channel);
    return tarn_core::ok();
  }
  void fail(bool f) {
    std::lock_guard lk(m_);
    fail_ = f;
  }

 private:
  mutable std::mutex m_;
  std::optional<std::string> value_;
  bool fail_ = false;
};

// A source on `feed` (TARN_RS_UPDATE_URL's value) for this build's version 0.5.52.
inline tarn_core::update::source::SourceOptions options_with_feed(std::optional<std::string> feed,
                                                                  std::string keys = test_key_list()) {
  tarn_core::update::source::SourceOptions o;
  o.keys = std::move(keys);
  o.env = [feed](const char* name) { return std::string(name) == "TARN_RS_UPDATE_URL" ? feed : std::nullopt; };
  o.build = tarn_core::build_info::BuildInfo::make("0.5.52", "8d3d99c", "1793213724");
  return o;
}

}  // namespace tarn_test
