// A runtime manager over a temporary home, built from the test's catalogue and engine texts on cards
// the test scripts; the home's models are laid out from the same catalogue.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/scripted_cards.h"
#include "support/runtime_home.h"
#include "support/test_support.h"
#include "tarn_core/runtime/catalog.h"
#include "tarn_core/runtime/manager.h"

namespace tarn_test {

// A catalogue for a manager test: the chat model "talk" and defaults that name it, "pic" and
// "wan-small"; `models` follows "talk", each of its entries after a comma.
inline std::string manager_catalog(std::string_view models) {
  return R"({"schema": 2,
  "defaultVideoModel": "wan-small", "defaultImageModel": "pic", "defaultChatModel": "talk",
  "models": [
    {"id": "talk", "family": "talk", "task": "chat", "artifacts": [{"file": "talk.bin"}]},)" +
         std::string(models) + "\n  ]}";
}

class ManagerHome : public ::testing::Test {
 public:
  std::shared_ptr<tarn_core::runtime::RuntimeManager> make_manager(std::string_view catalog, std::string_view engines,
                                                                   tarn_core::runtime::RuntimeOptions options = {},
                                                                   tarn_core::runtime::EventClock clock = {}) {
    inventory_ = scripted_inventory(cards_);
    auto parts = runtime_parts(home(), catalog, engines, inventory_);
    EXPECT_TRUE(parts.ok()) << parts.error().full();
    auto manager =
        tarn_core::runtime::RuntimeManager::create(std::move(parts).value(), std::move(options), std::move(clock));
    // Installing the engine locator starts a first read in the background; counts start after it.
    EXPECT_TRUE(eventually([&] { return !inventory_->background_busy(); }));
    return manager;
  }

  std::filesystem::path home() const { return home_.path(); }

  // The model `id` of `catalog` as a download leaves it in this home.
  void install_model(std::string_view catalog, const std::string& id, const LayFile& lay = weights_of) {
    auto parsed = tarn_core::runtime::Catalog::parse(catalog);
    const tarn_core::runtime::CatalogModel* m = parsed->find(id);
    ASSERT_NE(m, nullptr) << id;
    tarn_test::install_model(home() / "models", *m, lay);
  }

  TempDir home_;
  std::shared_ptr<Cards> cards_ = std::make_shared<Cards>();
  std::shared_ptr<gpu::GpuInventory> inventory_;
};

}  // namespace tarn_test
