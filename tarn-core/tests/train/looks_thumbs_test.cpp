/*
 * Checks the thumbnail code: fitting sizes into a 160-pixel box, area-averaged scaling, and
 * thumbs, which turns each path into a Thumb carrying either a JPEG data URL or a problem message.
 * thumbs returns one entry per path, in input order, including paths it cannot read. The
 * real-photo test runs a Python helper twice: make writes sample images into a temporary folder,
 * then check reads the answers file of base64 thumbnails written here and prints one line per
 * photo with its name, size and a difference number.
 */
#include "tarn_core/train/looks_thumbs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace tarn_core::train::looks {
namespace {

namespace fs = std::filesystem;

// TARN_SOURCE_DIR names the source tree, so the script path does not depend on the working
// directory.
std::string script() { return std::string(TARN_SOURCE_DIR) + "/tarn-core/tests/data/train/photos.py"; }

// Returns all standard output of a shell command; if popen fails the pipe is null and the result
// is empty, and pclose closes the pipe on return.
std::string run(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  while (pipe && fgets(buf, sizeof buf, pipe.get())) out += buf;
  return out;
}

TEST(LookThumbs, FittedSizes) {
  struct Case {
    uint32_t w, h, fw, fh;
  };
  // The longer side becomes 160 and the other scales in proportion but never below 1, so 3x1000
  // gives 1x160 and 100x50 is enlarged to 160x80.
  for (const auto& c : {Case{4000, 3000, 160, 120}, Case{100, 50, 160, 80}, Case{1, 10000, 1, 160},
                        Case{160, 160, 160, 160}, Case{3, 1000, 1, 160}, Case{1000, 3, 160, 1}}) {
    EXPECT_EQ(fitted_size(c.w, c.h), std::make_pair(c.fw, c.fh)) << c.w << "x" << c.h;
  }
}

TEST(LookThumbs, AreaAveragingKeepsFlatColoursAndAveragesBlocks) {
  // A 4x2 checkerboard of 0 and 200; halving to 2x1 averages each 2x2 block, two of each, to 100.
  Rgb checker{4, 2, {}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      const uint8_t v = (x + y) % 2 ? 200 : 0;
      checker.pixels.insert(checker.pixels.end(), {v, v, v});
    }
  }
  const Rgb half = scale_area(checker, 2, 1);
  EXPECT_EQ(half.pixels, (std::vector<uint8_t>{100, 100, 100, 100, 100, 100}));
  // Enlarging one pixel to 3x2 must repeat its colour exactly in every pixel.
  const Rgb up = scale_area(Rgb{1, 1, {10, 20, 30}}, 3, 2);
  for (size_t i = 0; i < up.pixels.size(); i += 3) {
    EXPECT_EQ((std::vector<uint8_t>(up.pixels.begin() + i, up.pixels.begin() + i + 3)), (std::vector<uint8_t>{10, 20, 30}));
  }
}

TEST(LookThumbs, RealPhotosAgainstPil) {
  tarn_test::TempDir dir;
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script() + " make " + dir.path().string()).c_str()), 0);
  // A clip is judged by its extension regardless of case, so fake content still gives video with
  // no url and a size of 17 bytes.
  tarn_test::write_file(dir / "beach.MP4", "not really a clip");
  tarn_test::write_file(dir / "b.gif", "GIF89a");
  // A folder named like a photo must be reported as Not found with zero bytes, and link.jpg is a
  // symlink that must read through to small.jpg.
  fs::create_directories(dir / "folder.png");
  fs::create_symlink(dir / "small.jpg", dir / "link.jpg");
  const std::vector<std::string> names = {"beach.MP4", "a.jpg",     "b.gif",    "c.png",     "small.jpg",
                                          "tall.jpg",  "alpha.png", "p.webp",   "p.tiff",    "p.bmp",
                                          "png-named.jpg", "cut.jpg", "folder.png", "link.jpg"};
  std::vector<std::string> paths;
  for (const auto& n : names) paths.push_back((dir / n).string());
  const auto got = thumbs(paths);
  ASSERT_EQ(got.size(), names.size());

  struct Expect {
    bool video;
    bool url;
    const char* problem;
  };
  // c.png is never written and so is Not found; the GIF is refused by type, while png-named.jpg
  // and cut.jpg are refused as unreadable photos.
  const std::map<std::string, Expect> expected = {
      {"beach.MP4", {true, false, nullptr}},
      {"a.jpg", {false, true, nullptr}},
      {"b.gif", {false, false, "Not a clip or photo Tarn can learn from."}},
      {"c.png", {false, false, "Not found."}},
      {"small.jpg", {false, true, nullptr}},
      {"tall.jpg", {false, true, nullptr}},
      {"alpha.png", {false, true, nullptr}},
      {"p.webp", {false, true, nullptr}},
      {"p.tiff", {false, true, nullptr}},
      {"p.bmp", {false, true, nullptr}},
      {"png-named.jpg", {false, false, "Not a photo Tarn can read."}},
      {"cut.jpg", {false, false, "Not a photo Tarn can read."}},
      {"folder.png", {false, false, "Not found."}},
      {"link.jpg", {false, true, nullptr}},
  };
  std::string answers;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const Thumb& t = got[i];
    const Expect& e = expected.at(names[i]);
    EXPECT_EQ(t.path, paths[i]);
    EXPECT_EQ(t.name, names[i]);
    EXPECT_EQ(t.video, e.video);
    EXPECT_EQ(t.url.has_value(), e.url);
    EXPECT_EQ(t.problem, e.problem ? std::optional<std::string>(e.problem) : std::nullopt);
    if (names[i] == "c.png" || names[i] == "folder.png") {
      EXPECT_EQ(t.bytes, 0u);
    }
    if (t.url) {
      const std::string prefix = "data:image/jpeg;base64,";
      ASSERT_EQ(t.url->substr(0, prefix.size()), prefix);
      // A symlink's answer is filed under its target, and bytes must equal the target's file size.
      const std::string target = names[i] == "link.jpg" ? "small.jpg" : names[i];
      answers += target + "\t" + t.url->substr(prefix.size()) + "\n";
      EXPECT_EQ(t.bytes, fs::file_size(dir / target));
    }
  }
  // to_json writes keys in this order, with null for the missing url and problem.
  EXPECT_EQ(to_json(got[0]).dump(),
            nlohmann::ordered_json({{"path", paths[0]}, {"name", "beach.MP4"}, {"video", true}, {"url", nullptr},
                                    {"bytes", 17}, {"problem", nullptr}})
                .dump());

  tarn_test::write_file(dir / "answers.txt", answers);
  std::istringstream report(run("/usr/bin/python3 " + script() + " check " + dir.path().string()));
  // small.jpg gets two answer lines, one for itself and one for link.jpg, so eight lines cover
  // these seven sizes.
  const std::map<std::string, std::string> sizes = {{"a.jpg", "160x120"},  {"small.jpg", "160x80"}, {"tall.jpg", "1x160"},
                                                    {"alpha.png", "160x120"}, {"p.webp", "160x80"},  {"p.tiff", "160x80"},
                                                    {"p.bmp", "160x80"}};
  size_t checked = 0;
  // Each report line is a name, a size and a difference; reading stops when no name remains.
  for (std::string name, size; report >> name;) {
    int diff = 0;
    report >> size >> diff;
    SCOPED_TRACE(name);
    if (sizes.count(name)) {
      EXPECT_EQ(size, sizes.at(name));
    }
    // JPEG at quality 80 moves a few levels; a wrong filter or a blended alpha moves many.
    EXPECT_LE(diff, 24);
    ++checked;
  }
  EXPECT_EQ(checked, 8u) << "every photo with a url was checked";
}

TEST(LookThumbs, LyingHeadersAndEmptyLists) {
  tarn_test::TempDir dir;
  // A PNG header that claims 20000 x 20000 pixels: refused before decoding.
  std::string png("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\x4E\x20\0\0\x4E\x20\x08\x02\0\0\0\0\0\0\0", 33);
  // Each file has only a format signature or nothing at all, and every one must get the unreadable
  // message.
  tarn_test::write_file(dir / "huge.png", png);
  tarn_test::write_file(dir / "empty.jpg", "");
  tarn_test::write_file(dir / "junk.tif", "II*\0garbage");
  tarn_test::write_file(dir / "junk.webp", "RIFF\0\0\0\0WEBPjunk");
  const auto got = thumbs({(dir / "huge.png").string(), (dir / "empty.jpg").string(), (dir / "junk.tif").string(),
                           (dir / "junk.webp").string()});
  for (const auto& t : got) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.problem, "Not a photo Tarn can read.");
  }
  // An empty list gives an empty result, and a path with no file name keeps the path itself as its
  // name.
  EXPECT_TRUE(thumbs({}).empty());
  EXPECT_EQ(thumbs({"/"})[0].name, "/");
}

}  // namespace
}  // namespace tarn_core::train::looks
