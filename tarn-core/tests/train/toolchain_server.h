// nginx over HTTPS serving a made-up tool chain: the uv archive holding the stand-in uv as uv.exe (and
// the stand-in Python modules it installs), musubi-tuner's archive with its top folder holding the
// stand-in trainer, and two small captioning files. The test computes their digests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/http_servers.h"
#include "support/test_support.h"
#include "tarn_core/runtime/downloader.h"
#include "tarn_core/train/setup.h"

namespace tarn_core::train::fixture {

// Builds every served file inside its own temp root at construction, then starts nginx over that
// root. Archives are made by make_zip from a JSON array of name/data entries. root_ is declared
// before nginx_, so nginx is destroyed first and the folder outlives the server.
class ToolChainServer {
 public:
  // The commit names musubi's zip, and every entry in it sits under a musubi-tuner-<commit>/ top
  // folder.
  static constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

  ToolChainServer() {
    // The uv zip first includes uv.exe. A test may later call serve_uv_zip with other entries, and
    // sources() then reports the new digest and size, since it rereads the file.
    serve_uv_zip(uv_entries(true));
    nlohmann::ordered_json musubi = nlohmann::ordered_json::array();
    for (const char* f : {"wan_train_network.py", "wan_cache_latents.py", "wan_cache_text_encoder_outputs.py",
                          "tarn_fake.py", "networks/__init__.py", "networks/lora_wan.py"}) {
      // Each trainer file is copied from the fakes folder under the same relative name, networks/
      // included, so the archive keeps its package layout.
      musubi.push_back({{"name", std::string("musubi-tuner-") + kCommit + "/" + f},
                        {"data", tarn_test::read_file(fakes() / "musubi-tuner" / f)}});
    }
    std::filesystem::create_directories(musubi_archive().parent_path());
    tarn_test::make_zip(musubi_archive(), musubi.dump());
    // The two captioning files are filler of 3000 and 1000 bytes, so the sizes and digests
    // sources() reports come from these writes.
    tarn_test::write_file(root() / "hub" / "model.gguf", std::string(3000, 'm'));
    tarn_test::write_file(root() / "hub" / "proj.gguf", std::string(1000, 'p'));
    // Started last, after every served file exists, so no request can see a half-built archive.
    nginx_ = std::make_unique<tarn_test::Nginx>(root(), "256k", true);
  }

  static std::filesystem::path fakes() { return std::filesystem::path(TARN_SOURCE_DIR) / "tests" / "fakes"; }
  std::filesystem::path root() const { return root_.path(); }
  std::filesystem::path musubi_archive() const {
    return root() / "owner" / "musubi-tuner" / "archive" / (std::string(kCommit) + ".zip");
  }

  // The uv archive's entries: uv.exe (when `with_uv`) and pymods/.
  static nlohmann::ordered_json uv_entries(bool with_uv) {
    namespace fs = std::filesystem;
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    if (with_uv) entries.push_back({{"name", "uv.exe"}, {"data", tarn_test::read_file(fakes() / "uv")}});
    // Only regular .py files under pymods are packed, each named by its path relative to pymods.
    // recursive_directory_iterator does not sort, so entry order follows the file system.
    for (const auto& e : fs::recursive_directory_iterator(fakes() / "pymods")) {
      if (!e.is_regular_file() || e.path().extension() != ".py") continue;
      entries.push_back({{"name", "pymods/" + fs::relative(e.path(), fakes() / "pymods").string()},
                         {"data", tarn_test::read_file(e.path())}});
    }
    return entries;
  }
  void serve_uv_zip(const nlohmann::ordered_json& entries) const {
    tarn_test::make_zip(root() / "uv.zip", entries.dump());
  }

  // The sources of the files as they are served now.
  setup::Sources sources() const {
    setup::Sources s;
    // uv and the hub share the server's root URL, while code_host points at /owner, the folder
    // holding musubi_archive's musubi-tuner/archive path.
    s.uv_host = s.hub_host = nginx_->https_url("");
    s.code_host = nginx_->https_url("/owner");
    // Digest and size come from the zip as it is now, so a call after serve_uv_zip describes the
    // replaced archive.
    s.uv = {"uv.zip", "/uv.zip", digest(root() / "uv.zip"), std::filesystem::file_size(root() / "uv.zip")};
    s.musubi_commit = kCommit;
    s.musubi_bytes = 3768944;
    // Each vision file keeps its real file name for the client, while its path points at the short
    // name actually served.
    for (const auto& [file, served] : {std::pair{"Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf", "model.gguf"},
                                       {"mmproj-Qwen2.5-VL-3B-Instruct-Q8_0.gguf", "proj.gguf"}}) {
      s.vision.push_back({file, std::string("/hub/") + served, digest(root() / "hub" / served),
                          std::filesystem::file_size(root() / "hub" / served)});
    }
    return s;
  }
  // The same as tarn-test's TARN_TEST_TRAIN_SOURCES file reads them, with the certificate to trust.
  std::string sources_json() const {
    const setup::Sources s = sources();
    auto row = [](const setup::Sources::File& f) {
      return nlohmann::ordered_json{{"file", f.file}, {"path", f.path}, {"sha256", f.sha256}, {"bytes", f.bytes}};
    };
    nlohmann::ordered_json vision = nlohmann::ordered_json::array();
    for (const auto& f : s.vision) vision.push_back(row(f));
    return nlohmann::ordered_json{{"uvHost", s.uv_host},       {"codeHost", s.code_host},
                                  {"hubHost", s.hub_host},     {"uv", row(s.uv)},
                                  {"musubiCommit", kCommit},   {"musubiBytes", s.musubi_bytes},
                                  {"vision", vision},          {"caFile", nginx_->cert_file().string()}}
        .dump();
  }
  // A new downloader client on each call, set to trust nginx's certificate through ca_file.
  std::shared_ptr<const runtime::downloader::Client> client() const {
    runtime::downloader::ClientSettings cs;
    cs.ca_file = nginx_->cert_file();
    return std::make_shared<runtime::downloader::Client>(cs);
  }
  // Requests served so far.
  size_t transfers() const {
    const std::string log = nginx_->access_log();
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

 private:
  static std::string digest(const std::filesystem::path& p) { return runtime::downloader::file_digest(p).value(); }

  tarn_test::TempDir root_;
  std::unique_ptr<tarn_test::Nginx> nginx_;
};

}  // namespace tarn_core::train::fixture
