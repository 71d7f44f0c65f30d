/*
 * Cuts a log down to its last lines for display. log_tail reads at most the final kTailBytes of
 * the file and passes them to tail_lines. tail_lines decodes them lossily and keeps the last
 * kTailLines lines, so bytes already in memory go through the same trimming.
 */
#include "tarn_core/train/log_tail.h"

#include <fstream>
#include <vector>

#include "tarn_core/errors.h"
#include "tarn_core/text.h"

namespace tarn_core::train {

namespace {
constexpr std::streamoff kTailBytes = 65536;
constexpr size_t kTailLines = 200;
}  // namespace

std::string tail_lines(std::string_view bytes) {
  // The byte cap is applied here as well, so a caller passing a whole log gets the same view as
  // log_tail.
  if (bytes.size() > static_cast<size_t>(kTailBytes)) bytes = bytes.substr(bytes.size() - kTailBytes);
  // A character cut at the front edge becomes one replacement character, never an error.
  const std::string decoded = lossy_utf8(bytes);
  const auto lines =
      text::split_lines(decoded, text::FinalLineFeed::EndsTheLastLine, text::EmptyText::OneEmptyLine);
  const size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

std::string log_tail(const std::filesystem::path& file) {
  // Opened at the end, so tellg gives the file's size directly.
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
  // gcount shrinks the buffer when the file got shorter between tellg and the read; that short
  // read sets failbit but not badbit.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return tail_lines(bytes);
}

}  // namespace tarn_core::train
