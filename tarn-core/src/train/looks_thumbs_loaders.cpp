// libwebp and libtiff (with the dozen compression libraries behind it) are needed only while the
// Train page shows the pictures of a look's photos, so they are opened on the first call, as libcurl
// and libzip are (see curl_loader.cpp). Without them a WebP or TIFF photo is one Tarn cannot read.

#include <tiffio.h>
#include <webp/decode.h>

#include <cstdarg>

#include "tarn_core/lazy_library.h"

namespace {

const tarn_core::lazy::Library& webp_library() {
  static const tarn_core::lazy::Library lib("libwebp.so.7");
  return lib;
}

const tarn_core::lazy::Library& tiff_library() {
  static const tarn_core::lazy::Library lib("libtiff.so.6");
  return lib;
}

}  // namespace

extern "C" {

int WebPGetInfo(const uint8_t* data, size_t data_size, int* width, int* height) {
  TARN_LAZY_FN(webp_library(), WebPGetInfo);
  return fn ? fn(data, data_size, width, height) : 0;
}

uint8_t* WebPDecodeRGBInto(const uint8_t* data, size_t data_size, uint8_t* output, size_t size, int stride) {
  TARN_LAZY_FN(webp_library(), WebPDecodeRGBInto);
  return fn ? fn(data, data_size, output, size, stride) : nullptr;
}

TIFFErrorHandler TIFFSetErrorHandler(TIFFErrorHandler handler) {
  TARN_LAZY_FN(tiff_library(), TIFFSetErrorHandler);
  return fn ? fn(handler) : nullptr;
}

TIFFErrorHandler TIFFSetWarningHandler(TIFFErrorHandler handler) {
  TARN_LAZY_FN(tiff_library(), TIFFSetWarningHandler);
  return fn ? fn(handler) : nullptr;
}

TIFF* TIFFClientOpen(const char* name, const char* mode, thandle_t handle, TIFFReadWriteProc read,
                     TIFFReadWriteProc write, TIFFSeekProc seek, TIFFCloseProc close, TIFFSizeProc size,
                     TIFFMapFileProc map, TIFFUnmapFileProc unmap) {
  TARN_LAZY_FN(tiff_library(), TIFFClientOpen);
  return fn ? fn(name, mode, handle, read, write, seek, close, size, map, unmap) : nullptr;
}

void TIFFClose(TIFF* tif) {
  TARN_LAZY_FN(tiff_library(), TIFFClose);
  if (fn) fn(tif);
}

// The library's variadic reader, passed on through its va_list form.
int TIFFGetField(TIFF* tif, uint32_t tag, ...) {
  TARN_LAZY_FN(tiff_library(), TIFFVGetField);
  if (!fn) return 0;
  va_list ap;
  va_start(ap, tag);
  const int got = fn(tif, tag, ap);
  va_end(ap);
  return got;
}

int TIFFReadRGBAImageOriented(TIFF* tif, uint32_t width, uint32_t height, uint32_t* raster, int orientation,
                              int stop_on_error) {
  TARN_LAZY_FN(tiff_library(), TIFFReadRGBAImageOriented);
  return fn ? fn(tif, width, height, raster, orientation, stop_on_error) : 0;
}

}  // extern "C"
