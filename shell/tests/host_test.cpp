/*
 * Starts a headless shell on a port the OS chooses, with the fixture page and a test dispatcher,
 * and drives it over HTTP. A test client logs in once with the printed token to get a session
 * cookie. The tests then check that requests with a foreign Host, Origin or cookie are refused,
 * that assets are served only from allowed folders and honour byte ranges, and that the embedded
 * page is served with optional brotli. They also cover command answers and the ACL, how at-once
 * commands and tasks run at the same time, event streams to fast and stalled clients, and the
 * runtime host.json file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include <brotli/decode.h>
#include <nlohmann/json.hpp>

#include "context.h"
#include "shell/shell.h"
#include "shell/events.h"
#include "shell/host.h"
#include "shell/scope.h"
#include "shell/tests/http_client.h"
#include "support/test_support.h"

namespace {

using nlohmann::ordered_json;
using tarn_shell_test::http_request;
using tarn_shell_test::Response;
using tarn_shell_test::SseReader;
namespace fs = std::filesystem;

// A shell in headless mode over the fixture page, with probe commands that count their runs.
class ShellHost : public ::testing::Test {
 protected:
  // First: put back once the shell below has gone.
  tarn_test::RuntimeGuard runtime_;

  // Each test gets a fresh home folder, a media folder holding clip.avi, and a shell that is
  // already running and logged in.
  void SetUp() override {
    media_ = temp_ / "home" / "videos";
    fs::create_directories(media_);
    tarn_test::write_file(media_ / "clip.avi", clip_);
    auto ctx = tarn_lib::generate_context(temp_ / "home");
    ctx.assets = &tarn_shell::fixture_assets();
    tarn_shell::Dispatcher d;
    // Names outside these lists are reported as not found. The tests expect AtOnce commands to run
    // one at a time and Task commands to run side by side.
    d.kind = [](std::string_view name) -> std::optional<tarn_shell::CommandKind> {
      if (name == "probe" || name == "fail" || name == "serial_probe") return tarn_shell::CommandKind::AtOnce;
      if (name == "slow_task" || name == "task_fail" || name == "held_task") return tarn_shell::CommandKind::Task;
      return std::nullopt;
    };
    d.run = [this](tarn_shell::Shell&, const std::string& name, const std::string& body,
                   const tarn_core::rt::CancellationToken& token) {
      // An empty body counts as {}. Malformed JSON turns into an error answer, which the client
      // sees as status 400.
      const ordered_json args = ordered_json::parse(body.empty() ? "{}" : body, nullptr, false);
      if (args.is_discarded()) return tarn_shell::CommandAnswer::error("the body is not JSON");
      if (name == "probe") {
        ++runs_;
        return tarn_shell::CommandAnswer::value(ordered_json{{"got", args}}.dump());
      }
      if (name == "fail") return tarn_shell::CommandAnswer::error("Write what the video should show.");
      if (name == "task_fail") return tarn_shell::CommandAnswer::error("outer: inner");
      if (name == "serial_probe") {
        // Keeps max_serial_ at the highest number of serial_probe calls seen inside at once. On
        // failure compare_exchange_weak reloads seen, so the loop retries until max_serial_ is at
        // least now. For example, a second overlapping call sees now=2 and raises the maximum to
        // 2.
        const int now = ++in_serial_;
        int seen = max_serial_.load();
        while (now > seen && !max_serial_.compare_exchange_weak(seen, now)) {
        }
        // The sleep widens the window, so any overlap between calls would show up in max_serial_.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --in_serial_;
        return tarn_shell::CommandAnswer::value("null");
      }
      if (name == "held_task") {
        // Counts itself as held, wakes wait_held, then blocks until a release is available and
        // uses up exactly one.
        std::unique_lock lk(gate_m_);
        ++held_;
        gate_cv_.notify_all();
        gate_cv_.wait(lk, [&] { return released_ > 0; });
        --released_;
        return tarn_shell::CommandAnswer::value("\"released\"");
      }
      // Only slow_task gets this far. It sleeps for "ms" (100 by default) and can be cut short
      // through the token.
      tarn_core::rt::sleep_for(std::chrono::milliseconds(args.value("ms", 100)), token);
      return tarn_shell::CommandAnswer::value("\"slept\"");
    };
    tarn_shell::Builder b;
    // Port 0 lets the OS pick a free port, which host()->port() then reports. The runtime folder
    // is where host.json is written.
    b.dialogs().opener().mode(tarn_shell::ShellMode::Headless).port(0).runtime_dir(temp_ / "home" / "runtime");
    // Records opener calls instead of opening anything, under m_ because requests are handled on
    // other threads.
    b.dispatcher(d).opener_handler([this](const std::string& cmd, const std::string& target) {
      std::lock_guard lk(m_);
      opened_.push_back(cmd + " " + target);
      return tarn_core::ok();
    });
    auto app = b.build(std::move(ctx));
    ASSERT_TRUE(app) << app.error().full();
    app_ = *app;
    // With true here, files in subfolders are also served, as "sub/deep clip.avi" shows in the
    // scope test.
    ASSERT_TRUE(app_->asset_scope().allow(media_, true));
    // run blocks until exit is called, so it gets its own thread. TearDown calls exit and joins
    // it.
    runner_ = std::thread([this] { exit_code_ = app_->run({}); });
    port_ = app_->host()->port();
    login();
  }

  void TearDown() override {
    if (app_) app_->exit(0);
    if (runner_.joinable()) runner_.join();
  }

  // A GET with the token answers 302 and sets the session cookie. Only the name=value part before
  // the first ';' is kept to send back.
  void login() {
    Response r = http_request(port_, "GET", "/?token=" + app_->host()->token(), {});
    ASSERT_EQ(r.status, 302);
    const std::string set = r.header("set-cookie");
    EXPECT_NE(set.find("HttpOnly"), std::string::npos);
    EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
    cookie_ = set.substr(0, set.find(';'));
  }

  std::map<std::string, std::string> auth(std::map<std::string, std::string> h = {}) {
    h["Cookie"] = cookie_;
    return h;
  }

  Response ipc(const std::string& command, const std::string& body = "{}") {
    return http_request(port_, "POST", "/__ipc/" + command, auth(), body);
  }

  // Percent-encodes every byte except letters, digits, '.', '-' and '_', so the whole absolute
  // path becomes one segment. For example, "/a b" becomes "%2Fa%20b". The buffer holds "%XX" plus
  // the NUL, and reading as unsigned char keeps isalnum defined for high bytes.
  std::string asset_target(const std::string& path) {
    std::string enc;
    for (unsigned char c : path) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
        enc += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        enc += buf;
      }
    }
    return "/__asset/" + enc;
  }

  tarn_test::TempDir temp_;
  fs::path media_;
  // 16 header bytes plus 1000 filler bytes make a 1016-byte file, which the range cases below are
  // worked against.
  const std::string clip_ = std::string("RIFF....AVI LIST") + std::string(1000, 'x');
  std::shared_ptr<tarn_shell::Shell> app_;
  std::thread runner_;
  int exit_code_ = -1;
  uint16_t port_ = 0;
  std::string cookie_;
  std::atomic<int> runs_{0};
  std::atomic<int> in_serial_{0}, max_serial_{0};
  std::mutex m_;
  std::vector<std::string> opened_;

  // held_task waits here until the test lets one go.
  void wait_held(int count) {
    std::unique_lock lk(gate_m_);
    gate_cv_.wait(lk, [&] { return held_ >= count; });
  }
  // Adds permits under the lock and notifies after releasing it. Each permit lets exactly one
  // held_task return.
  void release(int count) {
    {
      std::lock_guard lk(gate_m_);
      released_ += count;
    }
    gate_cv_.notify_all();
  }
  std::mutex gate_m_;
  std::condition_variable gate_cv_;
  // held_ counts every held_task since SetUp and is never decremented, so a later wait_held must
  // include earlier ones.
  int held_ = 0;
  int released_ = 0;
};

// Every case must be refused with 403 without running probe. This covers a Host that only starts
// like ours, our name with another port, an empty Host, a "null" Origin, and a missing or wrong
// cookie.
TEST_F(ShellHost, RefusesEveryRequestThatIsNotOurPage) {
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  const std::string origin = "http://" + own;
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    bool with_cookie;
  };
  const std::vector<Case> cases = {
      {"foreign host", {{"Host", "evil.example"}}, true},
      {"host that starts like ours", {{"Host", "localhost.evil.example"}}, true},
      {"host with our name and another port", {{"Host", "localhost:1"}}, true},
      {"empty host", {{"Host", ""}}, true},
      {"foreign origin", {{"Origin", "http://evil.example"}}, true},
      {"null origin", {{"Origin", "null"}}, true},
      {"origin with another port", {{"Origin", "http://127.0.0.1:1"}}, true},
      {"no cookie", {}, false},
      {"wrong cookie", {{"Cookie", "tarn_session=0000"}}, false},
  };
  for (const Case& c : cases) {
    auto h = c.headers;
    if (c.with_cookie) h["Cookie"] = cookie_;
    Response r = http_request(port_, "POST", "/__ipc/probe", h, "{}");
    EXPECT_EQ(r.status, 403) << c.name;
  }
  EXPECT_EQ(runs_.load(), 0) << "a refused request ran its command";

  // A wrong token neither logs in nor runs anything.
  Response wrong = http_request(port_, "GET", "/?token=" + std::string(64, '0'), {});
  // A wrong token answers 403 and sets no cookie.
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.header("set-cookie"), "");
  // Without the cookie even the page, the event stream and assets are refused.
  EXPECT_EQ(http_request(port_, "GET", "/", {}).status, 403);
  EXPECT_EQ(http_request(port_, "GET", "/__events", {}).status, 403);
  EXPECT_EQ(http_request(port_, "GET", asset_target((media_ / "clip.avi").string()), {}).status, 403);

  // Our own names and origin pass.
  EXPECT_EQ(http_request(port_, "POST", "/__ipc/probe", auth({{"Origin", origin}}), "{}").status, 200);
  EXPECT_EQ(http_request(port_, "POST", "/__ipc/probe",
                         auth({{"Host", "localhost:" + std::to_string(port_)}, {"Origin", "http://localhost:" + std::to_string(port_)}}), "{}")
                .status,
            200);
  EXPECT_EQ(runs_.load(), 2);
}

// Only regular files whose real location is inside an allowed folder are served. ".." paths,
// symlinks that lead out, folders, missing files and relative paths all answer 403, and the body
// must never contain the outside file's text.
TEST_F(ShellHost, ServesFilesInsideTheScopeOnly) {
  const fs::path outside = temp_ / "outside";
  fs::create_directories(outside / "folder");
  tarn_test::write_file(outside / "secret.txt", "secret");
  fs::create_symlink(outside / "secret.txt", media_ / "link.txt");
  fs::create_directory_symlink(outside, media_ / "linkdir");
  fs::create_directories(media_ / "sub");
  tarn_test::write_file(media_ / "sub" / "deep clip.avi", clip_);
  struct Case {
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {(media_ / ".." / "outside" / "secret.txt").string(), 403},
      {media_.string() + "/../../outside/secret.txt", 403},
      {(media_ / "link.txt").string(), 403},
      {(media_ / "linkdir" / "secret.txt").string(), 403},
      {(outside / "folder").string(), 403},
      {(outside / "secret.txt").string(), 403},
      {media_.string(), 403},
      {(media_ / "sub").string(), 403},
      {(media_ / "missing.avi").string(), 403},
      {"relative/clip.avi", 403},
      {(media_ / "clip.avi").string(), 200},
      {(media_ / "sub" / "deep clip.avi").string(), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Response r = http_request(port_, "GET", asset_target(c.path), auth());
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, clip_);
      EXPECT_EQ(r.header("accept-ranges"), "bytes");
    } else {
      EXPECT_EQ(r.body.find("secret"), std::string::npos);
    }
  }
  // A folder allowed later is served from then on.
  EXPECT_EQ(http_request(port_, "GET", asset_target((outside / "secret.txt").string()), auth()).status, 403);
  // Allowing a folder while the shell runs takes effect for the next request.
  ASSERT_TRUE(app_->asset_scope().allow(outside, true));
  EXPECT_EQ(http_request(port_, "GET", asset_target((outside / "secret.txt").string()), auth()).status, 200);
}

TEST_F(ShellHost, AnswersRanges) {
  const std::string target = asset_target((media_ / "clip.avi").string());
  const std::string size = std::to_string(clip_.size());
  struct Case {
    const char* range;
    int status;
    std::string content_range;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"bytes=0-3", 206, "bytes 0-3/" + size, "RIFF"},
      {"bytes=8-", 206, "bytes 8-" + std::to_string(clip_.size() - 1) + "/" + size, clip_.substr(8)},
      {"bytes=-4", 206, "bytes " + std::to_string(clip_.size() - 4) + "-" + std::to_string(clip_.size() - 1) + "/" + size,
       clip_.substr(clip_.size() - 4)},
      {"bytes=4-100000", 206, "bytes 4-" + std::to_string(clip_.size() - 1) + "/" + size, clip_.substr(4)},
      {"bytes=100000-", 416, "bytes */" + size, ""},
      {"items=0-3", 200, "", clip_},
      // Each number: 1 to 19 ASCII digits, no sign and no white space; any other form serves the whole file.
      {"bytes=0000000000000000000-3", 206, "bytes 0-3/" + size, "RIFF"},
      {"bytes=00000000000000000000-3", 200, "", clip_},
      {"bytes=0-0000000000000000003", 206, "bytes 0-3/" + size, "RIFF"},
      {"bytes=0-00000000000000000003", 200, "", clip_},
      {"bytes=-0000000000000000004", 206,
       "bytes " + std::to_string(clip_.size() - 4) + "-" + std::to_string(clip_.size() - 1) + "/" + size,
       clip_.substr(clip_.size() - 4)},
      {"bytes=-00000000000000000004", 200, "", clip_},
      {"bytes=9999999999999999999-", 416, "bytes */" + size, ""},
      {"bytes=+0-3", 200, "", clip_},
      {"bytes=0-+3", 200, "", clip_},
      {"bytes= 0-3", 200, "", clip_},
      {"bytes=0 -3", 200, "", clip_},
      {"bytes=0-3x", 200, "", clip_},
      {"bytes=3-1", 200, "", clip_},
      {"bytes=-0", 416, "bytes */" + size, ""},
  };
  for (const Case& c : cases) {
    Response r = http_request(port_, "GET", target, auth({{"Range", c.range}}));
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
  }
}

// The page must carry a CSP with default-src 'self', and the bridge script tag must come before
// the module script.
TEST_F(ShellHost, ServesTheEmbeddedPage) {
  Response index = http_request(port_, "GET", "/", auth());
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(index.header("content-security-policy").find("default-src 'self'"), std::string::npos);
  const size_t bridge = index.body.find("<script src=\"/__bridge.js\"></script>");
  ASSERT_NE(bridge, std::string::npos);
  EXPECT_LT(bridge, index.body.find("type=\"module\""));
  // A page's own path falls back to the document.
  EXPECT_EQ(http_request(port_, "GET", "/chat/some-page", auth()).body, index.body);

  // Without br in Accept-Encoding the asset comes back decoded with no Content-Encoding header.
  // With br it comes back compressed, and decoding it into a buffer of exactly the plain size must
  // reproduce the plain body.
  Response plain = http_request(port_, "GET", "/assets/fixture.js", auth());
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("content-encoding"), "");
  EXPECT_NE(plain.body.find("__TARN_HOST__"), std::string::npos);
  Response br = http_request(port_, "GET", "/assets/fixture.js", auth({{"Accept-Encoding", "gzip, deflate, br"}}));
  ASSERT_EQ(br.status, 200);
  EXPECT_EQ(br.header("content-encoding"), "br");
  std::string out(plain.body.size(), '\0');
  size_t n = out.size();
  ASSERT_EQ(BrotliDecoderDecompress(br.body.size(), reinterpret_cast<const uint8_t*>(br.body.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  EXPECT_EQ(out, plain.body);

  Response script = http_request(port_, "GET", "/__bridge.js", auth());
  EXPECT_NE(script.body.find("__TARN_HOST__"), std::string::npos);
}

// Unknown names, including a different case, answer 400 "Command X not found". Plugin commands
// arrive with ':' and '|' percent-encoded. The ACL refuses set_title, set_fullscreen and a
// non-main window label. The opener allows only https and mailto URLs and paths inside the scope,
// so a path that climbs out with ".." is refused.
TEST_F(ShellHost, CommandAnswersAndErrors) {
  struct Case {
    std::string command;
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"probe", R"({"a":1})", 200, R"({"got":{"a":1}})"},
      {"probe", "", 200, R"({"got":{}})"},
      {"fail", "{}", 400, R"("Write what the video should show.")"},
      {"task_fail", "{}", 400, R"("outer: inner")"},
      {"slow_task", R"({"ms":1})", 200, R"("slept")"},
      {"Probe", "{}", 400, R"("Command Probe not found")"},
      {"probex", "{}", 400, R"("Command probex not found")"},
      {"", "{}", 400, R"("Command  not found")"},
      {"plugin%3Awindow%7Cset_title", R"({"title":"x"})", 400, R"("Command plugin:window|set_title not allowed by ACL")"},
      {"plugin%3Awindow%7Cset_fullscreen", "{}", 400, R"("Command plugin:window|set_fullscreen not allowed by ACL")"},
      {"plugin%3Awindow%7Cset_size", R"({"width":1000,"height":700})", 200, "null"},
      {"plugin%3Awindow%7Ccenter", "{}", 200, "null"},
      {"plugin%3Awindow%7Cshow", "{}", 200, "null"},
      {"plugin%3Awindow%7Cis_visible", "{}", 200, "true"},
      {"plugin%3Awindow%7Cshow", R"({"label":"other"})", 400, R"("Command plugin:window|show not allowed by ACL")"},
      {"plugin%3Aopener%7Copen_url", R"({"url":"file:///etc/passwd"})", 400,
       R"("Command plugin:opener|open_url not allowed by ACL")"},
      {"plugin%3Aopener%7Copen_url", R"({"url":"https://example.com/a"})", 200, "null"},
      {"plugin%3Aopener%7Copen_url", R"({"url":"mailto:a@b.c"})", 200, "null"},
      {"plugin%3Aopener%7Copen_path", R"({"path":"/etc/passwd"})", 400,
       R"("Command plugin:opener|open_path not allowed by ACL")"},
      {"plugin%3Aopener%7Copen_path", R"({"path":")" + (temp_ / "home" / ".." / "x").string() + R"("})", 400,
       R"("Command plugin:opener|open_path not allowed by ACL")"},
      {"plugin%3Aopener%7Copen_path", R"({"path":")" + media_.string() + R"("})", 200, "null"},
      {"plugin%3Adialog%7Copen", R"({"options":{"directory":true}})", 200, "null"},
  };
  for (const Case& c : cases) {
    Response r = ipc(c.command, c.body);
    EXPECT_EQ(r.status, c.status) << c.command << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.command << " " << c.body;
  }
  std::lock_guard lk(m_);
  // Only the permitted opener calls reach the handler, in the order they were made.
  EXPECT_EQ(opened_, (std::vector<std::string>{"open_url https://example.com/a", "open_url mailto:a@b.c",
                                                "open_path " + media_.string()}));
  Response bad = ipc("probe", "{not json");
  EXPECT_EQ(bad.status, 400);
}

// One held task stays blocked while eight serial_probe calls all finish. A maximum of 1 shows they
// ran one at a time, and the task still pending shows tasks run apart from at-once commands.
TEST_F(ShellHost, AtOnceCommandsRunOneAtATimeAndTasksDoNotHoldThemUp) {
  auto held = std::async(std::launch::async, [&] { return ipc("held_task"); });
  wait_held(1);
  std::vector<std::future<Response>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [&] { return ipc("serial_probe"); }));
  // Every one of them answers while the task is still held.
  for (auto& c : calls) EXPECT_EQ(c.get().status, 200);
  EXPECT_EQ(max_serial_.load(), 1);
  EXPECT_FALSE(held.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
  release(1);
  EXPECT_EQ(held.get().body, "\"released\"");
  // Two tasks run side by side: both are held at once before either is let go.
  auto a = std::async(std::launch::async, [&] { return ipc("held_task"); });
  auto b = std::async(std::launch::async, [&] { return ipc("held_task"); });
  // 3 is one earlier held_task plus these two, so both are blocked at the same moment before any
  // release.
  wait_held(3);
  release(2);
  EXPECT_EQ(a.get().status, 200);
  EXPECT_EQ(b.get().status, 200);
}

// Waits until the event hub reports both clients before emitting. Each reader must then see all
// 2000 events in order, with the embedded newline intact through the stream framing.
TEST_F(ShellHost, EventsReachEveryClientInOrder) {
  tarn_shell_test::SseReader a(port_, cookie_), b(port_, cookie_);
  EXPECT_EQ(a.status_line(), "HTTP/1.1 200 OK");
  for (int i = 0; i < 50 && app_->events().clients() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(app_->events().clients(), 2u);
  constexpr int kCount = 2000;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) app_->emit("tarn:video", ordered_json{{"n", i}, {"text", "line\nbreak"}});
  });
  for (tarn_shell_test::SseReader* r : {&a, &b}) {
    for (int i = 0; i < kCount; ++i) {
      auto [event, data] = r->next();
      ASSERT_EQ(event, "tarn:video");
      auto j = ordered_json::parse(data);
      ASSERT_EQ(j["n"].get<int>(), i);
      ASSERT_EQ(j["text"], "line\nbreak");
    }
  }
  producer.join();
}

TEST_F(ShellHost, AStalledClientNeverHoldsUpTheEmitter) {
  // This client subscribes and then never reads: its socket buffers fill and its queue drops.
  tarn_shell_test::SseReader stalled(port_, cookie_);
  // Emitting only starts once the stalled client counts as subscribed, so the test really covers a
  // subscriber that never reads.
  for (int i = 0; i < 1000 && app_->events().clients() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(app_->events().clients(), 1u);
  const std::string big(4096, 'x');
  // 200 MB is far more than the socket buffers hold: an emitter that waited on this client would
  // never get through, so the limit only has to be finite, not fast (a loaded machine is slow).
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 50000; ++i) app_->emit("tarn:chat", ordered_json{{"n", i}, {"pad", big}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  // The live client still gets what follows.
  tarn_shell_test::SseReader live(port_, cookie_);
  // The live client is waited for before the emit, so that it receives tarn:update.
  for (int i = 0; i < 1000 && app_->events().clients() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  app_->emit("tarn:update", ordered_json{{"ok", true}});
  EXPECT_EQ(live.next().first, "tarn:update");
}

// While the shell runs, host.json is mode 0600 and holds the URL, a 64-character token and this
// process id. setup sees only the "main" window, run returns the exit code given to exit, and the
// file still exists during the Exit event but is gone after run returns.
TEST(ShellHostFile, WrittenPrivateWhileServingAndRemovedAtExit) {
  tarn_test::RuntimeGuard runtime;
  tarn_test::TempDir temp;
  auto ctx = tarn_lib::generate_context(temp.path());
  ctx.assets = &tarn_shell::fixture_assets();
  tarn_shell::Builder b;
  b.mode(tarn_shell::ShellMode::Headless).port(0).runtime_dir(temp.path() / "runtime");
  bool setup_ran = false;
  b.setup([&](tarn_shell::Shell& app) {
    setup_ran = app.window("main") != nullptr && app.window("other") == nullptr;
    return tarn_core::ok();
  });
  auto app = b.build(std::move(ctx));
  ASSERT_TRUE(app);
  const fs::path file = temp.path() / "runtime" / "host.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto j = ordered_json::parse(tarn_test::read_file(file));
  EXPECT_EQ(j["url"], (*app)->host()->url());
  EXPECT_EQ(j["token"].get<std::string>().size(), 64u);
  EXPECT_EQ(j["pid"].get<int>(), ::getpid());
  bool exit_event = false;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*app)->exit(3);
  });
  const int code = (*app)->run([&](tarn_shell::Shell&, tarn_shell::RunEvent e) {
    exit_event = e == tarn_shell::RunEvent::Exit && fs::exists(file);
  });
  stopper.join();
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(setup_ran);
  EXPECT_TRUE(exit_event);
  EXPECT_FALSE(fs::exists(file));
}

// A plain file where the runtime folder should be makes build fail with a "Could not create" error
// instead of building a shell.
TEST(ShellHostFile, AFileWhereTheRuntimeFolderMustGoFailsTheBuild) {
  tarn_test::RuntimeGuard runtime;
  tarn_test::TempDir temp;
  tarn_test::write_file(temp.path() / "runtime", "not a folder");
  auto ctx = tarn_lib::generate_context(temp.path());
  ctx.assets = &tarn_shell::fixture_assets();
  tarn_shell::Builder b;
  b.mode(tarn_shell::ShellMode::Headless).port(0).runtime_dir(temp.path() / "runtime");
  auto app = b.build(std::move(ctx));
  ASSERT_FALSE(app);
  EXPECT_NE(app.error().full().find("Could not create"), std::string::npos) << app.error().full();
}

}  // namespace
