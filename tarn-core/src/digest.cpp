// SHA-256 over libcrypto's EVP interface, fed as bytes stream or from a file, and hex.
#include "tarn_core/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tarn_core/fsutil.h"

namespace tarn_core::digest {

// The context is set up for SHA-256 only once. hex finalizes it, so each Sha256 yields a single
// digest.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }

std::string Sha256::hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // n receives the digest length, 32 bytes for SHA-256, which gives 64 hex digits.
  EVP_DigestFinal_ex(ctx_, d, &n);
  return digest::hex(d, n);
}

Result<std::string> file_sha256(const std::filesystem::path& path, size_t read_bytes) {
  fsutil::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::from_errno(errno);
  Sha256 sha;
  // A read_bytes of zero makes the first read return 0, so the loop ends at once with the digest
  // of no bytes.
  std::vector<unsigned char> buf(read_bytes);
  for (;;) {
    const ssize_t n = ::read(fd.fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried, and a return of 0 marks the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno(errno);
    if (n == 0) break;
    sha.update(buf.data(), static_cast<size_t>(n));
  }
  return sha.hex();
}

std::string hex(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // The high nibble comes first, so byte 0xA5 becomes "a5".
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

}  // namespace tarn_core::digest
