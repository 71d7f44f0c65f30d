/*
 * Serves files from a table of Brotli-compressed entries sorted by path. A request path is first
 * trimmed of its query, fragment and one trailing slash, then percent-decoded and given a leading
 * slash. It is then looked up by binary search under page-style variants, with /index.html as the
 * fallback. A found entry is expanded to its recorded size, and the small helpers pick a
 * Content-Type from the file-name suffix and read an Accept-Encoding header for Brotli.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tarn_shell {

const AssetEntry* AssetTable::find(std::string_view path) const {
  // The generator writes entries sorted by path.
  const AssetEntry* end = entries + count;
  // lower_bound needs the entries ordered by plain byte comparison of their paths; it returns the
  // first entry not less than path, hence the equality check below.
  const AssetEntry* it = std::lower_bound(entries, end, path, [](const AssetEntry& e, std::string_view p) {
    return std::string_view(e.path) < p;
  });
  if (it != end && std::string_view(it->path) == path) return it;
  return nullptr;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two characters must follow the '%': in "a%41" (size 4, i = 1) i + 2 = 3 is in range and
    // decodes to 'A', while a trailing "%4" or "%" fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Escapes such as "%2F" become '/', and the decoded bytes are not checked again.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

AssetLookup lookup_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  // The query and fragment are cut first, so "/app/?x=1" becomes "/app/" and then "/app".
  if (auto q = raw.find_first_of("?#"); q != std::string_view::npos) raw = raw.substr(0, q);
  // Only one trailing slash is dropped; "/" becomes empty, which maps to /index.html below.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  // A malformed escape leaves the raw, undecoded text as the path.
  std::string path = percent_decode(raw).value_or(std::string(raw));
  if (path.empty()) path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  // For example, "/settings" tries "/settings", "/settings.html" and "/settings/index.html" in
  // that order.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
    if (const AssetEntry* e = table.find(candidate)) return {e, false};
  }
  // The entry is null when the table has no /index.html.
  return {table.find("/index.html"), true};
}

std::optional<std::string> decompress(const AssetEntry& entry) {
  // The buffer is sized to the recorded size up front. decoded carries that capacity in and the
  // written count out, so output shorter than recorded is rejected too.
  std::string out(entry.original_size, '\0');
  size_t decoded = out.size();
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(entry.size, entry.data, &decoded, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != entry.original_size) {
    return std::nullopt;
  }
  return out;
}

const char* content_type_for(std::string_view name) {
  struct Type {
    const char* ext;
    const char* type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
      {".map", "application/json"},            {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
      {".webp", "image/webp"},                 {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},                    {".otf", "font/otf"},
      {".woff", "font/woff"},                  {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},   {".wasm", "application/wasm"},
      {".avi", "video/x-msvideo"},             {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  // Lowercasing lets "PHOTO.JPG" match ".jpg"; the first suffix in table order wins, and an
  // unknown suffix gives application/octet-stream.
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const Type& t : kTypes) {
    const size_t n = std::strlen(t.ext);
    if (lower.size() >= n && lower.compare(lower.size() - n, n, t.ext) == 0) return t.type;
  }
  return "application/octet-stream";
}

bool accepts_brotli(std::string_view accept_encoding) {
  size_t pos = 0;
  // The comma-separated items are walked in order; the `<=` lets an empty header be examined once,
  // as an empty item that matches nothing.
  while (pos <= accept_encoding.size()) {
    size_t comma = accept_encoding.find(',', pos);
    std::string_view item = accept_encoding.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    // The match is exact and case-sensitive after trimming spaces, so "BR" does not count.
    if (coding == "br") {
      // "br;q=0" refuses it.
      if (semi != std::string_view::npos) {
        std::string_view params = item.substr(semi + 1);
        auto q = params.find("q=");
        if (q != std::string_view::npos) {
          std::string_view v = params.substr(q + 2);
          bool nonzero = false;
          // Any digit 1–9 before a separator makes the q value nonzero: "q=0.5" and "q=1" accept,
          // while "q=0" and "q=0.000" refuse.
          for (char c : v) {
            if (c >= '1' && c <= '9') nonzero = true;
            if (c == ',' || c == ';' || c == ' ') break;
          }
          return nonzero;
        }
      }
      // "br" with no q parameter is accepted at full weight.
      return true;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

}  // namespace tarn_shell
