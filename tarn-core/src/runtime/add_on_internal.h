// What the add-on module's own files share: the half table, the huge-page hint and the entry reader.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/errors.h"
#include "tarn_core/runtime/add_on.h"

namespace tarn_core::runtime::add_on {

static_assert(std::endian::native == std::endian::little, "tensor bytes are copied as they lie");

// Every half's float, as half_to_float gives it.
const std::array<float, 65536>& half_table();

// The header's entry `key`, with the add-on's key as context; its values only when `decode`.
Result<SafetensorsTensor> add_on_entry(const nlohmann::ordered_json& header, std::string_view data,
                                       std::string_view key, bool decode);

}  // namespace tarn_core::runtime::add_on
