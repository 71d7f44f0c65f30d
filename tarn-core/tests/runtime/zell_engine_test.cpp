#include "runtime/zell_engine.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tarn_core::runtime::zell_engine {
namespace {

namespace fs = std::filesystem;

TEST(ZellEngine, BridgeScriptSitsBesideThePythonFolderUnresolved) {
  struct Case {
    const char* python;
    const char* script;
  } cases[] = {
      {"/opt/zell/python/python.exe", "/opt/zell/python/../engine/tarn_bridge.py"},
      {"python/python.exe", "python/../engine/tarn_bridge.py"},
      {"python.exe", "./../engine/tarn_bridge.py"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.python);
    EXPECT_EQ(bridge_script(c.python), fs::path(c.script));
  }
}

TEST(ZellEngine, CheckRuntimeNamesTheFirstMissingPiece) {
  constexpr const char* kRuntimeMissing = "Zell's runtime is missing. Download Zell to install it.";
  constexpr const char* kCheckpointMissing = "Zell's image checkpoint is missing. Download Zell again.";
  struct Case {
    const char* name;
    bool python;
    bool python_is_folder;
    bool bridge;
    bool checkpoint;
    std::optional<std::string> expected;
  } cases[] = {
      {"nothing", false, false, false, false, kRuntimeMissing},
      {"python is a folder", false, true, true, true, kRuntimeMissing},
      {"no bridge script", true, false, false, true, kRuntimeMissing},
      {"no image checkpoint", true, false, true, false, kCheckpointMissing},
      {"everything", true, false, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::TempDir dir;
    const fs::path python = dir / "zell/python/python.exe";
    if (c.python) tarn_test::write_file(python, "#!/bin/sh\n");
    if (c.python_is_folder) fs::create_directories(python);
    if (c.bridge) tarn_test::write_file(dir / "zell/engine/tarn_bridge.py", "");
    const fs::path model = dir / "models/zell/zell-nature-motion-v1.npz";
    tarn_test::write_file(model, "motion");
    if (c.checkpoint) tarn_test::write_file(dir / "models/zell/zell-nature-image-v2.npz", "image");
    EXPECT_EQ(check_runtime(ZellEngine(python, dir / "logs"), model), c.expected);
  }
}

}  // namespace
}  // namespace tarn_core::runtime::zell_engine
