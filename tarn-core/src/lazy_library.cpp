/*
 * Opens a shared library once and looks up functions in it. The constructor fixes the failure
 * text, either dlopen's error or a missing-function note, which callers read when find returns
 * null.
 */
#include "tarn_core/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>

namespace tarn_core::lazy {

Library::Library(const char* soname) {
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    std::snprintf(problem_, sizeof problem_, "%s could not be loaded: %s", soname, why ? why : "unknown error");
  } else {
    std::snprintf(problem_, sizeof problem_, "%s lacks a function Tarn needs", soname);
  }
}

void* Library::find(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

const char* Library::problem() const { return problem_; }

}  // namespace tarn_core::lazy
