/*
 * Reads and writes usage.json, the stored install id, per-tool counts and last send time.
 * parse_stored strips one leading byte-order mark, then streams the text through StoredReader,
 * which rejects any event that breaks the expected shape; a rejected or unfinished read gives
 * none. stored_text writes the same three members, with null for a missing lastSent, which the
 * reader accepts back. is_uuid_text checks four spellings of a UUID, and clean_counts caps the
 * counts and drops unknown or empty tools.
 */
#include "tarn_core/usage/stored.h"


#include <algorithm>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "tarn_core/json_read_sax.h"
#include "tarn_core/random.h"
#include "tarn_core/time_text.h"

namespace tarn_core::usage {

namespace {

// Walks the SAX events of usage.json. The rules are uneven on purpose: a repeated top-level member
// or a repeated "uses"/"failed" rejects the file, while a repeated tool keeps the later count.
class StoredReader : public json_read::SaxReader<StoredReader> {
 public:
  // A null is accepted only as lastSent, where it clears the time, or inside a skipped member.
  bool null() { return scalar(Value::Null); }
  bool boolean(bool) { return scalar(Value::Other); }
  bool number_integer(number_integer_t) { return scalar(Value::Other); }
  // The parser reports non-negative integers here. A negative "uses" or "failed" arrives through
  // number_integer, reaches scalar, and is rejected.
  bool number_unsigned(number_unsigned_t v) {
    if (at_ == At::Count && (member_ == Member::Uses || member_ == Member::Failed)) {
      // An over-large count rejects the whole file rather than being clamped.
      if (v > std::numeric_limits<uint32_t>::max()) return false;
      (member_ == Member::Uses ? count_.uses : count_.failed) = static_cast<uint32_t>(v);
      return true;
    }
    return scalar(Value::Other);
  }
  bool number_float(number_float_t, const string_t&) { return scalar(Value::Other); }
  // The reader accepts any string as the install id and checks no format.
  bool string(string_t& s) {
    if (at_ == At::Root && member_ == Member::Install) {
      out_.install = std::move(s);
      return true;
    }
    if (at_ == At::Root && member_ == Member::LastSent) {
      auto t = time_text::parse_rfc3339(s);
      // A lastSent that does not parse as RFC 3339 rejects the whole file.
      if (!t) return false;
      out_.last_sent = *t;
      return true;
    }
    return scalar(Value::Other);
  }

  bool start_object(size_t) {
    switch (at_) {
      case At::Start:
        at_ = At::Root;
        return true;
      case At::Root:
        // The "counts" member must be an object. A known member such as "install" holding an
        // object falls through to begin_skip and is rejected there.
        if (member_ == Member::Counts) {
          at_ = At::Counts;
          return true;
        }
        return begin_skip();
      case At::Counts:
        // Each tool object starts with a fresh count and cleared flags, so the check for a
        // repeated "uses" or "failed" applies per tool.
        count_ = {};
        uses_seen_ = failed_seen_ = false;
        at_ = At::Count;
        member_ = Member::None;
        return true;
      case At::Count:
        return begin_skip();
      case At::Skip:
        ++skip_depth_;
        return true;
      // Any value after the root object has closed rejects the file.
      case At::End:
        return false;
    }
    return false;
  }
  bool start_array(size_t) {
    if (at_ == At::Skip) {
      ++skip_depth_;
      return true;
    }
    // Arrays are accepted only as the value of a skipped member, so, for example, "counts": []
    // rejects the file.
    if ((at_ == At::Root || at_ == At::Count) && member_ == Member::Skip) return begin_skip();
    return false;
  }
  bool end_array() { return end_skip(); }
  bool end_object() {
    switch (at_) {
      case At::Root:
        at_ = At::End;
        return true;
      case At::Counts:
        at_ = At::Root;
        member_ = Member::None;
        return true;
      case At::Count:
        // A tool object missing either "uses" or "failed" rejects the whole file.
        if (!uses_seen_ || !failed_seen_) return false;
        out_.counts[tool_] = count_;
        at_ = At::Counts;
        member_ = Member::None;
        return true;
      case At::Skip:
        return end_skip();
      default:
        return false;
    }
  }

  bool key(string_t& k) {
    if (at_ == At::Root) {
      if (k == "install") return take(Member::Install, install_seen_);
      if (k == "counts") return take(Member::Counts, counts_seen_);
      if (k == "lastSent") return take(Member::LastSent, last_sent_seen_);
      member_ = Member::Skip;
      return true;
    }
    if (at_ == At::Counts) {
      // member_ is reset to None here, so a tool whose value is a bare scalar such as "video": 3
      // is rejected in scalar.
      tool_ = std::move(k);
      member_ = Member::None;
      return true;
    }
    if (at_ == At::Count) {
      if (k == "uses") return take(Member::Uses, uses_seen_);
      if (k == "failed") return take(Member::Failed, failed_seen_);
      member_ = Member::Skip;
      return true;
    }
    // Keys inside a skipped value are ignored; a key in any other position rejects the file.
    return at_ == At::Skip;
  }

  bool finished() const { return at_ == At::End; }
  Stored take_result() { return std::move(out_); }

 private:
  enum class At { Start, Root, Counts, Count, Skip, End };
  enum class Member { None, Install, Counts, LastSent, Uses, Failed, Skip };
  enum class Value { Null, Other };

  // The seen flag makes a second sighting of the same key reject the file.
  bool take(Member m, bool& seen) {
    if (seen) return false;
    seen = true;
    member_ = m;
    return true;
  }

  // A value that is not an object or array, at the current member.
  bool scalar(Value v) {
    // While inside a skipped value, or when the current member is an unknown one, the scalar is
    // dropped. member_ stays Skip until the next key replaces it.
    if (at_ == At::Skip) return true;
    if (member_ == Member::Skip) return true;
    if (at_ == At::Root && member_ == Member::LastSent && v == Value::Null) {
      out_.last_sent.reset();
      return true;
    }
    return false;
  }

  bool begin_skip() {
    // Only an unknown member may hold a nested value.
    if (member_ != Member::Skip) return false;
    skip_from_ = at_;
    at_ = At::Skip;
    skip_depth_ = 1;
    return true;
  }
  bool end_skip() {
    if (at_ != At::Skip) return false;
    // skip_depth_ counts the open containers inside the skipped value. For "x": [ {}, [] ], the
    // outer '[' sets the depth to 1, each inner container goes to 2 and back to 1, and the closing
    // ']' returns to the level the skip began at.
    if (--skip_depth_ == 0) at_ = skip_from_;
    return true;
  }

  At at_ = At::Start;
  At skip_from_ = At::Start;
  size_t skip_depth_ = 0;
  Member member_ = Member::None;
  bool install_seen_ = false, counts_seen_ = false, last_sent_seen_ = false;
  bool uses_seen_ = false, failed_seen_ = false;
  std::string tool_;
  Count count_;
  Stored out_;
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hex digits with hyphens between the groups.
bool hyphenated(std::string_view s) {
  // A hyphenated UUID is 36 characters: groups of 8, 4, 4, 4 and 12 hex digits, with the hyphens
  // at indexes 8, 13, 18 and 23.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex_digit(s[i])) return false;
  }
  return true;
}

}  // namespace

Stored Stored::fresh() { return Stored{new_install_id(), {}, std::nullopt}; }

std::optional<Stored> parse_stored(std::string_view bytes) {
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
  // The JSON reader would skip a second mark on its own.
  if (bytes.starts_with(kBom)) return std::nullopt;
  StoredReader reader;
  // Both a rejected event and input that ends before the root object closes give none.
  if (!reader.read(bytes) || !reader.finished()) return std::nullopt;
  return reader.take_result();
}

std::string stored_text(const Stored& stored) {
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  for (const auto& [tool, c] : stored.counts) {
    counts[tool] = nlohmann::ordered_json{{"uses", c.uses}, {"failed", c.failed}};
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["install"] = stored.install;
  doc["counts"] = std::move(counts);
  doc["lastSent"] = stored.last_sent ? nlohmann::ordered_json(time_text::format_rfc3339(*stored.last_sent))
                                     : nlohmann::ordered_json(nullptr);
  // An indent of 2 keeps the file readable. The replace handler swaps invalid UTF-8 in the install
  // id or a tool name for U+FFFD instead of throwing.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool is_uuid_text(std::string_view id) {
  // Accepted spellings are 32 bare hex digits, 36 hyphenated characters, 38 with braces around the
  // hyphenated form, and 45 with a "urn:uuid:" prefix. Hex digits may be in either letter case.
  switch (id.size()) {
    case 32:
      return std::all_of(id.begin(), id.end(), hex_digit);
    case 36:
      return hyphenated(id);
    case 38:
      return id.front() == '{' && id.back() == '}' && hyphenated(id.substr(1, 36));
    case 45:
      return id.starts_with("urn:uuid:") && hyphenated(id.substr(9));
    default:
      return false;
  }
}

std::string new_install_id() { return random_uuid(); }

void clean_counts(Counts& counts) {
  for (auto it = counts.begin(); it != counts.end();) {
    Count& c = it->second;
    c.uses = std::min(c.uses, kMaxUses);
    // Failures are capped after uses, so they never exceed the capped uses. For example, uses 5
    // with failed 9 becomes failed 5.
    c.failed = std::min(c.failed, c.uses);
    const bool known = std::find(kToolNames.begin(), kToolNames.end(), it->first) != kToolNames.end();
    // A tool with no uses is dropped even if it had failures, and so is any tool name not in
    // kToolNames.
    if (!known || c.uses == 0) {
      // erase returns the following element, so the loop advances without skipping an entry.
      it = counts.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tarn_core::usage
