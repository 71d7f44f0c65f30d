// libzip (and libcrypto, bzip2 and zlib behind it) is needed only while an engine package unpacks,
// so it is opened on the first call like libcurl (see curl_loader.cpp). Without the library no
// archive opens, and the error text says why.

#include <zip.h>

#include "tarn_core/lazy_library.h"

namespace {

const tarn_core::lazy::Library& library() {
  static const tarn_core::lazy::Library lib("libzip.so.4");
  return lib;
}

#define TARN_ZIP_FN(name) TARN_LAZY_FN(library(), name)

// What the error calls read when no archive could exist: the library itself is missing.
zip_error_t* missing_library_error() {
  static zip_error_t e{ZIP_ER_INTERNAL, 0, nullptr};
  return &e;
}

}  // namespace

extern "C" {

zip_t* zip_open(const char* path, int flags, int* errorp) {
  TARN_ZIP_FN(zip_open);
  if (fn) return fn(path, flags, errorp);
  if (errorp) *errorp = ZIP_ER_INTERNAL;
  return nullptr;
}

void zip_discard(zip_t* archive) {
  TARN_ZIP_FN(zip_discard);
  if (fn) fn(archive);
}

zip_error_t* zip_get_error(zip_t* archive) {
  TARN_ZIP_FN(zip_get_error);
  return fn ? fn(archive) : missing_library_error();
}

void zip_error_init_with_code(zip_error_t* error, int code) {
  TARN_ZIP_FN(zip_error_init_with_code);
  if (fn) {
    fn(error, code);
  } else {
    *error = zip_error_t{code, 0, nullptr};
  }
}

void zip_error_fini(zip_error_t* error) {
  TARN_ZIP_FN(zip_error_fini);
  if (fn) fn(error);
}

const char* zip_error_strerror(zip_error_t* error) {
  TARN_ZIP_FN(zip_error_strerror);
  return fn ? fn(error) : library().problem();
}

zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  TARN_ZIP_FN(zip_fopen_index);
  return fn ? fn(archive, index, flags) : nullptr;
}

int zip_fclose(zip_file_t* file) {
  TARN_ZIP_FN(zip_fclose);
  return fn ? fn(file) : ZIP_ER_INTERNAL;
}

zip_int64_t zip_fread(zip_file_t* file, void* buf, zip_uint64_t n) {
  TARN_ZIP_FN(zip_fread);
  return fn ? fn(file, buf, n) : -1;
}

zip_error_t* zip_file_get_error(zip_file_t* file) {
  TARN_ZIP_FN(zip_file_get_error);
  return fn ? fn(file) : missing_library_error();
}

zip_int64_t zip_get_num_entries(zip_t* archive, zip_flags_t flags) {
  TARN_ZIP_FN(zip_get_num_entries);
  return fn ? fn(archive, flags) : -1;
}

const char* zip_get_name(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  TARN_ZIP_FN(zip_get_name);
  return fn ? fn(archive, index, flags) : nullptr;
}

int zip_file_get_external_attributes(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_uint8_t* opsys,
                                     zip_uint32_t* attributes) {
  TARN_ZIP_FN(zip_file_get_external_attributes);
  return fn ? fn(archive, index, flags, opsys, attributes) : -1;
}

void zip_stat_init(zip_stat_t* st) {
  TARN_ZIP_FN(zip_stat_init);
  if (fn) {
    fn(st);
  } else {
    *st = zip_stat_t{};
  }
}

int zip_stat_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* st) {
  TARN_ZIP_FN(zip_stat_index);
  return fn ? fn(archive, index, flags, st) : -1;
}

}  // extern "C"
