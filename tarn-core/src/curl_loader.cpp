// libcurl brings about thirty shared libraries (TLS, Kerberos, LDAP, SSH, IDN) whose loading and
// relocation would dominate a start that never downloads anything. The executables therefore do not
// link it: the libcurl functions the code calls are defined here and forward to the library, which
// is opened on the first call. A library that cannot be opened reads as a libcurl that fails every
// call with CURLE_FAILED_INIT, and the error text names what dlopen said.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "tarn_core/lazy_library.h"

namespace {

const tarn_core::lazy::Library& library() {
  static const tarn_core::lazy::Library lib("libcurl.so.4");
  return lib;
}

#define TARN_CURL_FN(name) TARN_LAZY_FN(library(), name)

const char* load_problem() { return library().problem(); }

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  TARN_CURL_FN(curl_global_init);
  return fn ? fn(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  TARN_CURL_FN(curl_easy_init);
  return fn ? fn() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  TARN_CURL_FN(curl_easy_cleanup);
  if (fn) fn(curl);
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  TARN_CURL_FN(curl_easy_setopt);
  if (!fn) return CURLE_FAILED_INIT;
  // Every option takes exactly one argument whose type its number range gives, as libcurl reads it.
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = fn(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = fn(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = fn(curl, option, va_arg(args, curl_off_t));
  } else {
    code = fn(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  TARN_CURL_FN(curl_easy_getinfo);
  if (!fn) return CURLE_FAILED_INIT;
  // Every query takes one pointer to where the answer goes.
  va_list args;
  va_start(args, info);
  const CURLcode code = fn(curl, info, va_arg(args, void*));
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* curl) {
  TARN_CURL_FN(curl_easy_perform);
  return fn ? fn(curl) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  TARN_CURL_FN(curl_easy_strerror);
  return fn ? fn(code) : load_problem();
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  TARN_CURL_FN(curl_slist_append);
  return fn ? fn(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  TARN_CURL_FN(curl_slist_free_all);
  if (fn) fn(list);
}

void curl_free(void* p) {
  TARN_CURL_FN(curl_free);
  if (fn) fn(p);
}

CURLM* curl_multi_init(void) {
  TARN_CURL_FN(curl_multi_init);
  return fn ? fn() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  TARN_CURL_FN(curl_multi_cleanup);
  return fn ? fn(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  TARN_CURL_FN(curl_multi_add_handle);
  return fn ? fn(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  TARN_CURL_FN(curl_multi_remove_handle);
  return fn ? fn(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  TARN_CURL_FN(curl_multi_perform);
  return fn ? fn(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int extra_count, int timeout_ms,
                          int* ret) {
  TARN_CURL_FN(curl_multi_poll);
  return fn ? fn(multi, extra, extra_count, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  TARN_CURL_FN(curl_multi_wakeup);
  return fn ? fn(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  TARN_CURL_FN(curl_multi_info_read);
  return fn ? fn(multi, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  TARN_CURL_FN(curl_multi_strerror);
  return fn ? fn(code) : load_problem();
}

CURLU* curl_url(void) {
  TARN_CURL_FN(curl_url);
  return fn ? fn() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  TARN_CURL_FN(curl_url_cleanup);
  if (fn) fn(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  TARN_CURL_FN(curl_url_get);
  return fn ? fn(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  TARN_CURL_FN(curl_url_set);
  return fn ? fn(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  TARN_CURL_FN(curl_url_strerror);
  return fn ? fn(code) : load_problem();
}

}  // extern "C"
