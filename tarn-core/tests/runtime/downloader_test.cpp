/*
 * Checks download(), which writes into a ".part" file beside the destination, resumes a non-empty
 * .part with a Range request, verifies the digest and then moves the .part to its final name. It
 * is run against a well-behaved local server and a misbehaving one. The cases cover cancellation,
 * cut and stalled connections, servers that ignore Range, 416 answers, HTTP errors, a full disk,
 * chunked bodies with no length, redirects and TLS trust. Unit tests pin file_digest,
 * parse_content_length and with_suffix. The DownloaderTest fixture serves one pattern file and
 * knows its digest.
 */
#include "tarn_core/runtime/downloader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <thread>

#include "log_capture.h"
#include "runtime/http_servers.h"
#include "support/test_support.h"
#include "tarn_core/rt/task.h"

namespace fs = std::filesystem;
using namespace tarn_core;
using namespace tarn_core::runtime::downloader;
using tarn_test::pattern_bytes;
using tarn_test::read_file;
using tarn_test::TempDir;
using tarn_test::write_file;

namespace {

// Just over 3 MiB (3 × 1048576 + 4321 = 3150049 bytes), so the file does not end on a round chunk
// boundary.
constexpr size_t kFileBytes = 3 * 1024 * 1024 + 4321;

// The expected digest comes from file_digest itself, so downloads are checked against the same
// routine; value() assumes the temporary file reads back.
std::string digest_of(const std::string& bytes) {
  TempDir t;
  write_file(t / "f", bytes);
  return file_digest(t / "f").value();
}

// Collects every (done, total) progress pair; the callback captures this, so a Reports must
// outlive the download that uses it.
struct Reports {
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  ProgressCallback callback() {
    return [this](uint64_t d, uint64_t t) { seen.emplace_back(d, t); };
  }
};

class DownloaderTest : public ::testing::Test {
 protected:
  DownloaderTest() : content_(pattern_bytes(kFileBytes)), sha_(digest_of(content_)) {
    write_file(served_ / "model.bin", content_);
  }
  fs::path dest() const { return home_ / "models" / "model.bin"; }
  fs::path part() const { return with_suffix(dest(), ".part"); }
  void write_part(const std::string& bytes) const { write_file(part(), bytes); }
  // Passes the fixture's digest and exact size; cases that need another digest or size call
  // download directly.
  Result<DownloadOutcome> fetch(const std::string& url, const Client& client = Client(),
                                const ProgressCallback& progress = {},
                                const rt::CancellationToken& cancel = rt::CancellationToken::none()) {
    return download(client, url, dest(), sha_, kFileBytes, progress, cancel);
  }
  void expect_complete() const {
    EXPECT_EQ(read_file(dest()), content_);
    EXPECT_FALSE(fs::exists(part()));
  }

  TempDir served_;
  TempDir home_;
  // content_ must stay declared before sha_, because sha_'s initialiser reads it and members
  // initialise in declaration order.
  std::string content_;
  std::string sha_;
};

TEST(DownloaderUnits, DigestMatchesTheKnownVector) {
  TempDir t;
  write_file(t / "abc", "abc");
  // The digest is lowercase hex, and a missing file gives an error naming it through display_path.
  EXPECT_EQ(file_digest(t / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = file_digest(t / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Could not read " + display_path(t / "none"));
}

TEST(DownloaderUnits, ContentLengthValues) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {{"123", 123},      {"  123\t", 123}, {"+123", 123},         {"-1", std::nullopt},
               {"12a", std::nullopt}, {"", std::nullopt}, {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", std::nullopt}, {"1\x01", std::nullopt},
               {"\t+0 ", 0},         {"000000000000000000000012", 12},
               {"+", std::nullopt},    {"+-1", std::nullopt}, {"1 2", std::nullopt},
               {"12\r", std::nullopt}, {"\n12", std::nullopt}, {"\v12", std::nullopt},
               {"12\x7f", std::nullopt}, {"\xC2\xA0" "12", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.text), c.want) << c.text;
}

TEST(DownloaderUnits, WithSuffixAppendsToTheLastComponent) {
  EXPECT_EQ(with_suffix("/a/model.gguf", ".part"), fs::path("/a/model.gguf.part"));
  EXPECT_EQ(with_suffix("/a/bin/cuda", ".staging"), fs::path("/a/bin/cuda.staging"));
  // A trailing separator still names the folder itself, so staging lands beside it, not inside.
  EXPECT_EQ(with_suffix("/a/bin/cuda/", ".staging"), fs::path("/a/bin/cuda.staging"));
  // Repeated trailing separators are dropped as well; ".." is not resolved, and the root gets the
  // suffix as a new name.
  EXPECT_EQ(with_suffix("rel//", ".part"), fs::path("rel.part"));
  EXPECT_EQ(with_suffix("/a/..", ".json"), fs::path("/a/../.json"));
  EXPECT_EQ(with_suffix("/", ".part"), fs::path("/.part"));
}

// Cancel part-way through a throttled download, then resume against nginx with a byte range.
TEST_F(DownloaderTest, InterruptedDownloadResumesWith206OnTheBlockingPool) {
  // Installs a fresh runtime as the current one for the scope of this test.
  tarn_test::RuntimeGuard current(rt::Runtime::create());
  tarn_test::LogCapture log;
  tarn_test::Nginx nginx(served_.path());
  rt::CancellationToken cancel;
  Reports first;
  auto cb = [&](uint64_t d, uint64_t t) {
    first.seen.emplace_back(d, t);
    // The /slow path is throttled, so the cancel fires after about 300 KiB, well before the end of
    // the file.
    if (d > 300 * 1024) cancel.cancel();
  };
  auto r = fetch(nginx.url("/slow/model.bin"), Client(), cb, cancel);
  ASSERT_TRUE(r.ok()) << r.error().full();
  // Cancelling is a successful Cancelled outcome, not an error, and the bytes written so far stay
  // in the .part.
  EXPECT_EQ(*r, DownloadOutcome::Cancelled);
  const uint64_t kept = file_len(part());
  EXPECT_GT(kept, 300u * 1024);
  EXPECT_LT(kept, kFileBytes);
  EXPECT_EQ(read_file(part()), content_.substr(0, kept));
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_NE(log.text().find("tarn_core::runtime::downloader: Download cancelled at " + std::to_string(kept) +
                            " bytes; keeping model.bin.part"),
            std::string::npos)
      << log.text();

  Reports second;
  // The second fetch asks for bytes from the kept length onward, so its first report starts at
  // kept, not at 0.
  r = fetch(nginx.url("/model.bin"), Client(), second.callback());
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(*r, DownloadOutcome::Downloaded);
  expect_complete();
  ASSERT_FALSE(second.seen.empty());
  EXPECT_EQ(second.seen.front(), std::make_pair(kept, uint64_t{kFileBytes}));
  EXPECT_EQ(second.seen.back(), std::make_pair(uint64_t{kFileBytes}, uint64_t{kFileBytes}));
  // The server's log line records the 206 status together with the "bytes=kept-" range the client
  // sent.
  EXPECT_NE(nginx.access_log().find("206 bytes=" + std::to_string(kept) + "-"), std::string::npos)
      << nginx.access_log();
}

// A server that ignores Range (200), or answers with a range other than the one asked for (206
// from 0), must make the download start over, never append.
TEST_F(DownloaderTest, ServerThatDoesNotHonourRangeRestarts) {
  tarn_test::MisbehavingServer bad(served_.path());
  tarn_test::LogCapture log;
  for (const char* path : {"/ignore-range/model.bin", "/bad-range/model.bin"}) {
    SCOPED_TRACE(path);
    // Each path starts from a 1000-byte .part of different bytes; appending to it would make the
    // digest fail, so success proves the restart.
    write_part(pattern_bytes(1000, 7));
    Reports reports;
    auto r = fetch(bad.url(path), Client(), reports.callback());
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(*r, DownloadOutcome::Downloaded);
    expect_complete();
    ASSERT_FALSE(reports.seen.empty());
    EXPECT_EQ(reports.seen.front(), std::make_pair(uint64_t{0}, uint64_t{kFileBytes}));
    fs::remove(dest());
  }
  EXPECT_NE(log.text().find("Server ignored Range for " + bad.url("/ignore-range/model.bin") + "; restarting download"),
            std::string::npos)
      << log.text();
}

TEST_F(DownloaderTest, WrongDigestLeavesNeitherFileNorPart) {
  tarn_test::Nginx nginx(served_.path());
  const std::string wrong = digest_of("something else");
  // A size of 0 is passed, and a failed digest removes both the .part and the final file.
  auto r = download(Client(), nginx.url("/model.bin"), dest(), wrong, 0, {}, rt::CancellationToken::none());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Checksum mismatch for model.bin: expected " + wrong + " got " + sha_);
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(DownloaderTest, CutConnectionsKeepAPrefixAndResume) {
  tarn_test::Nginx nginx(served_.path());
  tarn_test::MisbehavingServer bad(served_.path());
  // Random cut points each run; the trace records the cut so a failure can be reproduced.
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    const size_t cut = std::uniform_int_distribution<size_t>(1, kFileBytes - 1)(rng);
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string url = bad.url("/cut/" + std::to_string(cut) + "/model.bin");
    auto r = fetch(url);
    ASSERT_FALSE(r.ok());
    // Only the start of the message is fixed, since the cause after the colon varies with where
    // the connection broke.
    EXPECT_EQ(r.error().message().rfind("Download of " + url + " was interrupted: ", 0), 0u) << r.error().full();
    const uint64_t kept = file_len(part());
    // The kept .part is always an exact prefix of the file and never longer than what the server
    // sent.
    EXPECT_LE(kept, cut);
    EXPECT_EQ(read_file(part()), content_.substr(0, kept));
    r = fetch(nginx.url("/model.bin"));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(*r, DownloadOutcome::Downloaded);
    expect_complete();
    fs::remove(dest());
  }
}

TEST_F(DownloaderTest, StalledBodyFailsAndResumes) {
  tarn_test::Nginx nginx(served_.path());
  tarn_test::MisbehavingServer bad(served_.path());
  ClientSettings settings;
  // The stall path sends some data and then goes silent, so the 1 s stall timeout ends the request
  // and the .part keeps at most the 200000 bytes named in the path.
  settings.stall_timeout = std::chrono::seconds(1);
  const std::string url = bad.url("/stall/200000/model.bin");
  auto started = std::chrono::steady_clock::now();
  auto r = fetch(url, Client(settings));
  ASSERT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(r.error().message(), "Download of " + url + " was interrupted: no data arrived for 1 s");
  EXPECT_LE(file_len(part()), 200000u);
  r = fetch(nginx.url("/model.bin"));
  ASSERT_TRUE(r.ok()) << r.error().full();
  expect_complete();
}

TEST_F(DownloaderTest, FileChangedOnTheServer) {
  tarn_test::Nginx nginx(served_.path());
  // Same length, other bytes: the resumed tail does not fit the old prefix, the digest tells.
  write_part(pattern_bytes(kFileBytes, 9).substr(0, 1024 * 1024));
  auto r = fetch(nginx.url("/model.bin"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("Checksum mismatch for model.bin", 0), 0u);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(dest()));
  r = fetch(nginx.url("/model.bin"));
  ASSERT_TRUE(r.ok()) << r.error().full();
  expect_complete();
  fs::remove(dest());

  // Now shorter than the `.part`: the 416 names another length, so the download starts over.
  write_part(pattern_bytes(kFileBytes + 5000, 9));
  r = fetch(nginx.url("/model.bin"));
  // Success here means the oversized .part was discarded and the whole file fetched again, not
  // checked and rejected.
  ASSERT_TRUE(r.ok()) << r.error().full();
  expect_complete();
}

TEST_F(DownloaderTest, CompletePartAnswered416IsCheckedAndMoved) {
  tarn_test::Nginx nginx(served_.path());
  // A .part already at full length is asked for bytes from kFileBytes onward; the 416 answer is
  // taken as "complete", so the .part is checked and moved with one (size, size) report.
  write_part(content_);
  Reports reports;
  auto r = fetch(nginx.url("/model.bin"), Client(), reports.callback());
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(*r, DownloadOutcome::Downloaded);
  expect_complete();
  EXPECT_EQ(reports.seen, (std::vector<std::pair<uint64_t, uint64_t>>{{kFileBytes, kFileBytes}}));
  EXPECT_NE(nginx.access_log().find("416 bytes=" + std::to_string(kFileBytes) + "-"), std::string::npos);

  fs::remove(dest());
  // The same length with wrong bytes takes the same 416 path, fails the digest and deletes the
  // .part.
  write_part(pattern_bytes(kFileBytes, 3));
  r = fetch(nginx.url("/model.bin"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("Checksum mismatch for model.bin: expected " + sha_, 0), 0u);
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(DownloaderTest, HttpErrorsNameTheStatusAndKeepThePart) {
  tarn_test::MisbehavingServer bad(served_.path());
  struct Case {
    const char* path;
    bool with_part;
    const char* status;
  } cases[] = {{"/status/404", false, "404"}, {"/status/500", true, "500"}, {"/status/416", false, "416"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Clears any .part left by an earlier case, so only with_part decides whether one exists.
    fs::remove(part());
    if (c.with_part) write_part("prefix");
    auto r = fetch(bad.url(c.path));
    ASSERT_FALSE(r.ok());
    // Every HTTP error reads "HTTP <status> downloading <url>" and leaves an existing .part
    // untouched; a 416 with no .part is reported like any other status.
    EXPECT_EQ(r.error().message(), std::string("HTTP ") + c.status + " downloading " + bad.url(c.path));
    EXPECT_EQ(fs::exists(part()), c.with_part);
    if (c.with_part) {
      EXPECT_EQ(read_file(part()), "prefix");
    }
  }
}

TEST_F(DownloaderTest, ExistingFinalFile) {
  // A free loopback port with nothing listening, so a request there could not succeed; success
  // proves the existing file was accepted without any network call.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(tarn_test::free_loopback_port()) + "/x";
  write_file(dest(), "short");
  Reports reports;
  // With no digest, any existing file counts as present, and progress is reported once with its
  // length, here 5.
  auto r = download(Client(), nowhere, dest(), std::nullopt, 0, reports.callback(), rt::CancellationToken::none());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, DownloadOutcome::AlreadyPresent);
  EXPECT_EQ(reports.seen, (std::vector<std::pair<uint64_t, uint64_t>>{{5, 5}}));

  write_file(dest(), content_);
  std::string upper = sha_;
  // The digest comparison ignores hex letter case.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  r = download(Client(), nowhere, dest(), upper, 0, {}, rt::CancellationToken::none());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, DownloadOutcome::AlreadyPresent);

  tarn_test::Nginx nginx(served_.path());
  tarn_test::LogCapture log;
  // A final file whose digest does not match is warned about and downloaded again, not reported as
  // present.
  write_file(dest(), "damaged");
  r = fetch(nginx.url("/model.bin"));
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(*r, DownloadOutcome::Downloaded);
  expect_complete();
  EXPECT_NE(log.text().find("  WARN tarn_core::runtime::downloader: Existing file " + display_path(dest()) +
                            " does not match its expected hash; downloading again"),
            std::string::npos)
      << log.text();
}

TEST_F(DownloaderTest, CancelBeforeTheHeadAndHeadTimeout) {
  tarn_test::MisbehavingServer bad(served_.path());
  tarn_test::LogCapture log;
  write_part("kept as it is");
  rt::CancellationToken cancel;
  // The /no-head path never sends response headers, so the cancel lands while the request waits
  // for them.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = fetch(bad.url("/no-head"), Client(), {}, cancel);
  canceller.join();
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(*r, DownloadOutcome::Cancelled);
  // The cancel returns within 3 s, leaves the .part as it was and logs nothing.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(read_file(part()), "kept as it is");
  EXPECT_EQ(log.text(), "");

  ClientSettings settings;
  // Without a cancel, the 500 ms head timeout turns the same wait into a "request timed out"
  // error, and the .part still survives.
  settings.head_timeout = std::chrono::milliseconds(500);
  r = fetch(bad.url("/no-head"), Client(settings));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Could not download " + bad.url("/no-head") + ": request timed out");
  EXPECT_EQ(read_file(part()), "kept as it is");
}

TEST_F(DownloaderTest, FullDiskStopsWithASentenceAndKeepsThePart) {
  tarn_test::Nginx nginx(served_.path());
  fs::create_directories(dest().parent_path());
  // Writing through a link to /dev/full fails with a disk-full error on every write, so the user
  // sees the plain sentence while the full error chain keeps the write failure; the link itself is
  // kept.
  fs::create_symlink("/dev/full", part());
  auto r = fetch(nginx.url("/model.bin"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "The disk is full, so the download of model.bin.part stopped; free some space and download it again");
  EXPECT_NE(r.error().full().find("Could not write " + display_path(part())), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(part()));
  EXPECT_FALSE(fs::exists(dest()));

  // A body smaller than one write still reports the full disk the same way.
  write_file(served_ / "small.bin", "tiny");
  r = download(Client(), nginx.url("/small.bin"), dest(), std::nullopt, 0, {}, rt::CancellationToken::none());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("The disk is full, so the download of model.bin.part stopped", 0), 0u)
      << r.error().full();
  EXPECT_TRUE(fs::is_symlink(part()));
}

// An empty `.part` is no prefix to resume from, and the caller's size is only a fallback total.
TEST_F(DownloaderTest, EmptyPartSendsNoRangeAndAWrongSizeDoesNotMatter) {
  tarn_test::Nginx nginx(served_.path());
  for (const bool with_part : {true, false}) {
    SCOPED_TRACE(with_part ? "empty .part" : "no .part");
    if (with_part) write_part("");
    Reports reports;
    // The caller's size of 5 is wrong, yet the first report's total comes from the server, and the
    // download still succeeds.
    auto r = download(Client(), nginx.url("/model.bin"), dest(), sha_, 5, reports.callback(),
                      rt::CancellationToken::none());
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(*r, DownloadOutcome::Downloaded);
    expect_complete();
    ASSERT_FALSE(reports.seen.empty());
    EXPECT_EQ(reports.seen.front(), std::make_pair(uint64_t{0}, uint64_t{kFileBytes}));
    fs::remove(dest());
  }
  // Both requests were plain 200s with no Range, shown as "-" in the log.
  EXPECT_EQ(nginx.access_log(), "200 -\n200 -\n");
}

TEST_F(DownloaderTest, ChunkedBodyWithoutAnyTotal) {
  tarn_test::MisbehavingServer bad(served_.path());
  Reports reports;
  // A chunked body with size 0 has no known total, so every report except the last two carries
  // total 0, and the final one gives the full size once it is known.
  auto r = download(Client(), bad.url("/chunked/model.bin"), dest(), sha_, 0, reports.callback(),
                    rt::CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().full();
  expect_complete();
  ASSERT_GE(reports.seen.size(), 2u);
  EXPECT_EQ(reports.seen.front(), std::make_pair(uint64_t{0}, uint64_t{0}));
  for (size_t i = 0; i + 2 < reports.seen.size(); ++i) EXPECT_EQ(reports.seen[i].second, 0u);
  EXPECT_EQ(reports.seen.back(), std::make_pair(uint64_t{kFileBytes}, uint64_t{kFileBytes}));
}

TEST_F(DownloaderTest, RedirectIsFollowedAndRefusedConnectionIsNamed) {
  tarn_test::Nginx nginx(served_.path());
  auto r = fetch(nginx.url("/moved/model.bin"));
  ASSERT_TRUE(r.ok()) << r.error().full();
  expect_complete();

  const std::string nowhere = "http://127.0.0.1:" + std::to_string(tarn_test::free_loopback_port()) + "/x";
  r = download(Client(), nowhere, home_ / "other.bin", std::nullopt, 0, {}, rt::CancellationToken::none());
  ASSERT_FALSE(r.ok());
  // The top message only names the URL; the refused connection appears lower in the error chain.
  EXPECT_EQ(r.error().message(), "Could not download " + nowhere);
  EXPECT_GE(r.error().chain().size(), 2u);
}

}  // namespace

namespace {

TEST_F(DownloaderTest, DownloadsOverTlsOnlyFromATrustedServer) {
  tarn_test::Nginx nginx(served_.path(), "256k", true);
  const std::string url = nginx.https_url("/model.bin");
  auto r = fetch(url);
  // Without trusting the server's certificate, the TLS request fails with the generic message and
  // no .part is created.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Could not download " + url);
  EXPECT_FALSE(fs::exists(part()));

  ClientSettings trusted;
  // Trusting its certificate through ca_file lets a 777-byte prefix resume over TLS with a 206.
  trusted.ca_file = nginx.cert_file();
  write_part(content_.substr(0, 777));
  r = fetch(url, Client(trusted));
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(*r, DownloadOutcome::Downloaded);
  expect_complete();
  EXPECT_NE(nginx.access_log().find("206 bytes=777-"), std::string::npos);
}

}  // namespace
