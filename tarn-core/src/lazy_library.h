#pragma once

// A shared library opened on first use rather than at start. The forwarding files (curl_loader.cpp,
// zip_loader.cpp) define the library's functions the code calls and pass each call on to it.

namespace tarn_core::lazy {

class Library {
 public:
  // Opens `soname` now; the forwarders build one of these on their first call.
  explicit Library(const char* soname);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The named function, or nullptr when the library or the function is missing.
  void* find(const char* name) const;
  // Why calls fail: what dlopen said, or that a function was missing.
  const char* problem() const;

 private:
  void* handle_ = nullptr;
  char problem_[512] = {0};
};

}  // namespace tarn_core::lazy

// Inside a forwarder: `fn` is the library's own function of the same name, looked up once.
#define TARN_LAZY_FN(lib, name) static auto* const fn = reinterpret_cast<decltype(&::name)>((lib).find(#name))
