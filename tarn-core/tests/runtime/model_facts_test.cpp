/*
 * Checks GgufFacts built straight from metadata maps. The tests cover the sentence
 * language_model_problem gives for each way a header falls short of a whole language model, the
 * number and name lookups, embedding detection, how gguf_value_text renders values, read_facts on
 * real and bad files, and the library text helpers. facts_of and whole build the fixtures, so each
 * case differs from a complete llama header by one key or one value.
 */
#include "tarn_core/runtime/model_facts.h"

#include <gtest/gtest.h>

#include "gguf_writer.h"
#include "tarn_core/runtime/model_registry.h"

namespace tarn_core::runtime {
namespace {

using gguf::GgufValue;
using Meta = std::map<std::string, GgufValue>;

// This copies how the architecture is taken: a missing general.architecture falls back to "llama",
// and any other value is rendered as text, so an integer 7 becomes "7". The default of 291 tensors
// is enough that the layer-count check passes for 32 layers.
GgufFacts facts_of(Meta meta, uint64_t tensors = 291) {
  GgufFacts f;
  auto it = meta.find("general.architecture");
  f.architecture = it == meta.end() ? "llama" : gguf_value_text(it->second);
  f.metadata = std::move(meta);
  f.tensor_count = tensors;
  return f;
}

// These are the three per-architecture keys the check requires, each prefixed by the architecture
// name, for example "qwen3-mtp.block_count".
Meta whole(const std::string& arch) {
  return {{"general.architecture", {arch}},
          {arch + ".block_count", {int64_t{32}}},
          {arch + ".context_length", {int64_t{4096}}},
          {arch + ".embedding_length", {int64_t{2048}}}};
}

TEST(LanguageModelCheck, GivesEverySentence) {
  struct Case {
    const char* what;
    Meta meta;
    uint64_t tensors;
    std::optional<std::string> problem;
  };
  // with and without take the map by value, so each case starts from an unchanged copy of llama.
  auto with = [](Meta m, const std::string& k, GgufValue v) {
    m[k] = std::move(v);
    return m;
  };
  auto without = [](Meta m, const std::string& k) {
    m.erase(k);
    return m;
  };
  const Meta llama = whole("llama");
  // general.type is compared ignoring case ("Model" passes, "MMPROJ" is a projector), an unknown
  // type is quoted in lower case, and a non-text type is ignored. The architecture is flagged as
  // mtp only as the whole name or after a hyphen, not as part of a word. Missing keys are joined
  // with "and". A count stored as text counts as missing, but a float count is accepted. Too few
  // tensors for the layer count is excused only when split.count is above one.
  const std::vector<Case> cases = {
      {"whole", llama, 291, std::nullopt},
      {"empty header", {}, 291, "its header names no model architecture"},
      {"no architecture", without(llama, "general.architecture"), 291, "its header names no model architecture"},
      {"integer architecture", {{"general.architecture", {int64_t{7}}}}, 291, "its header names no model architecture"},
      {"blank architecture", {{"general.architecture", {std::string(" \t")}}}, 291,
       "its header names no model architecture"},
      {"type Model", with(llama, "general.type", {std::string("Model")}), 291, std::nullopt},
      {"type MMPROJ", with(llama, "general.type", {std::string("MMPROJ")}), 291,
       "it is a vision projector, not a language model"},
      {"type adapter", with(llama, "general.type", {std::string("adapter")}), 291,
       "it is an adapter (LoRA), not a language model"},
      {"type imatrix", with(llama, "general.type", {std::string("imatrix")}), 291,
       "it is an importance matrix, not a language model"},
      {"type tokenizer", with(llama, "general.type", {std::string("Tokenizer")}), 291,
       "it is a 'tokenizer' file, not a language model"},
      {"type empty", with(llama, "general.type", {std::string("")}), 291, "it is a '' file, not a language model"},
      {"type not text", with(llama, "general.type", {int64_t{1}}), 291, std::nullopt},
      {"qwen3-mtp", whole("qwen3-mtp"), 291,
       "its architecture 'qwen3-mtp' is multi-token-prediction heads, not a language model"},
      {"mtp", whole("mtp"), 291, "its architecture 'mtp' is multi-token-prediction heads, not a language model"},
      {"mtpx", whole("mtpx"), 291, std::nullopt},
      {"smtp", whole("smtp"), 291, std::nullopt},
      {"clip", whole("clip"), 291, "its architecture 'clip' is a vision encoder or projector, not a language model"},
      {"Qwen2-Vision", whole("Qwen2-Vision"), 291,
       "its architecture 'Qwen2-Vision' is a vision encoder or projector, not a language model"},
      {"t5encoder", whole("t5encoder"), 291,
       "its architecture 't5encoder' is an encoder or projector, not a language model"},
      {"two missing", without(without(llama, "llama.context_length"), "llama.embedding_length"), 291,
       "its header lacks llama.context_length and llama.embedding_length, which every language model has"},
      {"three missing", {{"general.architecture", {std::string("llama")}}}, 291,
       "its header lacks llama.block_count, llama.context_length and llama.embedding_length, which every "
       "language model has"},
      {"context as text", with(llama, "llama.context_length", {std::string("4096")}), 291,
       "its header lacks llama.context_length, which every language model has"},
      {"float counts", with(llama, "llama.embedding_length", {2048.5}), 291, std::nullopt},
      {"too few tensors", llama, 30,
       "it holds 30 tensors for 32 layers, a part of a model (such as its multi-token-prediction heads), not a "
       "whole one"},
      {"split shard", with(llama, "split.count", {int64_t{2}}), 30, std::nullopt},
      {"split of one", with(llama, "split.count", {int64_t{1}}), 30,
       "it holds 30 tensors for 32 layers, a part of a model (such as its multi-token-prediction heads), not a "
       "whole one"},
  };
  // std::nullopt means the header passes; the case name is printed when a sentence differs.
  for (const auto& c : cases) {
    EXPECT_EQ(facts_of(c.meta, c.tensors).language_model_problem(), c.problem) << c.what;
  }
}

TEST(GgufFactsLookups, NumbersNamesAndEmbedding) {
  Meta m = whole("llama");
  // The next lines store each arch_number input type in turn: a fractional float, a value above 32
  // bits, a negative integer, a negative float and a bool.
  m["llama.block_count"] = {4096.7};
  m["llama.context_length"] = {int64_t{(int64_t{1} << 32) + 5}};
  m["llama.embedding_length"] = {int64_t{-1}};
  m["llama.head_count"] = {-3.0};
  m["llama.rope"] = {true};
  auto f = facts_of(m);
  // Floats are truncated, so 4096.7 gives 4096. (1 << 32) + 5 gives 5 and -1 gives 4294967295, so
  // integers keep only their low 32 bits. A negative float gives 0, and a bool or a missing key
  // gives nullopt.
  EXPECT_EQ(f.arch_number("block_count"), 4096u);
  EXPECT_EQ(f.arch_number("context_length"), 5u);
  EXPECT_EQ(f.arch_number("embedding_length"), 4294967295u);
  EXPECT_EQ(f.arch_number("head_count"), 0u);
  EXPECT_EQ(f.arch_number("rope"), std::nullopt);
  EXPECT_EQ(f.arch_number("missing"), std::nullopt);
  // With no general.name the display name falls back to the architecture, but an empty
  // general.name is returned as it stands.
  EXPECT_EQ(f.display_name(), "llama");
  m["general.name"] = {std::string("")};
  EXPECT_EQ(facts_of(m).display_name(), "");

  // Matching on the architecture name is case-sensitive ("BERT" fails). Any architecture with a
  // pooling_type key still counts as an embedding model.
  EXPECT_TRUE(facts_of(whole("bert")).is_embedding());
  EXPECT_TRUE(facts_of(whole("nomic-bert")).is_embedding());
  EXPECT_FALSE(facts_of(whole("BERT")).is_embedding());
  Meta pooled = whole("BERT");
  pooled["BERT.pooling_type"] = {std::string("mean")};
  EXPECT_TRUE(facts_of(pooled).is_embedding());
  EXPECT_FALSE(facts_of(whole("llama")).is_embedding());
}

TEST(GgufFactsLookups, ArchitectureText) {
  EXPECT_EQ(gguf_value_text({int64_t{7}}), "7");
  EXPECT_EQ(gguf_value_text({int64_t{-7}}), "-7");
  // Whole-valued doubles print without a decimal point, and 1e21 is written out in full rather
  // than in exponent form.
  EXPECT_EQ(gguf_value_text({2.0}), "2");
  EXPECT_EQ(gguf_value_text({0.1}), "0.1");
  EXPECT_EQ(gguf_value_text({1e21}), "1000000000000000000000");
  EXPECT_EQ(gguf_value_text({false}), "false");
}

TEST(ReadFacts, ReadsTheHeaderAndReportsFailures) {
  tarn_test::TempDir dir;
  auto kvs = tarn_test::language_model_kvs("qwen2", "Qwen Tiny");
  // The header declares 7 tensors; file_size must come from the file on disk.
  tarn_test::write_gguf(dir / "m.gguf", kvs, 7);
  auto f = read_facts(dir / "m.gguf");
  ASSERT_TRUE(f.ok()) << f.error().full();
  EXPECT_EQ(f->architecture, "qwen2");
  EXPECT_EQ(f->tensor_count, 7u);
  EXPECT_EQ(f->file_size, std::filesystem::file_size(dir / "m.gguf"));
  EXPECT_EQ(f->display_name(), "Qwen Tiny");

  tarn_test::write_gguf(dir / "noarch.gguf", {{"general.name", std::string("x")}});
  // A header without general.architecture still reads, with "llama" assumed.
  EXPECT_EQ(read_facts(dir / "noarch.gguf")->architecture, "llama");

  tarn_test::write_file(dir / "text.gguf", "hello there, not a model");
  auto bad = read_facts(dir / "text.gguf");
  ASSERT_FALSE(bad.ok());
  // Content that is not GGUF fails with a message naming the path.
  EXPECT_EQ(bad.error().message(), "Not a GGUF file: " + (dir / "text.gguf").string());

  auto missing = read_facts(dir / "gone.gguf");
  ASSERT_FALSE(missing.ok());
  // full() joins the message and the system error text with ": ".
  EXPECT_EQ(missing.error().full(), "Could not read " + (dir / "gone.gguf").string() + ": No such file or directory");
}

TEST(LibraryTexts, TaskLabelsDescriptionsAndNotes) {
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"embed", "embedding"},           {"image", "image-generation"}, {"video", "video-generation"},
      {"upscale", "image-upscaling"},   {"speech", "speech-to-text"},  {"unsupported", "unsupported"},
      {"chat", "text-generation"},      {"Image", "text-generation"},  {"", "text-generation"}};
  // Only exact lower-case task names map to labels; "Image" and "" fall back to text-generation.
  for (const auto& [task, label] : labels) EXPECT_EQ(task_label(task), label) << task;

  CatalogModel m;
  m.description = "Makes clips.";
  m.license = "Apache-2.0";
  EXPECT_EQ(catalog_description(m), "Makes clips. Licence: Apache-2.0.");
  m.license = "  ";
  // A blank licence adds nothing, and an empty description still keeps the space before "Licence".
  EXPECT_EQ(catalog_description(m), "Makes clips.");
  m.description = "";
  m.license = "mit";
  EXPECT_EQ(catalog_description(m), " Licence: mit.");

  InstalledModel e;
  e.path = "/m/odd.gguf";
  e.task = "image";
  // Without facts the note names only the file and its task.
  EXPECT_EQ(import_note(e), "Added from odd.gguf (image model).");
  Meta meta = whole("qwen2");
  meta["qwen2.block_count"] = {int64_t{28}};
  meta.erase("qwen2.context_length");
  e.facts = std::make_shared<const GgufFacts>(facts_of(meta));
  // With facts it gives architecture, layers and context, and a missing context_length is shown as
  // 8192.
  EXPECT_EQ(import_note(e), "Added from odd.gguf (qwen2, 28 layers, context 8192).");
  e.problem = "it is a vision projector, not a language model";
  // A recorded problem leads the note and replaces the details.
  EXPECT_EQ(import_note(e),
            "Tarn can't run it: it is a vision projector, not a language model. Added from odd.gguf.");
}

}  // namespace
}  // namespace tarn_core::runtime
