/*
 * Exercises the engine package manager through its public calls. A JSON manifest is parsed into
 * file lists per component and backend, and installed.json records decide whether an engine counts
 * as installed or outdated. unzip extracts archives but refuses entries that land outside the
 * target folder. install downloads, checks and unpacks packages served by a local nginx. Each test
 * gets its own temporary home, so the runtime/bin/<backend> and runtime/downloads folders start
 * empty.
 */
#include "tarn_core/runtime/engine_packages.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "log_capture.h"
#include "runtime/http_servers.h"
#include "support/test_support.h"
#include "tarn_core/runtime/builtin_texts.h"

namespace fs = std::filesystem;
using namespace tarn_core;
using namespace tarn_core::runtime;
using tarn_test::read_file;
using tarn_test::TempDir;
using tarn_test::write_file;

namespace {

// Wraps EnginePackages::create so that a manifest a test expects to parse fails the test with its
// full error chain, instead of returning an unchecked result. Tests that expect create to fail
// call it directly.
std::shared_ptr<EnginePackages> packages_from(const fs::path& home, const std::string& manifest) {
  auto p = EnginePackages::create(Paths::at(home), std::make_shared<const downloader::Client>(), manifest);
  if (!p.ok()) throw std::runtime_error(p.error().full());
  return *p;
}

// Lists every file and folder under root relative to root, sorted so that directory iteration
// order cannot affect a comparison. Folders appear as entries of their own, e.g. "lib" comes
// before "lib/a.dll".
std::vector<fs::path> tree(const fs::path& root) {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root));
  std::sort(out.begin(), out.end());
  return out;
}

// Expects concrete values from the built-in manifest text, so these expectations must change
// together with that text.
TEST(EngineManifest, BuiltinManifest) {
  TempDir home;
  auto p = packages_from(home.path(), std::string(builtin_engines_text()));
  EXPECT_EQ(p->manifest_version(Component::Llama), "b10752");
  EXPECT_EQ(p->manifest_version(Component::Sd), "master-964-1d0a58a");
  EXPECT_EQ(p->manifest_version(Component::Zell), "20261019-1");
  auto cuda = p->packages(Component::Llama, Backend::Cuda);
  ASSERT_TRUE(cuda.ok());
  ASSERT_EQ(cuda->files.size(), 2u);
  EXPECT_EQ(cuda->files[0].name, "llama-b10752-bin-win-cuda-12.4-x64.zip");
  EXPECT_EQ(cuda->files[0].url,
            "https://github.com/ggml-org/llama.cpp/releases/download/b10752/llama-b10752-bin-win-cuda-12.4-x64.zip");
  // The first CUDA llama file has no digest while the second has one. InstallWithoutDigest shows
  // how install treats a file without a digest.
  EXPECT_FALSE(cuda->files[0].sha256.has_value());
  EXPECT_EQ(cuda->files[1].sha256, "8c79a9b226de4b3cacfd1f83d24f962d0773be79f1e7b75c6af4ded7e32ae1d6");
  auto sd = p->packages(Component::Sd, Backend::Cuda);
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(sd->files[1].name, "cudart-sd-bin-win-cu12-x64.zip");
  EXPECT_EQ(sd->files[1].bytes, 563452046u);
  auto zell = p->packages(Component::Zell, Backend::Cuda);
  ASSERT_TRUE(zell.ok());
  EXPECT_EQ(zell->files[0].url, "https://downloads.tarn.invalid/tarn/zell/20261019-1/zell-20261019-1-windows-x64.zip");
  // The built-in manifest has no zell entry for Vulkan or CPU, so packages returns an error naming
  // the backend by its folder name.
  for (Backend b : {Backend::Vulkan, Backend::Cpu}) {
    auto none = p->packages(Component::Zell, b);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), fmt::format("No zell package for backend {}", folder(b)));
  }
}

// Component and backend keys match regardless of case ("SD", "CUDA"). A numeric version becomes
// text and a byte count given as a string is read as a number.
TEST(EngineManifest, KeysAndReplacement) {
  TempDir home;
  auto p = packages_from(home.path(), R"({"components": {
      "SD": {"version": 7, "backends": {"any": [{"name": "all.zip", "bytes": "5"}], "cpu": [{"name": "cpu.zip"}]}},
      "Llama": {"version": "v1", "backends": {"CUDA": "not a list"}}}})");
  EXPECT_EQ(p->manifest_version(Component::Sd), "7");
  // A component absent from the manifest reports "?" as its version.
  EXPECT_EQ(p->manifest_version(Component::Zell), "?");
  // "any" fills in for every backend that has no list of its own, while the explicit "cpu" list
  // takes its place for CPU.
  EXPECT_EQ(p->packages(Component::Sd, Backend::Cuda)->files[0].name, "all.zip");
  EXPECT_EQ(p->packages(Component::Sd, Backend::Vulkan)->files[0].bytes, 5u);
  EXPECT_EQ(p->packages(Component::Sd, Backend::Cpu)->files[0].name, "cpu.zip");
  // A backend value that is not a list gives an empty package list rather than an error.
  EXPECT_TRUE(p->packages(Component::Llama, Backend::Cuda)->files.empty());

  // Unknown component or backend names are hard errors, unlike malformed values, which are
  // tolerated.
  struct Case {
    const char* text;
    const char* message;
  } bad[] = {{R"({"components": {"whisper": {}}})", "Unknown engine component: whisper"},
             {R"({"components": {"sd": {"backends": {"metal": []}}}})", "Unknown backend: metal"}};
  for (const auto& c : bad) {
    // A null downloader client is accepted by create, which is enough when only parsing is tested.
    auto r = EnginePackages::create(Paths::at(home.path()), nullptr, c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Text that is not JSON fails. A "components" value that is not an object parses as an empty
  // manifest, in which every version is "?".
  EXPECT_FALSE(EnginePackages::create(Paths::at(home.path()), nullptr, "{").ok());
  auto empty = EnginePackages::create(Paths::at(home.path()), nullptr, R"({"components": 1})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->manifest_version(Component::Llama), "?");
}

// component_dir for llama is runtime/bin/<backend> itself; other components live in a subfolder
// named after them. installed.json inside that folder is the record of what is installed.
TEST(EngineManifest, InstalledRecordsAndPrograms) {
  TempDir home;
  auto p = packages_from(home.path(), std::string(builtin_engines_text()));
  const fs::path vulkan = home / "runtime/bin/vulkan";
  EXPECT_EQ(p->component_dir(Component::Llama, Backend::Vulkan), vulkan);
  EXPECT_EQ(p->component_dir(Component::Sd, Backend::Cuda), home / "runtime/bin/cuda/sd");
  // With no record at all the engine is missing, not outdated.
  EXPECT_FALSE(p->is_outdated(Component::Llama, Backend::Vulkan));

  // A record holding only the manifest's version counts as installed, so the backend and component
  // fields are optional.
  write_file(vulkan / "installed.json", R"({"version":"b10752"})");
  EXPECT_TRUE(p->is_installed(Component::Llama, Backend::Vulkan));
  // engine_locator returns a callable that yields the llama-server path only while llama counts as
  // installed.
  EXPECT_EQ(engine_locator(p)(), vulkan / "llama-server.exe");
  // A record naming another component means the folder no longer counts as llama's, and the
  // locator then gives no path.
  write_file(vulkan / "installed.json", R"({"version":"b10752","backend":"vulkan","component":"sd"})");
  EXPECT_FALSE(p->is_installed(Component::Llama, Backend::Vulkan));
  EXPECT_EQ(engine_locator(p)(), std::nullopt);
  // Any other version, even an empty one, makes the engine outdated and not installed.
  for (const char* old : {R"({"version":"b9000"})", R"({"version":""})"}) {
    write_file(vulkan / "installed.json", old);
    EXPECT_TRUE(p->is_outdated(Component::Llama, Backend::Vulkan)) << old;
    EXPECT_FALSE(p->is_installed(Component::Llama, Backend::Vulkan)) << old;
  }
  // A record that is not JSON is not treated as outdated.
  write_file(vulkan / "installed.json", "not json");
  EXPECT_FALSE(p->is_outdated(Component::Llama, Backend::Vulkan));

  const fs::path zell = home / "runtime/bin/cuda/zell";
  write_file(zell / "installed.json", R"({"version":"20261019-1","backend":"cuda","component":"zell"})");
  // Zell counts as installed only when its record matches and every path in kZellRuntimeFiles
  // exists. Removing one, or putting a folder where a file belongs, fails the check.
  for (auto f : kZellRuntimeFiles) write_file(zell / f, "x");
  EXPECT_TRUE(p->is_installed(Component::Zell, Backend::Cuda));
  fs::remove(zell / "engine/tarn_bridge.py");
  EXPECT_FALSE(p->is_installed(Component::Zell, Backend::Cuda));
  fs::create_directories(zell / "engine/tarn_bridge.py");
  EXPECT_FALSE(p->is_installed(Component::Zell, Backend::Cuda));

  const fs::path sd = home / "runtime/bin/cpu/sd";
  // binary returns the first name that exists and falls back to the first name when none exists.
  // Once sd.exe is written, it wins over the missing sd-cli.exe.
  EXPECT_EQ(p->binary(Component::Sd, Backend::Cpu, {"sd-cli.exe", "sd.exe"}), sd / "sd-cli.exe");
  write_file(sd / "sd.exe", "");
  EXPECT_EQ(p->binary(Component::Sd, Backend::Cpu, {"sd-cli.exe", "sd.exe"}), sd / "sd.exe");
  // llama_server sits directly in the backend folder, like the llama component_dir.
  EXPECT_EQ(p->llama_server(Backend::Cpu), home / "runtime/bin/cpu/llama-server.exe");
}

// A single top folder shared by all entries is stripped and backslashes act as separators. "." and
// ".." segments that stay inside the tree are resolved.
TEST(Unzip, TopFolderBackslashesAndDotDotInside) {
  TempDir t;
  tarn_test::make_zip(t / "top.zip", R"([{"name": "release-1/", "dir": true},
      {"name": "release-1/llama-server.exe", "data": "server"}, {"name": "release-1\\lib\\a.dll", "data": "a"}])");
  ASSERT_TRUE(unzip(t / "top.zip", t / "out1").ok());
  EXPECT_EQ(tree(t / "out1"), (std::vector<fs::path>{"lib", "lib/a.dll", "llama-server.exe"}));
  EXPECT_EQ(read_file(t / "out1/lib/a.dll"), "a");

  // With no shared top folder nothing is stripped, and "bin/../llama-server.exe" resolves to the
  // root.
  tarn_test::make_zip(t / "mixed.zip", R"([{"name": "readme.txt", "data": "r"},
      {"name": "bin/../llama-server.exe", "data": "s"}, {"name": "bin/./x.dll", "data": "x"}])");
  ASSERT_TRUE(unzip(t / "mixed.zip", t / "out2").ok());
  EXPECT_EQ(tree(t / "out2"), (std::vector<fs::path>{"bin", "bin/x.dll", "llama-server.exe", "readme.txt"}));

  // Every entry under "../": that segment is the shared top folder and is dropped.
  tarn_test::make_zip(t / "alltop.zip", R"([{"name": "../evil.dll", "data": "e"}])");
  // Only stripping the shared first segment makes this name acceptable. The next test refuses the
  // same name when it sits beside another entry.
  ASSERT_TRUE(unzip(t / "alltop.zip", t / "out3").ok());
  EXPECT_EQ(tree(t / "out3"), (std::vector<fs::path>{"evil.dll"}));
}

// Each archive pairs a normal entry with one that leaves the target. The error shows the name with
// forward slashes. The tree check proves that neither ok.txt nor the a/b/dest folders were
// created, so every entry is checked before anything is written.
TEST(Unzip, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* entry;
    const char* shown;
  } cases[] = {
      {R"({"name": "../evil.dll", "data": "e"})", "../evil.dll"},
      {R"({"name": "/tmp/evil.dll", "data": "e"})", "/tmp/evil.dll"},
      {R"({"name": "C:/Windows/evil.dll", "data": "e"})", "C:/Windows/evil.dll"},
      {R"({"name": "\\\\server\\share\\evil.dll", "data": "e"})", "//server/share/evil.dll"},
      {R"({"name": "bin\\..\\..\\evil.dll", "data": "e"})", "bin/../../evil.dll"},
      {R"({"name": "link", "data": "../../outside", "link": true})", "link"},
  };
  // The link case shows that a symbolic link entry is refused and is reported by its own name,
  // "link".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    TempDir t;
    // ok.txt comes first so the bad entry is never alone and cannot be taken as a shared top
    // folder.
    tarn_test::make_zip(t / "bad.zip", std::string(R"([{"name": "ok.txt", "data": "fine"}, )") + c.entry + "]");
    auto r = unzip(t / "bad.zip", t / "a/b/dest");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("Zip entry escapes target directory: ") + c.shown);
    EXPECT_EQ(tree(t.path()), (std::vector<fs::path>{"bad.zip"}));
  }
}

// The third argument caps the total unpacked size. Two 5000-byte entries make 10000, which is over
// 8000, and the refusal comes before the output folder exists.
TEST(Unzip, RefusalsOfSizeAndForm) {
  TempDir t;
  tarn_test::make_zip(t / "big.zip", R"([{"name": "a.bin", "random": 5000}, {"name": "b.bin", "random": 5000}])");
  auto r = unzip(t / "big.zip", t / "out", 8000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), display_path(t / "big.zip") + " unpacks to more than 8000 bytes");
  EXPECT_FALSE(fs::exists(t / "out"));

  // Content that is not a zip and a file that does not exist get distinct messages.
  write_file(t / "not.zip", "plain text");
  r = unzip(t / "not.zip", t / "out");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), display_path(t / "not.zip") + " is not a zip archive");
  r = unzip(t / "missing.zip", t / "out");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Could not read " + display_path(t / "missing.zip"));
  // A file where a folder must go.
  tarn_test::make_zip(t / "nested.zip", R"([{"name": "x/y.txt", "data": "y"}, {"name": "z.txt", "data": "z"}])");
  // A plain file at out2/x blocks creating the folder for x/y.txt, and the error names that path.
  write_file(t / "out2/x", "a file");
  r = unzip(t / "nested.zip", t / "out2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Could not create " + display_path(t / "out2/x"));
}

// Zips served by nginx, with a manifest that points at them.
class InstallTest : public ::testing::Test {
 protected:
  // llama-main.zip has a top folder, llama-b1, for unzip to strip. Random data keeps the archives
  // large after compression.
  InstallTest() {
    tarn_test::make_zip(served_ / "llama-main.zip", R"([{"name": "llama-b1/", "dir": true},
        {"name": "llama-b1/llama-server.exe", "data": "#!/bin/sh\n"}, {"name": "llama-b1/ggml.dll", "random": 20000}])");
    tarn_test::make_zip(served_ / "cudart.zip", R"([{"name": "cudart64_12.dll", "random": 400000}])");
    tarn_test::make_zip(served_ / "sd.zip", R"([{"name": "sd-cli.exe", "data": "sd"}])");
  }
  // Produces one manifest entry for a served file: a url on the local server, the file's real
  // size, and its SHA-256 computed by the downloader. With digest false, sha256 is written as JSON
  // null.
  std::string pkg(const std::string& name, const std::string& path, bool digest = true) {
    std::string sha = digest ? "\"" + downloader::file_digest(served_ / name).value() + "\"" : "null";
    return fmt::format(R"({{"name": "{}", "url": "{}", "sha256": {}, "bytes": {}}})", name, nginx_.url(path), sha,
                       fs::file_size(served_ / name));
  }
  // llama's CUDA list comes from the caller and its CPU list is empty. sd has one real package,
  // and the zell entry's url is never fetched in these tests.
  std::string manifest(const std::string& cuda_llama) {
    return R"({"components": {"llama": {"version": "b1", "backends": {"cuda": [)" + cuda_llama +
           R"(], "cpu": []}}, "sd": {"version": "s1", "backends": {"cuda": [)" + pkg("sd.zip", "/sd.zip") +
           R"(]}}, "zell": {"version": "z1", "backends": {"cuda": [{"name": "z.zip", "url": "x"}]}}}})";
  }
  // second_path lets a test send cudart.zip through a different server route.
  std::string both_llama_zips(const std::string& second_path = "/cudart.zip") {
    return pkg("llama-main.zip", "/llama-main.zip") + ", " + pkg("cudart.zip", second_path);
  }
  fs::path cuda() const { return home_ / "runtime/bin/cuda"; }
  fs::path downloads() const { return home_ / "runtime/downloads"; }

  TempDir served_;
  TempDir home_;
  // Declared after served_, so that folder already exists when the server is constructed on it.
  tarn_test::Nginx nginx_{served_.path(), "64k"};
};

// The CUDA llama install replaces the loose files in the backend folder but keeps the sd and zell
// subfolders. It also removes a stale cuda.staging folder and leaves downloads empty on success.
TEST_F(InstallTest, ChatEngineInstallsKeepsOtherEnginesAndDropsLeftovers) {
  tarn_test::LogCapture log;
  auto p = packages_from(home_.path(), manifest(both_llama_zips()));
  write_file(cuda() / "sd/sd-cli.exe", "kept");
  write_file(cuda() / "zell/engine/x.py", "kept too");
  write_file(cuda() / "old-llama.dll", "goes away");
  write_file(home_ / "runtime/bin/cuda.staging/leftover", "from a crash");
  // Each progress report is recorded as (stage, bytes done, bytes total).
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> seen;
  auto r = p->install(Component::Llama, Backend::Cuda,
                      [&](std::string_view s, uint64_t d, uint64_t t) { seen.emplace_back(std::string(s), d, t); },
                      rt::CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().full();
  // true means the install completed; a cancelled install returns false instead, see the cancel
  // test.
  EXPECT_TRUE(*r);
  EXPECT_EQ(tree(cuda()), (std::vector<fs::path>{"cudart64_12.dll", "ggml.dll", "installed.json", "llama-server.exe",
                                                 "sd", "sd/sd-cli.exe", "zell", "zell/engine", "zell/engine/x.py"}));
  EXPECT_EQ(read_file(cuda() / "installed.json"), R"({"version":"b1","backend":"cuda","component":"llama"})");
  EXPECT_EQ(read_file(cuda() / "sd/sd-cli.exe"), "kept");
  EXPECT_FALSE(fs::exists(home_ / "runtime/bin/cuda.staging"));
  EXPECT_TRUE(fs::is_empty(downloads()));
  EXPECT_TRUE(p->is_installed(Component::Llama, Backend::Cuda));
  EXPECT_NE(log.text().find("  INFO tarn_core::runtime::engine_packages: Installed llama b1 (cuda) into " +
                            display_path(cuda())),
            std::string::npos)
      << log.text();

  // Total is the sum of both zips' sizes. Every report carries it, done never exceeds it, each zip
  // gives one extract report, and the last report is extract at the full total.
  const uint64_t total = fs::file_size(served_ / "llama-main.zip") + fs::file_size(served_ / "cudart.zip");
  ASSERT_FALSE(seen.empty());
  for (const auto& [stage, done, t] : seen) {
    EXPECT_EQ(t, total);
    EXPECT_LE(done, total);
  }
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& s) { return std::get<0>(s) == "extract"; }), 2);
  EXPECT_EQ(seen.back(), std::make_tuple(std::string("extract"), total, total));

  // Installed already: true at once, the (now unreachable) server is not asked.
  auto again = packages_from(home_.path(), manifest(R"({"name": "x.zip", "url": "http://127.0.0.1:1/x", "sha256": "00"})"));
  EXPECT_TRUE(again->install(Component::Llama, Backend::Cuda, {}, rt::CancellationToken::none()).value());
}

// A package of unknown size adds nothing to the total but its real size to the bytes done.
TEST_F(InstallTest, PackageWithoutASizeIsLeftOutOfTheTotal) {
  std::string unsized = pkg("llama-main.zip", "/llama-main.zip");
  const std::string size_field = fmt::format(R"("bytes": {})", fs::file_size(served_ / "llama-main.zip"));
  // Sets this entry's byte count to 0 while keeping its digest.
  unsized.replace(unsized.find(size_field), size_field.size(), R"("bytes": 0)");
  auto p = packages_from(home_.path(), manifest(unsized + ", " + pkg("cudart.zip", "/cudart.zip")));
  // The total counts only cudart.zip, since the other package has size 0.
  const uint64_t total = fs::file_size(served_ / "cudart.zip");
  const uint64_t all = fs::file_size(served_ / "llama-main.zip") + total;
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> seen;
  auto r = p->install(Component::Llama, Backend::Cuda,
                      [&](std::string_view s, uint64_t d, uint64_t t) { seen.emplace_back(std::string(s), d, t); },
                      rt::CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_TRUE(*r);
  ASSERT_FALSE(seen.empty());
  uint64_t most = 0;
  for (const auto& [stage, done, t] : seen) {
    EXPECT_EQ(t, total) << stage;
    if (stage == "download") most = std::max(most, done);
  }
  // Download progress still counts both zips' real bytes, so done exceeds total during download,
  // while the extract stage ends exactly at total.
  EXPECT_EQ(most, all);
  EXPECT_EQ(seen.back(), std::make_tuple(std::string("extract"), total, total));
}

TEST_F(InstallTest, CancelDuringTheSecondZipKeepsTheFirst) {
  // The /slow/ route delays cudart.zip, so the callback can cancel once done passes the first
  // zip's size, i.e. partway through the second download.
  auto p = packages_from(home_.path(), manifest(both_llama_zips("/slow/cudart.zip")));
  const uint64_t first = fs::file_size(served_ / "llama-main.zip");
  rt::CancellationToken cancel;
  auto r = p->install(Component::Llama, Backend::Cuda,
                      [&](std::string_view, uint64_t done, uint64_t) {
                        if (done > first) cancel.cancel();
                      },
                      cancel);
  ASSERT_TRUE(r.ok()) << r.error().full();
  // Cancellation is reported as ok with false, not as an error.
  EXPECT_FALSE(*r);
  // The finished first zip stays in downloads and the partial second one stays as .part. Nothing
  // is staged or installed.
  EXPECT_EQ(read_file(downloads() / "llama-main.zip"), read_file(served_ / "llama-main.zip"));
  EXPECT_TRUE(fs::exists(downloads() / "cudart.zip.part"));
  EXPECT_FALSE(fs::exists(downloads() / "cudart.zip"));
  EXPECT_FALSE(fs::exists(home_ / "runtime/bin/cuda.staging"));
  EXPECT_FALSE(fs::exists(cuda()));

  // The next install resumes the second zip (now from the unthrottled address) and completes.
  auto fast = packages_from(home_.path(), manifest(both_llama_zips()));
  auto done = fast->install(Component::Llama, Backend::Cuda, {}, rt::CancellationToken::none());
  ASSERT_TRUE(done.ok()) << done.error().full();
  EXPECT_TRUE(*done);
  // A 206 response for a byte range in the access log shows the .part file was continued rather
  // than fetched again.
  EXPECT_NE(nginx_.access_log().find("206 bytes="), std::string::npos);
}

// A package with neither a digest nor a byte count is refused before any download starts.
TEST_F(InstallTest, Refusals) {
  std::string unsized = pkg("llama-main.zip", "/llama-main.zip", false);
  const std::string size_field = fmt::format(R"("bytes": {})", fs::file_size(served_ / "llama-main.zip"));
  unsized.replace(unsized.find(size_field), size_field.size(), R"("bytes": 0)");
  auto no_digest = packages_from(home_.path(), manifest(unsized));
  auto r = no_digest->install(Component::Llama, Backend::Cuda, {}, rt::CancellationToken::none());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Tarn does not install llama-main.zip: its SHA-256 digest is not known");
  EXPECT_FALSE(fs::exists(downloads() / "llama-main.zip"));

  // install reports the same error as packages for a backend the component has no entry for.
  r = no_digest->install(Component::Zell, Backend::Vulkan, {}, rt::CancellationToken::none());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "No zell package for backend vulkan");

  // A hostile zip fails the install; the old installation stays and nothing lands outside.
  tarn_test::make_zip(served_ / "evil.zip", R"([{"name": "a.dll", "data": "a"}, {"name": "..\\evil.dll", "data": "e"}])");
  // Sets up an older sd record to show that a failed install leaves it untouched.
  write_file(cuda() / "sd/installed.json", R"({"version":"old","component":"sd"})");
  std::string evil = R"({"components": {"sd": {"version": "s2", "backends": {"cuda": [)" +
                     pkg("evil.zip", "/evil.zip") + "]}}}}";
  auto hostile = packages_from(home_.path(), evil);
  r = hostile->install(Component::Sd, Backend::Cuda, {}, rt::CancellationToken::none());
  ASSERT_FALSE(r.ok());
  // The Windows separators in the entry name are shown as forward slashes in the message.
  EXPECT_EQ(r.error().message(), "Zip entry escapes target directory: ../evil.dll");
  EXPECT_EQ(read_file(cuda() / "sd/installed.json"), R"({"version":"old","component":"sd"})");
  EXPECT_FALSE(fs::exists(cuda() / "evil.dll"));
  // The downloaded archive is kept in downloads after the extract fails.
  EXPECT_TRUE(fs::exists(downloads() / "evil.zip"));
}

// Without a published digest a package comes only over verified HTTPS and at exactly its size.
TEST(InstallWithoutDigest, HttpsOnlyAtTheExactSize) {
  TempDir served;
  tarn_test::make_zip(served / "sd.zip", R"([{"name": "sd-cli.exe", "data": "sd"}, {"name": "x.dll", "random": 30000}])");
  const uint64_t size = fs::file_size(served / "sd.zip");
  const std::string digest = downloader::file_digest(served / "sd.zip").value();
  // The third argument true is what makes https_url usable on this server below.
  tarn_test::Nginx nginx(served.path(), "64k", true);
  struct Case {
    const char* name;
    std::string url;
    uint64_t bytes;
    bool trusted;
    std::string error;  // empty: installs
  };
  // Every case installs the same zip with no digest. Errors are matched by prefix of the full
  // error chain, so transport failures only need to start with "Could not download".
  const std::vector<Case> cases = {
      {"exact size over https", nginx.https_url("/sd.zip"), size, true, ""},
      {"plain http", nginx.url("/sd.zip"), size, true,
       "Could not download " + nginx.url("/sd.zip") +
           ": a file without a published digest is fetched only over HTTPS"},
      {"redirect to plain http", nginx.https_url("/to-plain/sd.zip"), size, true, "Could not download"},
      {"certificate not trusted", nginx.https_url("/sd.zip"), size, false, "Could not download"},
      {"one byte more than served", nginx.https_url("/sd.zip"), size + 1, true,
       fmt::format("sd.zip came out {} bytes long instead of {}; it was thrown away", size, size + 1)},
      {"one byte less than served", nginx.https_url("/sd.zip"), size - 1, true,
       fmt::format("sd.zip came out {} bytes long instead of {}; it was thrown away", size, size - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    downloader::ClientSettings settings;
    // Leaving ca_file unset is what makes the "certificate not trusted" case fail.
    if (c.trusted) settings.ca_file = nginx.cert_file();
    const std::string manifest = fmt::format(
        R"({{"components": {{"sd": {{"version": "s1", "backends": {{"cuda": [{{"name": "sd.zip", "url": "{}", "bytes": {}}}]}}}}}}}})",
        c.url, c.bytes);
    auto p = EnginePackages::create(Paths::at(home.path()), std::make_shared<const downloader::Client>(settings),
                                    manifest).value();
    // Log capture starts after create, so only messages from install are checked.
    tarn_test::LogCapture log;
    auto r = p->install(Component::Sd, Backend::Cuda, {}, rt::CancellationToken::none());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().full();
      EXPECT_TRUE(*r);
      EXPECT_EQ(read_file(home / "runtime/bin/cuda/sd/sd-cli.exe"), "sd");
      EXPECT_EQ(read_file(home / "runtime/bin/cuda/sd/installed.json"),
                R"({"version":"s1","backend":"cuda","component":"sd"})");
      // On success the digest computed from the downloaded file is logged.
      EXPECT_NE(log.text().find("INFO tarn_core::runtime::engine_packages: sd.zip has SHA-256 " + digest),
                std::string::npos)
          << log.text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().full().starts_with(c.error)) << r.error().full();
      EXPECT_FALSE(p->is_installed(Component::Sd, Backend::Cuda));
      // Unlike a cancelled download, a refused download without a digest leaves neither the file
      // nor its .part behind.
      EXPECT_FALSE(fs::exists(home / "runtime/downloads/sd.zip"));
      EXPECT_FALSE(fs::exists(home / "runtime/downloads/sd.zip.part"));
    }
  }
}

// An empty package list still counts as an install and writes only installed.json.
TEST_F(InstallTest, EmptyPackageListAndPictureEngine) {
  auto p = packages_from(home_.path(), manifest(both_llama_zips()));
  auto r = p->install(Component::Llama, Backend::Cpu, {}, rt::CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(tree(home_ / "runtime/bin/cpu"), (std::vector<fs::path>{"installed.json"}));

  r = p->install(Component::Sd, Backend::Cuda, {}, rt::CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().full();
  // The sd package has no top folder, so sd-cli.exe lands directly in the sd subfolder.
  EXPECT_EQ(p->binary(Component::Sd, Backend::Cuda, {"sd-cli.exe", "sd.exe"}), cuda() / "sd/sd-cli.exe");
  EXPECT_EQ(read_file(cuda() / "sd/installed.json"), R"({"version":"s1","backend":"cuda","component":"sd"})");
}

}  // namespace
