// libcrypto built into the executable would cost every start its loading: its tables of pointers
// are most of the program's relocations and dirty about eighty pages before main. Hashing and
// signature checks happen only on downloads and update checks, so the libcrypto functions the code
// calls are defined here and forward to the shared library, opened on the first call (libcurl opens
// the same one). A library that cannot be opened reads as one whose every call fails.

#include <openssl/evp.h>

#include "tarn_core/lazy_library.h"

namespace {

const tarn_core::lazy::Library& library() {
  static const tarn_core::lazy::Library lib("libcrypto.so.3");
  return lib;
}

#define TARN_CRYPTO_FN(name) TARN_LAZY_FN(library(), name)

}  // namespace

extern "C" {

EVP_MD_CTX* EVP_MD_CTX_new(void) {
  TARN_CRYPTO_FN(EVP_MD_CTX_new);
  return fn ? fn() : nullptr;
}

void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
  TARN_CRYPTO_FN(EVP_MD_CTX_free);
  if (fn) fn(ctx);
}

const EVP_MD* EVP_sha256(void) {
  TARN_CRYPTO_FN(EVP_sha256);
  return fn ? fn() : nullptr;
}

int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  TARN_CRYPTO_FN(EVP_DigestInit_ex);
  return fn ? fn(ctx, type, impl) : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) {
  TARN_CRYPTO_FN(EVP_DigestUpdate);
  return fn ? fn(ctx, d, cnt) : 0;
}

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
  TARN_CRYPTO_FN(EVP_DigestFinal_ex);
  if (!fn && s) *s = 0;
  return fn ? fn(ctx, md, s) : 0;
}

EVP_PKEY* EVP_PKEY_new_raw_public_key(int type, ENGINE* e, const unsigned char* pub, size_t len) {
  TARN_CRYPTO_FN(EVP_PKEY_new_raw_public_key);
  return fn ? fn(type, e, pub, len) : nullptr;
}

void EVP_PKEY_free(EVP_PKEY* pkey) {
  TARN_CRYPTO_FN(EVP_PKEY_free);
  if (fn) fn(pkey);
}

int EVP_DigestVerifyInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey) {
  TARN_CRYPTO_FN(EVP_DigestVerifyInit);
  return fn ? fn(ctx, pctx, type, e, pkey) : 0;
}

int EVP_DigestVerify(EVP_MD_CTX* ctx, const unsigned char* sigret, size_t siglen, const unsigned char* tbs,
                     size_t tbslen) {
  TARN_CRYPTO_FN(EVP_DigestVerify);
  return fn ? fn(ctx, sigret, siglen, tbs, tbslen) : 0;
}

int EVP_EncodeBlock(unsigned char* t, const unsigned char* f, int n) {
  TARN_CRYPTO_FN(EVP_EncodeBlock);
  if (!fn && t) *t = '\0';
  return fn ? fn(t, f, n) : 0;
}

}  // extern "C"
