// The safetensors reader: an add-on file mapped whole, its header checked and its tensors decoded.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarn_core/fsutil.h"
#include "tarn_core/json_read.h"
#include "tarn_core/paths.h"
#include "tarn_core/runtime/add_on.h"
#include "tarn_core/runtime/add_on_internal.h"

namespace tarn_core::runtime::add_on {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Non-negative integers written without a fraction or an exponent; everything else is dropped.
std::vector<uint64_t> whole_numbers(const json& entry, const char* key) {
  std::vector<uint64_t> out;
  if (!entry.is_object()) return out;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_number_unsigned()) {
      out.push_back(v.get<uint64_t>());
    } else if (v.is_number_integer() && v.get<int64_t>() == 0) {
      out.push_back(0);  // "-0"
    }
  }
  return out;
}

}  // namespace

using fsutil::Fd;

// A default AddOn's header starts as an empty JSON object rather than null.
AddOn::AddOn() : header_(std::make_unique<json>(json::object())) {}
AddOn::~AddOn() = default;
AddOn::AddOn(AddOn&&) noexcept = default;
AddOn& AddOn::operator=(AddOn&&) noexcept = default;

void MappedFile::operator()(char* p) const {
  // Null means the file was empty and never mapped; otherwise the size recorded at mapping time is
  // unmapped.
  if (p) ::munmap(p, size);
}

Result<AddOn> read_add_on(const fs::path& path) {
  AddOn add_on;
  {
    // The descriptor lives only in this block, because a mapping stays valid after its file is
    // closed.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st{};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) return errors::could_not_read(Error::from_errno(errno), path);
    // Anything but a regular file, a directory for example, is reported with EISDIR.
    if (!S_ISREG(st.st_mode)) return errors::could_not_read(Error::from_errno(EISDIR), path);
    add_on.size_ = static_cast<size_t>(st.st_size);
    // An empty file is left unmapped, since mmap refuses a zero length.
    if (add_on.size_ > 0) {
      void* p = ::mmap(nullptr, add_on.size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.fd, 0);
      if (p == MAP_FAILED) return errors::could_not_read(Error::from_errno(errno), path);
      add_on.map_ = std::unique_ptr<char, MappedFile>(static_cast<char*>(p), MappedFile{add_on.size_});
    }
  }
  const std::string_view bytes = add_on.bytes();
  const Error not_safetensors(display_path(path) + " is not a safetensors file");
  if (bytes.size() < 8) return not_safetensors;
  uint64_t n = 0;
  // The first 8 bytes hold the header's length, copied in host byte order.
  std::memcpy(&n, bytes.data(), 8);
  // Comparing against the size minus 8, which cannot wrap here, avoids overflow in 8 + n; a
  // 100-byte file allows n up to 92.
  if (n > bytes.size() - 8) return not_safetensors;
  const char* begin = bytes.data() + 8;
  try {
    *add_on.header_ = json::parse(begin, begin + n);
  } catch (const json::exception& e) {
    return errors::unreadable_header(Error(json_read::clean_message(e.what())), path);
  }
  if (!add_on.header_->is_object()) {
    return errors::unreadable_header(Error("the header is not a JSON object"), path);
  }
  // Tensor data starts right after the header: with n = 92 in a 100-byte file, data_start_ is 100
  // and no data bytes remain.
  add_on.data_start_ = static_cast<size_t>(8 + n);
  return add_on;
}

namespace {

// Reads an entry's shape and checks its place and type; the values only when `decode`.
Result<SafetensorsTensor> tensor_entry(const json& entry, std::string_view data, bool decode) {
  // Offsets are checked before the dtype, so an entry lacking both reports the missing offsets.
  SafetensorsTensor t;
  t.shape = whole_numbers(entry, "shape");
  const std::vector<uint64_t> offsets = whole_numbers(entry, "data_offsets");
  if (offsets.size() != 2) return Error("no data offsets");
  const uint64_t begin = offsets[0];
  const uint64_t end = offsets[1];
  // end is bounded by data's size and begin by end, so src and len always stay inside data.
  if (end < begin || end > data.size()) return Error("data out of the file");
  std::string dtype;
  if (entry.is_object()) {
    if (auto it = entry.find("dtype"); it != entry.end() && it->is_string()) dtype = it->get<std::string>();
  }
  const char* src = data.data() + begin;
  const uint64_t len = end - begin;
  if (dtype != "F32" && dtype != "F16" && dtype != "BF16") return Error("dtype " + dtype);
  // Without decode, the result carries only the shape and its values stay empty.
  if (!decode) return t;
  if (dtype == "F32") {
    // Only whole floats are kept: a 10-byte F32 range gives 2 values, and its last 2 bytes are not
    // read.
    t.values.reserve(static_cast<size_t>(len / 4));
    fsutil::prefer_huge_pages(t.values.data(), t.values.capacity() * 4);
    t.values.resize(static_cast<size_t>(len / 4));
    std::memcpy(t.values.data(), src, t.values.size() * 4);
  } else if (dtype == "F16" || dtype == "BF16") {
    const bool bf16 = dtype == "BF16";
    t.values.reserve(static_cast<size_t>(len / 2));
    fsutil::prefer_huge_pages(t.values.data(), t.values.capacity() * 4);
    t.values.resize(static_cast<size_t>(len / 2));
    const auto& table = half_table();
    for (size_t i = 0; i < t.values.size(); ++i) {
      uint16_t h;
      std::memcpy(&h, src + 2 * i, 2);
      // BF16 is the top half of a float32, so its bits shifted left 16 form the float; F16 is
      // looked up in half_table by its 16-bit pattern.
      t.values[i] = bf16 ? std::bit_cast<float>(uint32_t{h} << 16) : table[h];
    }
  }
  return t;
}

}  // namespace

// A missing key gets its own message; any other error from tensor_entry is wrapped with the key's
// context.
Result<SafetensorsTensor> add_on_entry(const json& header, std::string_view data, std::string_view key, bool decode) {
  const std::string k(key);
  auto it = header.find(k);
  if (it == header.end()) return Error("The add-on has no " + k);
  return errors::context_text(tensor_entry(*it, data, decode), "Could not read the add-on's " + k);
}

Result<SafetensorsTensor> read_tensor(const json& entry, std::string_view data) {
  return tensor_entry(entry, data, true);
}

Result<SafetensorsTensor> add_on_tensor(const json& header, std::string_view data, std::string_view key) {
  return add_on_entry(header, data, key, true);
}

}  // namespace tarn_core::runtime::add_on
