/*
 * Builds what the look form shows for each picked path: a missing or unusable file gets a problem
 * text, a clip is listed by name, and a photo is read whole, decoded by a decoder chosen from its
 * extension, area-scaled to fit 160 x 160, encoded as JPEG at quality 80 and embedded as a base64
 * data URL. Each decoder checks the format's signature and refuses a header with a zero side or
 * over 100 million pixels before decoding any pixels. Every decoder gives none on failure, which
 * thumbs turns into a problem text instead of an error. Scaling is separable: spans works out
 * overlap weights per axis, applied to columns and then rows.
 */
#include "tarn_core/train/looks_thumbs.h"

#include <openssl/evp.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tarn_core/errors.h"
#include "tarn_core/fsutil.h"
#include "tarn_core/train/looks_dataset.h"

// stb_image's failure paths return null; it never exits the process.
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace tarn_core::train::looks {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Side of the square box that fitted_size fits both axes into.
constexpr uint32_t kBox = 160;
// A header claiming more is refused before any pixel is decoded.
constexpr uint64_t kMaxPixels = 100'000'000;
constexpr int kQuality = 80;
// Shared problem text for a photo that fails to read, decode or encode.
constexpr const char* kUnreadable = "Not a photo Tarn can read.";

// A zero side counts as too big, so an empty image is never allocated. Both sides come from 32-bit
// values, so the 64-bit product cannot overflow. For example, 12000 x 9000 is 108,000,000 pixels
// and is refused.
bool too_big(uint64_t w, uint64_t h) { return w == 0 || h == 0 || w * h > kMaxPixels; }

// The size check comes first, so memcmp never reads past the end of a short file; `at` places the
// signature later in the file, as WebP's "WEBP" at byte 8.
bool starts_with(const std::string& bytes, std::string_view sig, size_t at = 0) {
  return bytes.size() >= at + sig.size() && std::memcmp(bytes.data() + at, sig.data(), sig.size()) == 0;
}

std::optional<Rgb> decode_jpeg(const std::string& bytes) {
  if (!starts_with(bytes, "\xFF\xD8\xFF")) return std::nullopt;
  // The deleter frees the TurboJPEG handle on every return path.
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  if (!tj) return std::nullopt;
  int w = 0, h = 0, sub = 0, space = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // Only the header is read here, so the size limit applies before the pixel buffer is allocated.
  if (tjDecompressHeader3(tj.get(), data, bytes.size(), &w, &h, &sub, &space) != 0 || too_big(w, h)) {
    return std::nullopt;
  }
  // A large photo decodes at 1/2, 1/4 or 1/8 of its size: the smaller decode averages whole 8 x 8
  // blocks, which is the area averaging the thumbnail does anyway, at a fraction of the work. It
  // stays at least twice the thumbnail on each side so the final averaging still decides the result.
  const auto [tw, th] = fitted_size(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  int sw = w, sh = h;
  // The smallest scale is tried first, so the first factor that passes is the strongest reduction
  // allowed. A 4000 x 3000 photo fits to 160 x 120, and 1/8 gives 500 x 375, which is at least 320
  // x 240, so it decodes at 500 x 375.
  for (const int denom : {8, 4, 2}) {
    const tjscalingfactor f{1, denom};
    const int cw = TJSCALED(w, f), ch = TJSCALED(h, f);
    // The min with the full size lets a photo smaller than twice the thumbnail pass unscaled. A
    // 200 x 150 photo needs 200 x 150, no factor gives that, and the loop ends with sw and sh
    // still at full size.
    if (cw >= std::min<int>(w, 2 * static_cast<int>(tw)) && ch >= std::min<int>(h, 2 * static_cast<int>(th))) {
      sw = cw;
      sh = ch;
      break;
    }
  }
  // The buffer is sized for the scaled decode. A pitch of 0 asks TurboJPEG for tightly packed rows
  // of width times 3 bytes, which matches Rgb.
  Rgb out{static_cast<uint32_t>(sw), static_cast<uint32_t>(sh), std::vector<uint8_t>(size_t(sw) * sh * 3)};
  // A truncated photo gives a warning and grey rows in TurboJPEG; it counts as unreadable here.
  if (tjDecompress2(tj.get(), data, bytes.size(), out.pixels.data(), sw, 0, sh, TJPF_RGB, TJFLAG_STOPONWARNING) != 0) {
    return std::nullopt;
  }
  return out;
}

// `png` picks which signature is checked. Both formats decode through stb_image, which is built
// here with only its PNG and BMP readers.
std::optional<Rgb> decode_stb(const std::string& bytes, bool png) {
  if (png ? !starts_with(bytes, "\x89PNG\r\n\x1A\n") : !starts_with(bytes, "BM")) return std::nullopt;
  auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  // stb_image takes the length as an int, so the size is capped at INT32_MAX before the cast.
  const int len = static_cast<int>(std::min<size_t>(bytes.size(), INT32_MAX));
  int w = 0, h = 0, n = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &n) || too_big(w, h)) return std::nullopt;
  // Asking for three channels drops alpha without blending.
  std::unique_ptr<stbi_uc, void (*)(void*)> px(stbi_load_from_memory(data, len, &w, &h, &n, 3), stbi_image_free);
  if (!px) return std::nullopt;
  Rgb out{static_cast<uint32_t>(w), static_cast<uint32_t>(h), {}};
  // Copies the w x h x 3 bytes out of stb's buffer; px's deleter frees that buffer when the
  // function returns.
  out.pixels.assign(px.get(), px.get() + size_t(w) * h * 3);
  return out;
}

std::optional<Rgb> decode_webp(const std::string& bytes) {
  // WebP is a RIFF container with "WEBP" at byte 8.
  if (!starts_with(bytes, "RIFF") || !starts_with(bytes, "WEBP", 8)) return std::nullopt;
  auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int w = 0, h = 0;
  if (!WebPGetInfo(data, bytes.size(), &w, &h) || too_big(w, h)) return std::nullopt;
  Rgb out{static_cast<uint32_t>(w), static_cast<uint32_t>(h), std::vector<uint8_t>(size_t(w) * h * 3)};
  // The stride w * 3 matches the packed rows of `out`. WebPDecodeRGBInto returns null when the
  // data does not decode into the given buffer.
  if (!WebPDecodeRGBInto(data, bytes.size(), out.pixels.data(), out.pixels.size(), w * 3)) return std::nullopt;
  return out;
}

// libtiff reads through these from the bytes already in memory.
struct TiffSource {
  // Borrowed buffer. In decode_tiff, src is declared before tif, so the TIFF handle is closed
  // before the source goes away.
  const std::string* bytes;
  // Read cursor: tiff_seek sets it and tiff_read advances it.
  toff_t at = 0;
};
// Copies up to `size` bytes from the cursor. At or past the end it returns 0, which libtiff reads
// as no more data.
tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* s = static_cast<TiffSource*>(h);
  if (s->at >= s->bytes->size()) return 0;
  const size_t n = std::min<size_t>(size, s->bytes->size() - s->at);
  std::memcpy(buf, s->bytes->data() + s->at, n);
  s->at += n;
  return static_cast<tsize_t>(n);
}
// Writes nothing; the handle is only opened for reading.
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  // The base follows whence: SEEK_SET counts from 0, SEEK_CUR from the cursor, anything else from
  // the byte count.
  const toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->at : s->bytes->size();
  s->at = base + off;
  return s->at;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->bytes->size(); }
// The "m" in the open mode already turns memory mapping off; these two only fill the callback
// slots.
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

std::optional<Rgb> decode_tiff(const std::string& bytes) {
  // Little-endian "II*\0" or big-endian "MM\0*"; the explicit length of 4 keeps the zero byte,
  // which a C string would end at.
  if (!starts_with(bytes, std::string_view("II*\0", 4)) && !starts_with(bytes, std::string_view("MM\0*", 4))) {
    return std::nullopt;
  }
  // libtiff's default handlers print to stderr; failures are told through return values.
  TIFFSetErrorHandler(nullptr);
  // These setters change libtiff's handlers for the whole process, not just this handle.
  TIFFSetWarningHandler(nullptr);
  TiffSource src{&bytes};
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(
      TIFFClientOpen("photo", "rm", &src, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map, tiff_unmap),
      TIFFClose);
  if (!tif) return std::nullopt;
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h) ||
      too_big(w, h)) {
    return std::nullopt;
  }
  // TIFFReadRGBAImageOriented fills one packed uint32 per pixel. ORIENTATION_TOPLEFT puts the
  // first row at the top, as Rgb expects.
  std::vector<uint32_t> raster(size_t(w) * h);
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) return std::nullopt;
  Rgb out{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
  // Only R, G and B are taken from each packed pixel; alpha is dropped without blending.
  for (size_t i = 0; i < raster.size(); ++i) {
    out.pixels[i * 3] = static_cast<uint8_t>(TIFFGetR(raster[i]));
    out.pixels[i * 3 + 1] = static_cast<uint8_t>(TIFFGetG(raster[i]));
    out.pixels[i * 3 + 2] = static_cast<uint8_t>(TIFFGetB(raster[i]));
  }
  return out;
}

// The extension names the format; the content is not sniffed, so a PNG named .jpg fails.
std::optional<Rgb> decode(const std::string& ext, const std::string& bytes) {
  // The extension is compared as given, so the caller passes it lower-cased through
  // lower_extension.
  if (ext == "jpg" || ext == "jpeg") return decode_jpeg(bytes);
  if (ext == "png") return decode_stb(bytes, true);
  if (ext == "bmp") return decode_stb(bytes, false);
  if (ext == "webp") return decode_webp(bytes);
  if (ext == "tif" || ext == "tiff") return decode_tiff(bytes);
  return std::nullopt;
}

// Encodes with 4:2:0 chroma subsampling. TurboJPEG allocates buf itself because it starts null
// with a size of 0.
std::optional<std::string> encode_jpeg(const Rgb& img) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return std::nullopt;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.get(), img.pixels.data(), static_cast<int>(img.width), 0, static_cast<int>(img.height), TJPF_RGB,
                  &buf, &size, TJSAMP_420, kQuality, 0) != 0) {
    // buf may already have been allocated when compression fails, so it is freed on this path too.
    tjFree(buf);
    return std::nullopt;
  }
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  return out;
}

std::string base64(const std::string& bytes) {
  // Each 3 input bytes become 4 characters, and a final partial group is padded. For example, 5
  // bytes give 4 * ((5 + 2) / 3) = 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // Trims to the count EVP_EncodeBlock returns, which leaves out the terminating zero it writes.
  out.resize(static_cast<size_t>(n));
  return out;
}

// Weights of the source columns (or rows) that each output one covers, by overlap.
struct Span {
  // Index of the first source pixel covered; weights[k] belongs to source first + k.
  uint32_t first;
  std::vector<float> weights;
};
// Output i covers [i * scale, (i + 1) * scale) in source units. Each weight is the overlap divided
// by scale, so an output's weights sum to 1. From 5 to 2, scale is 2.5: output 0 gets sources 0,
// 1, 2 at 0.4, 0.4, 0.2, and output 1 gets sources 2, 3, 4 at 0.2, 0.4, 0.4.
std::vector<Span> spans(uint32_t from, uint32_t to) {
  std::vector<Span> out(to);
  const double scale = static_cast<double>(from) / to;
  for (uint32_t i = 0; i < to; ++i) {
    const double lo = i * scale, hi = (i + 1) * scale;
    const auto first = static_cast<uint32_t>(std::floor(lo));
    // The min with `from` stops rounding at the right edge, where hi can land a little above
    // `from`, from indexing past the last source.
    const auto last = std::min<uint32_t>(from, static_cast<uint32_t>(std::ceil(hi)));
    out[i].first = first;
    for (uint32_t s = first; s < last; ++s) {
      const double w = std::min<double>(hi, s + 1) - std::max<double>(lo, s);
      out[i].weights.push_back(static_cast<float>(w / scale));
    }
  }
  return out;
}

}  // namespace

// An absent url or problem is written as null, so every key is always present, in this order.
json to_json(const Thumb& t) {
  return json{{"path", t.path},
              {"name", t.name},
              {"video", t.video},
              {"url", t.url ? json(*t.url) : json(nullptr)},
              {"bytes", t.bytes},
              {"problem", t.problem ? json(*t.problem) : json(nullptr)}};
}

// The smaller of the two ratios makes the longer side 160. Small photos scale up: 80 x 40 gives
// 160 x 80. 4000 x 3000 gives 160 x 120. For 10000 x 10 the short side rounds to 0 and is raised
// to 1.
std::pair<uint32_t, uint32_t> fitted_size(uint32_t w, uint32_t h) {
  const double r = std::min(static_cast<double>(kBox) / w, static_cast<double>(kBox) / h);
  auto side = [r](uint32_t v) { return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(v * r))); };
  return {side(w), side(h)};
}

// The intermediate `mid` holds width x src.height unrounded floats, so values are rounded only
// once, at the end.
Rgb scale_area(const Rgb& src, uint32_t width, uint32_t height) {
  const auto cols = spans(src.width, width);
  const auto rows = spans(src.height, height);
  // Columns first into floats, then rows.
  std::vector<float> mid(size_t(width) * src.height * 3);
  for (uint32_t y = 0; y < src.height; ++y) {
    const uint8_t* in = &src.pixels[size_t(y) * src.width * 3];
    float* out = &mid[size_t(y) * width * 3];
    for (uint32_t x = 0; x < width; ++x) {
      float acc[3] = {0, 0, 0};
      for (size_t k = 0; k < cols[x].weights.size(); ++k) {
        // spans keeps first + k below src.width, so this stays inside the row.
        const uint8_t* p = in + size_t(cols[x].first + k) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += cols[x].weights[k] * p[c];
      }
      for (int c = 0; c < 3; ++c) out[x * 3 + c] = acc[c];
    }
  }
  Rgb dst{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
  const size_t stride = size_t(width) * 3;
  std::vector<float> acc(stride);
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (size_t k = 0; k < rows[y].weights.size(); ++k) {
      const float w = rows[y].weights[k];
      // Selects row first + k of mid; each row of mid is `stride` floats wide.
      const float* in = &mid[(rows[y].first + k) * stride];
      for (size_t i = 0; i < stride; ++i) acc[i] += w * in[i];
    }
    uint8_t* out = &dst.pixels[y * stride];
    // Float sums can land just outside 0 to 255, so each value is rounded and then clamped.
    for (size_t i = 0; i < stride; ++i) out[i] = static_cast<uint8_t>(std::clamp(std::lround(acc[i]), 0L, 255L));
  }
  return dst;
}

std::vector<Thumb> thumbs(const std::vector<std::string>& paths) {
  std::vector<Thumb> out;
  out.reserve(paths.size());
  for (const auto& text : paths) {
    Thumb t;
    t.path = text;
    const fs::path path(text);
    const fs::path name = path.filename();
    // A path with no file name part, such as one ending in a slash, shows its whole text instead.
    t.name = name.empty() ? lossy_utf8(text) : lossy_utf8(name.string());
    t.video = is_video(path);
    std::error_code ec;
    // A link to a file counts as that file.
    const auto st = fs::status(path, ec);
    // An error from status counts the same as a path that is not a regular file, so both end as
    // "Not found.".
    const bool file = !ec && fs::is_regular_file(st);
    if (file) {
      const auto size = fs::file_size(path, ec);
      // If the size cannot be read, bytes stays 0 but the file is still used.
      if (!ec) t.bytes = size;
    }
    // The file check comes before the clip and photo checks, and clips are handled before photos,
    // so a clip is never read or decoded.
    if (!file) {
      t.problem = "Not found.";
    } else if (t.video) {
      // A clip shows by its name.
    } else if (is_photo(path)) {
      auto bytes = fsutil::read_file(path);
      // A failed read and a failed decode both leave photo empty, and both end with kUnreadable.
      auto photo = bytes ? decode(lower_extension(path), *bytes) : std::nullopt;
      std::optional<std::string> jpeg;
      if (photo) {
        const auto [w, h] = fitted_size(photo->width, photo->height);
        jpeg = encode_jpeg(scale_area(*photo, w, h));
      }
      if (jpeg) {
        t.url = "data:image/jpeg;base64," + base64(*jpeg);
      } else {
        t.problem = kUnreadable;
      }
    } else {
      t.problem = "Not a clip or photo Tarn can learn from.";
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace tarn_core::train::looks
