/*
 * Checks the pieces that prepare a look's training run: the dataset TOML written for
 * musubi-tuner's trainer, the trainer's argument list, the counting of clips, photos and captions
 * in a data folder, the sample prompt taken from captions, file-kind tests and the folder copy.
 * The TOML is checked twice, as exact text and as Python's tomllib reads it back, so the quoting
 * of odd paths is proved by a real reader. Each case runs in a fresh TempDir.
 */
#include "tarn_core/train/looks_dataset.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace tarn_core::train::looks {
namespace {

namespace fs = std::filesystem;

// Every TOML starts with this header whatever the counts.
const std::string kHeader =
    "# Written by Tarn for a look.\n[general]\ncaption_extension = \".txt\"\nbatch_size = 1\n"
    "enable_bucket = true\nbucket_no_upscale = false\n";
// Pieces train at 480x272 with 33 frames taken from the head of each clip.
const std::string kVideoBlock =
    "\n[[datasets]]\nresolution = [480, 272]\nvideo_directory = '/r/data/videos'\n"
    "cache_directory = '/r/cache/videos'\ntarget_frames = [33]\nframe_extraction = \"head\"\n";
// Photos train at the larger 832x480.
const std::string kImageBlock =
    "\n[[datasets]]\nresolution = [832, 480]\nimage_directory = '/r/data/images'\n"
    "cache_directory = '/r/cache/images'\n";

// A block appears only when its count is nonzero, and the video block always comes before the
// image block.
TEST(DatasetToml, HeaderAlwaysThenOneBlockPerKindPresent) {
  struct Case {
    const char* why;
    uint64_t pieces, photos;
    std::string expected;
  };
  const Case cases[] = {
      {"pieces only", 12, 0, kHeader + kVideoBlock},
      {"photos only", 0, 3, kHeader + kImageBlock},
      {"both, pieces first", 1, 1, kHeader + kVideoBlock + kImageBlock},
      {"neither", 0, 0, kHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(write_dataset_toml("/r/data", "/r/cache", c.pieces, c.photos), c.expected);
  }
}

// What Python's own TOML reader makes of the directories written for a data folder.
nlohmann::json read_back(const tarn_test::TempDir& dir, const std::string& toml) {
  // The same three file names are rewritten for each case, so one TempDir serves the whole loop.
  tarn_test::write_file(dir / "dataset.toml", toml);
  tarn_test::write_file(dir / "read.py",
                        "import json, sys, tomllib\n"
                        "doc = tomllib.load(open(sys.argv[1], 'rb'))\n"
                        "json.dump([d for d in doc['datasets']], open(sys.argv[2], 'w'))\n");
  const std::string cmd = "/usr/bin/python3 " + (dir / "read.py").string() + " " + (dir / "dataset.toml").string() +
                          " " + (dir / "out.json").string() + " 2>" + (dir / "err.txt").string();
  // A null result makes the caller's is_array assertion fail after this failure has shown
  // tomllib's error and the text it refused.
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "tomllib refused it: " << tarn_test::read_file(dir / "err.txt") << "\n" << toml;
    return nullptr;
  }
  return nlohmann::json::parse(tarn_test::read_file(dir / "out.json"));
}

// The plain single-quoted form is used only when the path holds no apostrophe, line break or
// control other than tab; otherwise another form is written, and in every case tomllib must return
// the exact path.
TEST(DatasetToml, PathsASingleQuoteCannotHoldReadBackExactly) {
  struct Case {
    const char* why;
    std::string root;
    bool literal;  // written as the plain single-quoted form
  };
  const Case cases[] = {
      {"a plain path", "/home/ann/train/runs/r1", true},
      {"backslashes and double quotes stay literal", R"(C:\Users\ann\"x"\runs)", true},
      {"an apostrophe in a user's folder", "/home/ann/O'Brien's looks/runs/r1", false},
      {"an apostrophe with a backslash and a double quote", R"(/x/it's\a "test")", false},
      {"a line break", "/x/two\nlines", false},
      {"a tab stays literal", "/x/a\tb", true},
      {"other controls", std::string("/x/bell\x07") + "del\x7F", false},
  };
  tarn_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path data = fs::path(c.root) / "data", cache = fs::path(c.root) / "cache";
    const std::string toml = write_dataset_toml(data, cache, 1, 1);
    // Checks the form of the written text, not just its meaning.
    EXPECT_EQ(toml.find("video_directory = '" + (data / "videos").string() + "'\n") != std::string::npos, c.literal);
    const nlohmann::json got = read_back(dir, toml);
    ASSERT_TRUE(got.is_array());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["video_directory"], (data / "videos").string());
    EXPECT_EQ(got[0]["cache_directory"], (cache / "videos").string());
    EXPECT_EQ(got[1]["image_directory"], (data / "images").string());
    EXPECT_EQ(got[1]["cache_directory"], (cache / "images").string());
    EXPECT_EQ(got[0]["resolution"], nlohmann::json::array({480, 272}));
    EXPECT_EQ(got[1]["resolution"], nlohmann::json::array({832, 480}));
  }
}

// 28 fixed words, then the pairs for --dit, --dataset_config, --output_dir and --max_train_epochs,
// giving 36 entries.
TEST(TrainerArgs, FixedWordsThenTheRunsFourPairs) {
  const std::vector<std::string> expected = {
      "wan_train_network.py", "--task", "t2v-1.3B", "--sdpa", "--mixed_precision", "bf16", "--fp8_base",
      "--optimizer_type", "adamw8bit", "--learning_rate", "2e-4", "--gradient_checkpointing",
      "--max_data_loader_n_workers", "1", "--network_module", "networks.lora_wan", "--network_dim", "32",
      "--timestep_sampling", "shift", "--discrete_flow_shift", "3.0", "--seed", "42", "--output_name", "look",
      "--save_precision", "fp16", "--dit", "/t/bases/w-1-bf16.safetensors", "--dataset_config", "/t/r/dataset.toml",
      "--output_dir", "/t/r/output", "--max_train_epochs", "7"};
  EXPECT_EQ(trainer_args("/t/bases/w-1-bf16.safetensors", "/t/r/dataset.toml", "/t/r/output", 7), expected);
  // The entry count does not depend on the epoch value, and 40 is written in plain decimal.
  const auto forty = trainer_args("d", "c", "o", 40);
  ASSERT_EQ(forty.size(), 36u);
  EXPECT_EQ(forty[34], "--max_train_epochs");
  EXPECT_EQ(forty[35], "40");
}

// MediaCount gives pieces then photos. Only lower-case .mp4 under videos and .jpg under images
// count, matched by exact ending with a non-empty stem; an entry is uncaptioned when no regular
// file with the same stem and .txt sits beside it, so a folder named x.txt is no caption.
TEST(DataCounts, ExactEndingsAndCaptionsBesideEachPieceAndPhoto) {
  struct Case {
    const char* why;
    std::vector<std::string> files;    // under the data folder
    std::vector<std::string> folders;  // under the data folder
    MediaCount media;
    uint64_t uncaptioned;
  };
  const Case cases[] = {
      {"an empty data folder", {}, {}, {0, 0}, 0},
      {"two pieces, one captioned", {"videos/beach_0.mp4", "videos/beach_0.txt", "videos/beach_2.mp4"}, {}, {2, 0}, 1},
      {"an empty caption is still a caption", {"videos/a.mp4", "videos/a.txt"}, {}, {1, 0}, 0},
      {"capital endings are neither counted nor uncaptioned", {"videos/beach_0.MP4", "images/p.JPG"}, {}, {0, 0}, 0},
      {"a name that is all ending has none", {"videos/.mp4", "images/.jpg"}, {}, {0, 0}, 0},
      {"photos are .jpg only", {"images/a.jpg", "images/b.png", "images/c.jpeg", "images/a.txt"}, {}, {0, 1}, 0},
      {"pieces in images and photos in videos do not count", {"images/a.mp4", "videos/b.jpg"}, {}, {0, 0}, 0},
      {"folders named as media count; a folder named as a caption is none", {}, {"videos/x.mp4", "videos/x.txt"},
       {1, 0}, 1},
      {"stills are not looked at", {"stills/a_0_0.jpg", "images/p.jpg", "images/p.txt"}, {}, {0, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    tarn_test::TempDir data;
    for (const auto& f : c.files) tarn_test::write_file(data / f, "");
    for (const auto& f : c.folders) fs::create_directories(data / f);
    EXPECT_EQ(count_media(data.path()), c.media);
    EXPECT_EQ(count_uncaptioned(data.path()), c.uncaptioned);
  }
  // A missing folder counts as empty rather than failing.
  EXPECT_EQ(count_media("/no/such/folder"), (MediaCount{0, 0}));
  EXPECT_EQ(count_with_extension("/no/such/folder", "mp4"), 0u);
}

// Captions are taken in byte order of their names, all of videos before any of images; the first
// that reads as UTF-8 and is non-blank after Unicode trimming wins, else kFallbackPrompt.
TEST(SamplePrompt, FirstNonBlankCaptionByNamePiecesBeforePhotos) {
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, std::string>> files;
    std::string expected;
  };
  const Case cases[] = {
      {"no captions", {}, std::string(kFallbackPrompt)},
      {"a blank caption is passed over", {{"videos/a.txt", " \n\t"}, {"videos/b.txt", "  A dog runs.\n"}}, "A dog runs."},
      {"byte order: capitals first", {{"videos/b.txt", "lower"}, {"videos/B.txt", "upper"}}, "upper"},
      {"pieces before photos", {{"images/a.txt", "photo"}, {"videos/z.txt", "piece"}}, "piece"},
      {"photos when no piece has one", {{"videos/a.txt", ""}, {"images/a.txt", "photo"}}, "photo"},
      {"only .txt exactly", {{"videos/a.TXT", "no"}, {"videos/b.txt.bak", "no"}}, std::string(kFallbackPrompt)},
      {"unicode white space trimmed", {{"videos/a.txt", "\u3000Snow\u00a0"}}, "Snow"},
      {"a caption that is not UTF-8 is passed over", {{"videos/a.txt", "\xff\xfe"}, {"videos/b.txt", "ok"}}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    tarn_test::TempDir data;
    for (const auto& [name, text] : c.files) tarn_test::write_file(data / name, text);
    EXPECT_EQ(sample_prompt(data.path()), c.expected);
  }
  // A folder with a caption's name cannot be read and is passed over.
  tarn_test::TempDir data;
  // Reading the folder fails, so the search moves on to b.txt.
  fs::create_directories(data / "videos/a.txt");
  tarn_test::write_file(data / "videos/b.txt", "second");
  EXPECT_EQ(sample_prompt(data.path()), "second");
}

// Plurals follow each count; zero of both gives "0 clips", and a zero photo count is left out.
TEST(SourceText, ClipsAndPhotosInWords) {
  const std::tuple<uint64_t, uint64_t, const char*> cases[] = {
      {1, 0, "1 clip"}, {0, 2, "2 photos"}, {0, 0, "0 clips"}, {3, 1, "3 clips and 1 photo"},
      {1, 1, "1 clip and 1 photo"}, {0, 1, "1 photo"}, {4, 12, "4 clips and 12 photos"},
  };
  for (const auto& [clips, photos, expected] : cases) {
    EXPECT_EQ(source_text(clips, photos), expected) << clips << " " << photos;
  }
}

// The extension is lower-cased, non-ASCII letters included, with invalid bytes turned into U+FFFD;
// a name that is only a dot ending, or a dot in a parent folder, gives none.
TEST(FileKinds, ExtensionsAndClips) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"clip.MOV", "mov", true},      {"a/b/clip.WebM", "webm", true}, {".mp4", "", false},
      {"clip", "", false},            {"archive.tar.MKV", "mkv", true}, {"a.b/clip", "", false},
      {"photo.JPEG", "jpeg", false},  {"dir/..", "", false},            {"x.\xc3\x89T", "\xc3\x89t", false},
      {"x.\xff", "\xef\xbf\xbd", false}, {"clip.m4v", "m4v", true},     {"clip.ogv", "ogv", true},
  };
  for (const auto& [path, ext, clip] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(lower_extension(path), ext);
    EXPECT_EQ(is_video(path), clip);
  }
}

// The copy overwrites files already in the target and recreates empty folders such as stills.
TEST(CopyFolder, CopiesEverythingAndStopsAtTheFirstError) {
  tarn_test::TempDir dir;
  const fs::path src = dir / "src";
  tarn_test::write_file(src / "videos/a.mp4", "piece");
  tarn_test::write_file(src / "videos/a.txt", "caption");
  tarn_test::write_file(src / "images/p.jpg", "photo");
  fs::create_directories(src / "stills");
  // An existing file with older text shows that the copy replaces it.
  tarn_test::write_file(dir / "dst/videos/a.txt", "older");
  ASSERT_TRUE(copy_folder(src, dir / "dst").ok());
  EXPECT_EQ(tarn_test::read_file(dir / "dst/videos/a.mp4"), "piece");
  EXPECT_EQ(tarn_test::read_file(dir / "dst/videos/a.txt"), "caption");
  EXPECT_EQ(tarn_test::read_file(dir / "dst/images/p.jpg"), "photo");
  EXPECT_TRUE(fs::is_directory(dir / "dst/stills"));

  // A missing source: the listing's own error, no context.
  auto missing = copy_folder(dir / "none", dir / "dst2");
  ASSERT_FALSE(missing.ok());
  // Nothing wraps the listing's error, so its chain has a single entry.
  EXPECT_EQ(missing.error().chain().size(), 1u);

  // A target that cannot be made.
  tarn_test::write_file(dir / "file", "");
  auto blocked = copy_folder(src, dir / "file" / "sub");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "Could not create " + (dir / "file" / "sub").string());

  // A dangling link cannot be copied: the copy stops there, naming it.
  fs::create_symlink(dir / "gone", src / "videos" / "b.mp4");
  auto dangling = copy_folder(src, dir / "dst3");
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().message(), "Could not copy " + (src / "videos" / "b.mp4").string());
  // The dangling link is removed so the next case fails only on the loop.
  fs::remove(src / "videos" / "b.mp4");

  // A link back up would copy without end.
  fs::create_directory_symlink(src, src / "images" / "loop");
  // The directory link points back at src, so following it would nest copies without end; the copy
  // must stop and name the link.
  auto loop = copy_folder(src, dir / "dst4");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().message(), "Could not copy " + (src / "images" / "loop").string());
}

}  // namespace
}  // namespace tarn_core::train::looks
