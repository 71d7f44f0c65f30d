// Side records: the small JSON file beside each model file, and the time form they carry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "runtime/model_registry.h"
#include "text.h"

namespace tarn_core::runtime {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Yields null both when the record is not a JSON object and when the key is absent, so the text_of
// lookups below accept any parsed value.
const ordered_json* member(const ordered_json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const ordered_json& record, const char* key) {
  return value_as_text(member(record, key));
}

std::string file_name_text(const fs::path& path) { return lossy_utf8(path.filename().native()); }

Timestamp now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // Fails without moving pos or writing out when fewer than n characters remain or one is not an
  // ASCII digit; for "07:" with n 2 it yields 7 and moves pos by two.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Creates or truncates path with mode 0644, then loops because write may take only part of the
// buffer; EINTR retries the same write.
Result<void> write_whole(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errors::could_not_write(Error::from_errno(errno), path);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is copied before close, which may overwrite it, so the reported error is the write's
      // own.
      const int err = errno;
      ::close(fd);
      return errors::could_not_write(Error::from_errno(err), path);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return errors::could_not_write(Error::from_errno(errno), path);
  return ok();
}

}  // namespace

// Always in UTC with a trailing Z; the fraction is left out when zero, otherwise given in the
// shortest of 3, 6 or 9 digits that loses nothing.
std::string format_rfc3339(Timestamp t) {
  using namespace std::chrono;
  // floor, not truncation, keeps in_day between zero and one day even for instants before the
  // epoch, so the clock fields never go negative.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto in_day = t - day;
  const auto secs = duration_cast<seconds>(in_day);
  const long long nanos = (in_day - secs).count();
  const hh_mm_ss<seconds> hms{secs};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    // For example 1,500,000 ns is not whole milliseconds but is whole microseconds, giving
    // ".001500"; 500,000,000 ns gives ".500".
    if (nanos % 1000000 == 0) std::snprintf(frac, sizeof frac, ".%03lld", nanos / 1000000);
    else if (nanos % 1000 == 0) std::snprintf(frac, sizeof frac, ".%06lld", nanos / 1000);
    else std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    out += frac;
  }
  out += "Z";
  return out;
}

// Accepts YYYY-MM-DD, a T, t or space, HH:MM:SS, an optional fraction of one or more digits, then
// Z, z or a ±HH:MM offset with nothing after, and returns the instant in UTC.
std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  size_t pos = 0;
  int y, mo, d, h, mi, sec;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, d))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi) || !expect(s, pos, ':') ||
      !digits(s, pos, 2, sec))
    return std::nullopt;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits beyond the ninth are below a nanosecond.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Pads to nine digits: ".5" reads as 5 and becomes 500,000,000 ns.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    // The offset needs the colon form, so "+0530" fails; hours over 23 or minutes over 59 are
    // refused.
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Date and clock are checked only after the whole syntax matched; ymd.ok() refuses a 30
  // February, and a second of 60 is kept, so 23:59:60 lands on the next day's 00:00:00.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos};
  // Subtracting the offset reaches UTC: 10:00+02:00 gives 08:00Z and 10:00-05:00 gives 15:00Z.
  return time_point_cast<nanoseconds>(local - minutes{offset_minutes});
}

std::string side_record_text(const ordered_json& record) {
  // Indents by two spaces, keeps non-ASCII characters as they are, and replaces invalid UTF-8 with
  // U+FFFD instead of throwing.
  return record.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// Cuts the model extension in any case, keeps ASCII letters and digits lower-cased, and turns
// every other run into one dash; "My Model.Q4_K.GGUF" gives "my-model-q4-k".
std::string file_slug(const fs::path& file_name) {
  static const re2::RE2 kExtension("(?i)\\.(gguf|bin|safetensors)$");
  std::string name = lossy_utf8(file_name.filename().native());
  re2::RE2::Replace(&name, kExtension, "");
  // Lower-casing matters only where it yields a-z: the Kelvin sign becomes "k" and the dotted
  // capital I becomes "i" with a combining dot; every other non-ASCII character is a separator.
  std::string out;
  // gap marks a separator seen since the last kept character; put writes it as one dash only when
  // output already exists, so leading and trailing separators vanish.
  bool gap = false;
  auto put = [&](char c) {
    if (gap && !out.empty()) out += '-';
    gap = false;
    out += c;
  };
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      const char l = text::ascii_lower(static_cast<char>(c));
      if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) put(l);
      else gap = true;
      ++i;
      continue;
    }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    const std::string_view seq = std::string_view(name).substr(i, len);
    if (seq == "\xE2\x84\xAA") {
      put('k');
    } else if (seq == "\xC4\xB0") {
      put('i');
      gap = true;
    } else {
      gap = true;
    }
    i += len;
  }
  return out;
}

Result<void> write_side_record(const fs::path& model_file, const CatalogModel& model,
                               const std::optional<std::string>& sha256, bool main_file) {
  // The size comes from stat of the model file itself, so a missing file fails with the stat errno
  // before any JSON is written.
  struct stat st {};
  if (::stat(model_file.c_str(), &st) != 0) return Error::from_errno(errno);
  ordered_json record;
  record["id"] = model.id;
  record["role"] = main_file ? "model" : "component";
  record["displayName"] = model.displayName;
  record["family"] = model.family;
  record["task"] = model.task;
  record["source"] = "catalog";
  // A missing hash is written as JSON null rather than left out.
  record["sha256"] = sha256 ? ordered_json(*sha256) : ordered_json(nullptr);
  record["bytes"] = static_cast<uint64_t>(st.st_size);
  record["downloadedAt"] = format_rfc3339(now());
  record["defaultCtx"] = model.n_ctx();
  return write_side_record_file(downloader::with_suffix(model_file, ".json"), record);
}

Result<void> write_side_record_file(const fs::path& record_path, const ordered_json& record) {
  return write_whole(record_path, side_record_text(record));
}

ordered_json local_side_record(const fs::path& file_name, const GgufFacts& facts, const Catalog& catalog,
                               uint64_t bytes) {
  // Artifacts are compared with the bare file name ignoring ASCII case; the first model in catalog
  // order that lists it wins.
  const std::string name = file_name.filename().native();
  const CatalogModel* match = nullptr;
  for (const auto& m : catalog.models) {
    for (const auto& a : m.artifacts) {
      if (text::equal_ignoring_ascii_case(a.file, name)) {
        match = &m;
        break;
      }
    }
    if (match) break;
  }
  ordered_json record;
  if (match) {
    record["id"] = match->id;
    record["displayName"] = match->displayName;
    record["family"] = match->family;
    record["task"] = match->task;
    record["source"] = "catalog";
  } else {
    // Without a catalog match every field comes from the file itself: its slug as id, and the task
    // from whether the facts say embedding.
    record["id"] = file_slug(file_name);
    record["displayName"] = facts.display_name();
    record["family"] = facts.architecture;
    record["task"] = facts.is_embedding() ? "embed" : "chat";
    record["source"] = "local";
  }
  record["downloadedAt"] = format_rfc3339(now());
  record["bytes"] = bytes;
  return record;
}

InstalledModel read_side_record(const ordered_json& record, const fs::path& model_file,
                                std::shared_ptr<const GgufFacts> facts, uint64_t bytes, bool shared) {
  InstalledModel e;
  // Each field tolerates a missing key: source falls back to "local", task to "chat", id to empty.
  e.source = text_of(record, "source").value_or("local");
  // Catalog models are never checked for a problem, and a problem found replaces whatever task the
  // record names with "unsupported".
  if (facts && e.source != "catalog") e.problem = facts->language_model_problem();
  e.task = e.problem ? "unsupported" : text_of(record, "task").value_or("chat");
  e.id = text_of(record, "id").value_or("");
  // The display name falls back to the facts and then to the file name, so it is never left unset.
  if (auto v = text_of(record, "displayName")) e.display_name = *v;
  else if (facts) e.display_name = facts->display_name();
  else e.display_name = file_name_text(model_file);
  if (auto v = text_of(record, "family")) e.family = *v;
  else if (facts) e.family = facts->architecture;
  e.path = model_file;
  e.sha256 = text_of(record, "sha256");
  // downloaded_at stays empty both when the key is missing and when its text fails parse_rfc3339.
  if (auto v = text_of(record, "downloadedAt")) e.downloaded_at = parse_rfc3339(*v);
  e.size = bytes;
  // facts is moved only here, after every line above that reads it.
  e.facts = std::move(facts);
  e.shared = shared;
  return e;
}

std::string import_note(const InstalledModel& entry) {
  const std::string f = file_name_text(entry.path);
  if (entry.problem) return "Tarn can't run it: " + *entry.problem + ". Added from " + f + ".";
  // Without facts the note names only the task; with facts, 32 and 8192 are shown when block_count
  // or context_length is absent.
  if (entry.facts) {
    return "Added from " + f + " (" + entry.facts->architecture + ", " +
           std::to_string(entry.facts->arch_number("block_count").value_or(32)) + " layers, context " +
           std::to_string(entry.facts->arch_number("context_length").value_or(8192)) + ").";
  }
  return "Added from " + f + " (" + entry.task + " model).";
}

}  // namespace tarn_core::runtime
