// SHA-256 while bytes stream or over a whole file, and the lower-case hex the digests are shown in.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "tarn_core/errors.h"

// libcrypto's digest context, kept opaque so openssl/evp.h stays out of this header.
struct evp_md_ctx_st;

namespace tarn_core::digest {

// An incremental SHA-256. libcrypto is opened with the first one made; a library that cannot be
// opened gives an empty digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t n);
  // The digest of everything given, as 64 lower-case hex characters; call it once.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

// The file's SHA-256 in lower-case hex, read in pieces of `read_bytes` (blocking). The system's
// error without context.
Result<std::string> file_sha256(const std::filesystem::path& path, size_t read_bytes);

// Two lower-case hex characters per byte.
std::string hex(const unsigned char* bytes, size_t n);

}  // namespace tarn_core::digest
