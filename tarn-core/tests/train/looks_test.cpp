/*
 * Exercises the look record: its exact JSON text and the parse round trip, loading from a folder,
 * turning display names into slugs, picking a free slug, and saving weights with a record. A
 * record loads only when a regular weights file sits beside it and its slug is usable. Each test
 * builds its own temporary folder, so no case sees another's files. The save tests cover success,
 * where an occupied slug pushes the look to a numbered one, and failures, which must return a
 * message naming the folder and leave no record behind.
 */
#include "tarn_core/train/looks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace tarn_core::train::looks {
namespace {

namespace fs = std::filesystem;

TEST(LookRecord, WrittenInKeyOrderAndReadBack) {
  // Positional fields fill the keys in the order the expected text lists them, and run starts
  // empty so the null form is checked first.
  Look look{"beach", "Beach", "wan2.1-t2v-1.3b", 1.0, std::nullopt, "2026-10-28T09:14:03Z"};
  const std::string text = to_record_text(look);
  // Exact text pins the key order, the two-space indent, the missing trailing newline, and that a
  // strength of 1 keeps its decimal point.
  EXPECT_EQ(text,
            "{\n  \"slug\": \"beach\",\n  \"name\": \"Beach\",\n  \"base\": \"wan2.1-t2v-1.3b\",\n"
            "  \"strength\": 1.0,\n  \"run\": null,\n  \"createdAt\": \"2026-10-28T09:14:03Z\"\n}");
  EXPECT_EQ(parse_look(text), look);
  // Setting run checks that a string run survives the round trip as well as a null one.
  look.run = "20261028-091403-0a1f";
  EXPECT_EQ(parse_look(to_record_text(look)), look);
}

TEST(LookRecord, LoadNeedsAUsableSlugAndARegularWeightsFile) {
  tarn_test::TempDir dir;
  // Writes a record file named by the stem but holding the given slug, so the two can disagree.
  auto record = [&](const std::string& stem, const std::string& slug) {
    tarn_test::write_file(dir / (stem + ".json"),
                          to_record_text(Look{slug, "N", "b", 0.5, std::nullopt, "2026-01-01T00:00:00Z"}));
    return dir / (stem + ".json");
  };
  struct Case {
    const char* why;
    std::string stem, slug;
    bool weights;
    bool listed;
  };
  // A look is expected only when weights exist and the slug is not empty, not a dot name, and has
  // no slash or backslash; case b shows the slug need not match the file stem.
  const Case cases[] = {
      {"record and weights", "a", "a", true, true},
      {"slug differs from the stem", "b", "other", true, true},
      {"no weights", "c", "c", false, false},
      {"empty slug", "d", "", true, false},
      {"dot slug", "e", ".", true, false},
      {"dot-dot slug", "f", "..", true, false},
      {"slash in the slug", "g", "x/y", true, false},
      {"backslash in the slug", "h", "x\\y", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path p = record(c.stem, c.slug);
    // Weights are named after the stem, beside the record file.
    if (c.weights) tarn_test::write_file(dir / (c.stem + ".safetensors"), "w");
    auto look = Look::load(p);
    EXPECT_EQ(look.has_value(), c.listed);
    if (look) {
      EXPECT_EQ(look->slug, c.slug);
    }
  }
  // A folder named like the weights file must not count as weights.
  const fs::path folder_weights = record("i", "i");
  fs::create_directory(dir / "i.safetensors");
  EXPECT_FALSE(Look::load(folder_weights).has_value());
}

TEST(LookSlug, NamesToSlugs) {
  struct Case {
    std::string name, slug;
  };
  // The cases show runs of other characters folding to one hyphen, lowercase letters, trimmed edge
  // hyphens, non-ASCII counting as separators, an empty result becoming look, and a 40-character
  // cut; the sixth case shows the cut comes after folding and can leave a trailing hyphen.
  const Case cases[] = {
      {"Golden Hour, Lisbon 2024!", "golden-hour-lisbon-2024"},
      {"--\xC3\x9C" "ber  Look--", "ber-look"},
      {"\xE6\x97\xA5\xE6\x9C\xAC \xE2\x80\x94 \xD0\xBC\xD0\xB8\xD1\x80", "look"},
      {"", "look"},
      {std::string(50, 'a'), std::string(40, 'a')},
      {std::string(39, 'a') + " bcd", std::string(39, 'a') + "-"},
      // One character of several bytes is one hyphen, not several, and folds with its neighbours.
      {"a\xE2\x80\x94" "b", "a-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slug(c.name), c.slug);
  }
}

TEST(LookSlug, FreeCandidateCountsEitherFileOfAName) {
  struct Case {
    const char* why;
    std::vector<std::string> taken;
    std::string expected;
  };
  // A slug is taken when either its .json or .safetensors name exists, even as a folder; suffixes
  // start at -2 and count up, and a longer name sharing the prefix does not block it.
  const Case cases[] = {
      {"nothing taken", {}, "beach"},
      {"weights alone", {"beach.safetensors"}, "beach-2"},
      {"record alone", {"beach.json"}, "beach-2"},
      {"a folder of the name", {"beach.json/"}, "beach-2"},
      {"two taken", {"beach.json", "beach-2.safetensors"}, "beach-3"},
      {"another name", {"beach-house.json"}, "beach"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    tarn_test::TempDir dir;
    for (const auto& t : c.taken) {
      // A trailing slash in a case marks a folder rather than a file.
      if (t.back() == '/') {
        fs::create_directories(dir / t.substr(0, t.size() - 1));
      } else {
        tarn_test::write_file(dir / t, "x");
      }
    }
    EXPECT_EQ(free_candidate(dir.path(), "beach"), c.expected);
  }
}

TEST(LookSave, KeepsTheWeightsAndTheRecordUnderAFreeSlug) {
  tarn_test::TempDir dir;
  tarn_test::write_file(dir / "out" / "look.safetensors", "weights");
  const fs::path folder = dir / "add-ons" / "looks";
  // An older weights file holds the slug beach, so the look named Beach must move to beach-2.
  tarn_test::write_file(folder / "beach.safetensors", "older");
  // The empty slug lets save_look derive one from the name.
  auto saved = save_look(folder, dir / "out" / "look.safetensors",
                         Look{"", "Beach", "wan2.1-t2v-1.3b", 0.8, "r1", "2026-01-01T00:00:00Z"});
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  EXPECT_EQ(saved->slug, "beach-2");
  EXPECT_EQ(tarn_test::read_file(folder / "beach-2.safetensors"), "weights");
  // The record on disk loads back equal to the returned look, so both carry the chosen slug.
  EXPECT_EQ(Look::load(folder / "beach-2.json"), *saved);
}

TEST(LookSave, FailuresKeepWhatWasWritten) {
  tarn_test::TempDir dir;
  tarn_test::write_file(dir / "look.safetensors", "weights");
  // A plain file where a folder is needed makes folder creation fail beneath it.
  tarn_test::write_file(dir / "blocker", "a file where the folder should be");
  const Look look{"", "Beach", "b", 1.0, std::nullopt, "t"};

  auto no_folder = save_look(dir / "blocker" / "looks", dir / "look.safetensors", look);
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().message(), "Could not create " + (dir / "blocker" / "looks").string());

  // The folder can be created here but the source is missing, so the error names the looks folder
  // and no record may be left for weights that were never kept.
  auto no_source = save_look(dir / "looks", dir / "missing.safetensors", look);
  ASSERT_FALSE(no_source.ok());
  EXPECT_EQ(no_source.error().message(), "Could not keep the look in " + (dir / "looks").string());
  EXPECT_FALSE(fs::exists(dir / "looks" / "beach.json"));

}

}  // namespace
}  // namespace tarn_core::train::looks
