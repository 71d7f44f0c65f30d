#include "train/log_tail.h"

#include <fstream>
#include <vector>

#include "errors.h"

namespace tarn_core::train {

namespace {
constexpr std::streamoff kTailBytes = 65536;
constexpr size_t kTailLines = 200;
}  // namespace

std::string tail_lines(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(kTailBytes)) bytes = bytes.substr(bytes.size() - kTailBytes);
  // A character cut at the front edge becomes one replacement character, never an error.
  const std::string text = lossy_utf8(bytes);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (true) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // A final line break ends the last line; it does not start an empty one.
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  const size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

std::string log_tail(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size < 0) return {};
  // Logs get large: read only the tail.
  const std::streamoff start = size > kTailBytes ? size - kTailBytes : 0;
  in.seekg(start);
  std::string bytes(static_cast<size_t>(size - start), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return {};
  bytes.resize(static_cast<size_t>(in.gcount()));
  return tail_lines(bytes);
}

}  // namespace tarn_core::train
