/*
 * Checks Catalog::parse on the built-in catalog text and on hand-written JSON, along with the
 * lenient helpers value_as_whole_number, parse_unsigned and CatalogModel::n_ctx. The built-in test
 * pins model order and defaults, and it checks that a file shared by several models has the same
 * URL, digest and size in each place. The reader tests show that parse fails only on text that is
 * not JSON. Wrong shapes and wrong types turn into default values, text or zero instead of errors.
 */
#include "tarn_core/runtime/catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarn_core/runtime/builtin_texts.h"

using namespace tarn_core::runtime;

namespace {

TEST(BuiltinCatalog, SevenModelsTwentyArtifactsSharedFilesAgree) {
  auto cat = Catalog::parse(builtin_catalog_text());
  ASSERT_TRUE(cat.ok()) << cat.error().full();
  std::vector<std::string> ids;
  for (const auto& m : cat->models) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"qwen3-1.7b-q4km", "z-image-turbo", "zell-nature-v2", "wan2.1-t2v-1.3b",
                                           "wan2.2-ti2v-5b", "wan2.1-t2v-14b", "wan2.2-t2v-a14b"}));
  EXPECT_EQ(cat->defaultVideoModel, "wan2.1-t2v-1.3b");
  EXPECT_EQ(cat->defaultChatModel, "qwen3-1.7b-q4km");
  EXPECT_EQ(cat->defaultImageModel, "z-image-turbo");

  size_t artifacts = 0;
  // Maps each file name to the first artifact that used it, so any later artifact with the same
  // name can be compared against it.
  std::map<std::string, const Artifact*> by_file;
  for (const auto& m : cat->models) {
    for (const auto& a : m.artifacts) {
      ++artifacts;
      // Exactly one artifact in the whole catalog is optional, and it is this add-on file.
      EXPECT_EQ(a.optional, a.file == "tarn-realism-wan2.1-t2v-1.3b-v1.safetensors") << a.file;
      EXPECT_GT(a.bytes, 0u) << a.file;
      // Artifacts hosted on Hugging Face must carry a 64-character digest; every other URL must
      // start with the project's own download prefix, since rfind(prefix, 0) == 0 is a starts-with
      // test.
      if (a.url.find("huggingface.co") != std::string::npos) {
        ASSERT_TRUE(a.sha256) << a.file;
        EXPECT_EQ(a.sha256->size(), 64u);
      } else {
        EXPECT_EQ(a.url.rfind("https://downloads.tarn.invalid/tarn/", 0), 0u) << a.url;
      }
      auto [it, fresh] = by_file.emplace(a.file, &a);
      if (!fresh) {
        EXPECT_EQ(it->second->url, a.url) << a.file;
        EXPECT_EQ(it->second->sha256, a.sha256) << a.file;
        EXPECT_EQ(it->second->bytes, a.bytes) << a.file;
      }
    }
  }
  // There are 20 artifacts but only 15 distinct names, so five entries reuse a file listed under
  // another model.
  EXPECT_EQ(artifacts, 20u);
  EXPECT_EQ(by_file.size(), 15u);

  const auto* zell = cat->find("zell-nature-v2");
  ASSERT_NE(zell, nullptr);
  EXPECT_EQ(zell->defaults.at("frames"), "8");
  EXPECT_EQ(zell->defaults.at("cfg"), "1");
  EXPECT_EQ(zell->backends, (std::map<std::string, std::string>{{"cuda", "zell"}}));
  EXPECT_DOUBLE_EQ(zell->paramsB, 0.0014992);
  EXPECT_EQ(zell->license, "Tarn");
  EXPECT_EQ(cat->find("qwen3-1.7b-q4km")->n_ctx(), 8192u);
  const auto* wan = cat->find("wan2.1-t2v-1.3b");
  // The other Wan models are compared with this one below instead of restating the long prompt.
  EXPECT_EQ(wan->defaults.at("negative"),
            "色调艳丽，过曝，静态，细节模糊不清，字幕，风格，作品，画作，画面，静止，整体发灰，最差质量，低质量，"
            "JPEG压缩残留，丑陋的，残缺的，多余的手指，画得不好的手部，画得不好的脸部，畸形的，毁容的，形态畸形的肢体，"
            "手指融合，静止不动的画面，杂乱的背景，三条腿，背景人很多，倒着走");
  for (const char* id : {"wan2.2-ti2v-5b", "wan2.1-t2v-14b", "wan2.2-t2v-a14b"}) {
    EXPECT_EQ(cat->find(id)->defaults.at("negative"), wan->defaults.at("negative")) << id;
  }
  // A missing default key has count 0, while weightType for z-image-turbo is present with an empty
  // value.
  EXPECT_EQ(cat->find("wan2.1-t2v-14b")->defaults.count("addOn"), 0u);
  EXPECT_EQ(cat->find("wan2.1-t2v-14b")->defaults.at("vramGb"), "13");
  EXPECT_EQ(cat->find("z-image-turbo")->defaults.at("weightType"), "");
}

// One model whose values are off-type in every way the reader tolerates: numbers written as text,
// negative, exponent and fractional sizes, padding, junk, booleans, null and nested objects.
constexpr const char* kModelA = R"(
    {"id": "a", "artifacts": [
      {"file": "text", "bytes": "12", "optional": "true"},
      {"file": "negative", "bytes": -5, "optional": true},
      {"file": "exponent", "bytes": 1e3, "sha256": null},
      {"file": "fraction", "bytes": 7.9, "format": "npz"},
      {"file": "spaces", "bytes": " +42 "},
      {"file": "junk", "bytes": "12a"},
      {"file": "bool", "bytes": true}
    ], "defaults": {"n": 8, "f": 1.5, "b": false, "o": {}, "z": null, "nCtx": " 4096 "},
       "capabilities": ["x", null, 3], "paramsB": " 2.5 ", "minVramGb": "-3"})";

TEST(CatalogReader, LenientValues) {
  // The repeated id "a" keeps its first position, but the later entry's content replaces the
  // earlier one, so its artifacts list is empty.
  auto cat = Catalog::parse(std::string(R"({"models": [)") + kModelA + R"(,
    {"id": "b", "task": 5, "paramsB": "lots"},
    {"id": "a", "displayName": "Second A"}]})");
  ASSERT_TRUE(cat.ok()) << cat.error().full();
  ASSERT_EQ(cat->models.size(), 2u);
  // The repeated id keeps the first place with the later content.
  EXPECT_EQ(cat->models[0].id, "a");
  EXPECT_EQ(cat->models[0].displayName, "Second A");
  EXPECT_TRUE(cat->models[0].artifacts.empty());
  EXPECT_EQ(cat->models[1].id, "b");
  // displayName falls back to the id, a numeric task becomes its text "5", and unreadable paramsB
  // becomes 0.0.
  EXPECT_EQ(cat->models[1].displayName, "b");
  EXPECT_EQ(cat->models[1].task, "5");
  EXPECT_EQ(cat->models[1].paramsB, 0.0);

  auto first = Catalog::parse(std::string(R"({"models": [)") + kModelA + "]}");
  ASSERT_TRUE(first.ok());
  const auto& m = first->models[0];
  struct Case {
    const char* file;
    uint64_t bytes;
    bool optional;
  } cases[] = {{"text", 12, false},     {"negative", 0, true}, {"exponent", 1000, false}, {"fraction", 7, false},
               {"spaces", 42, false},   {"junk", 0, false},    {"bool", 1, false}};
  ASSERT_EQ(m.artifacts.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(m.artifacts[i].file, cases[i].file);
    EXPECT_EQ(m.artifacts[i].bytes, cases[i].bytes) << cases[i].file;
    EXPECT_EQ(m.artifacts[i].optional, cases[i].optional) << cases[i].file;
    // format defaults to "gguf" unless the artifact names one.
    EXPECT_EQ(m.artifacts[i].format, i == 3 ? "npz" : "gguf");
  }
  EXPECT_FALSE(m.artifacts[2].sha256.has_value());
  // Numbers and booleans are stored as their JSON text, objects and null as empty strings, and
  // string values keep their spaces; n_ctx trims them only when it reads them.
  EXPECT_EQ(m.defaults, (std::map<std::string, std::string>{
                            {"n", "8"}, {"f", "1.5"}, {"b", "false"}, {"o", ""}, {"z", ""}, {"nCtx", " 4096 "}}));
  EXPECT_EQ(m.capabilities, (std::vector<std::string>{"x", "", "3"}));
  EXPECT_DOUBLE_EQ(m.paramsB, 2.5);
  EXPECT_EQ(m.minVramGb, -3);
  EXPECT_EQ(m.n_ctx(), 4096u);
  // With no task given, the model counts as a chat model.
  EXPECT_EQ(m.task, "chat");
}

TEST(CatalogReader, ContextSizes) {
  struct Case {
    const char* value;
    uint32_t want;
  } cases[] = {{"4096", 4096},  {" 4096 ", 4096}, {"+512", 512},        {"-1", 8192},
               {"1.5", 8192},   {"4294967295", 4294967295u}, {"4294967296", 8192}, {"", 8192}};
  for (const auto& c : cases) {
    CatalogModel m;
    m.defaults["nCtx"] = c.value;
    EXPECT_EQ(m.n_ctx(), c.want) << c.value;
  }
  EXPECT_EQ(CatalogModel().n_ctx(), 8192u);
}

TEST(CatalogReader, ParamsFromNumbersAndText) {
  struct Case {
    const char* value;
    double want;
  } cases[] = {{"1.7", 1.7},     {"\" 2.5 \"", 2.5}, {"\"+1.5\"", 1.5}, {"\"-0.5\"", -0.5}, {"\"1e3\"", 1000.0},
               {"\"+-1\"", 0.0}, {"\"lots\"", 0.0}, {"\"inf\"", 0.0},  {"\"\"", 0.0},     {"true", 0.0}};
  for (const auto& c : cases) {
    auto cat = Catalog::parse(std::string(R"({"models": [{"id": "m", "paramsB": )") + c.value + "}]}");
    ASSERT_TRUE(cat.ok()) << c.value;
    EXPECT_DOUBLE_EQ(cat->models[0].paramsB, c.want) << c.value;
  }
}

TEST(CatalogReader, OnlyNonJsonFails) {
  EXPECT_FALSE(Catalog::parse("{not json").ok());
  // An empty object, a non-array "models", a top-level array and null all parse into an empty
  // catalog.
  for (const char* text : {"{}", R"({"models": []})", R"({"models": 3})", "[1, 2]", "null"}) {
    auto cat = Catalog::parse(text);
    ASSERT_TRUE(cat.ok()) << text;
    EXPECT_TRUE(cat->models.empty()) << text;
  }
}

TEST(CatalogReader, WholeNumberConversion) {
  using nlohmann::ordered_json;
  struct Case {
    ordered_json value;
    std::optional<int64_t> want;
  } cases[] = {{12, 12},
               {"12", 12},
               {" -7 ", -7},
               {1e30, INT64_MAX},
               {-1e30, INT64_MIN},
               {-2.7, -2},
               {false, 0},
               {"9223372036854775808", std::nullopt},
               {"-9223372036854775808", INT64_MIN},
               {ordered_json::array(), std::nullopt},
               {nullptr, std::nullopt},
               {18446744073709551615ull, INT64_MAX},
               {"+12", 12},
               {"\t\v12\f\r\n", 12},
               {"\xC2\xA0" "12", std::nullopt},
               {"+-1", std::nullopt},
               {"-+1", std::nullopt},
               {"-", std::nullopt},
               {"", std::nullopt},
               {"1 2", std::nullopt},
               {"12.0", std::nullopt},
               {"0x10", std::nullopt},
               {"00000000000000000000000000000042", 42},
               {"9223372036854775807", INT64_MAX},
               {"-9223372036854775809", std::nullopt},
               {"99999999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(value_as_whole_number(&c.value), c.want) << c.value.dump();
  EXPECT_EQ(value_as_whole_number(nullptr), std::nullopt);
}

TEST(CatalogReader, UnsignedDecimals) {
  struct Case {
    const char* text;
    uint64_t max;
    std::optional<uint64_t> want;
  } cases[] = {{"42", 100, 42},
               {" \t42\r\n", 100, 42},
               {"+42", 100, 42},
               {"0042", 100, 42},
               {"100", 100, 100},
               {"101", 100, std::nullopt},
               {"18446744073709551615", UINT64_MAX, UINT64_MAX},
               {"18446744073709551616", UINT64_MAX, std::nullopt},
               {"4294967296", UINT32_MAX, std::nullopt},
               {"", 100, std::nullopt},
               {"+", 100, std::nullopt},
               {"++1", 100, std::nullopt},
               {"+-1", 100, std::nullopt},
               {"-0", 100, std::nullopt},
               {"4 2", 100, std::nullopt},
               {"42x", 100, std::nullopt},
               {"\xC2\xA0" "42", 100, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text, c.max), c.want) << c.text << " up to " << c.max;
}

}  // namespace
