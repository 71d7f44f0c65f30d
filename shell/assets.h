// The page embedded in the executable: a table of Brotli-compressed files made at build time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_shell {

struct AssetEntry {
  const char* path;          // begins with "/"
  const char* content_type;
  const unsigned char* data;  // Brotli-compressed
  size_t size;
  size_t original_size;
};

struct AssetTable {
  const AssetEntry* entries = nullptr;
  size_t count = 0;

  const AssetEntry* find(std::string_view path) const;
};

// Looks a request path up the way the page expects: one trailing "/" dropped, percent-decoded,
// then the path, the path + ".html", the path + "/index.html", else "/index.html".
struct AssetLookup {
  const AssetEntry* entry = nullptr;
  bool fell_back = false;
};
AssetLookup lookup_asset(const AssetTable& table, std::string_view request_path);

// The plain bytes of an entry; empty when the stored bytes do not decompress.
std::optional<std::string> decompress(const AssetEntry& entry);

// Percent-decoding; empty when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view s);

// The content type served for a file name, from its extension.
const char* content_type_for(std::string_view name);

// Whether an Accept-Encoding header value allows Brotli.
bool accepts_brotli(std::string_view accept_encoding);

// The table made from ui/dist (or the fixture page when the page is not built).
const AssetTable& page_assets();
// The small fixture page the shell's own tests use.
const AssetTable& fixture_assets();

}  // namespace tarn_shell
