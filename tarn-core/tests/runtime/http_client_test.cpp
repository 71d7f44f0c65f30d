// The request primitive: status lines, its two stall rules against servers that stop talking, and a
// cancel that wakes a transfer with nothing to do at once.
#include "tarn_core/runtime/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/http_servers.h"
#include "support/test_support.h"

namespace {

namespace http = tarn_core::runtime::http_client;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(HttpClient, StatusLines) {
  struct Case {
    const char* line;
    long status;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n", 200},
      {"HTTP/1.1 404 Nope\r\n", 404},
      {"HTTP/2 206\r\n", 206},
      {"HTTP/1.1 204", 204},
      {"HTTP/1.1 20\r\n", 0},
      {"HTTP/1.1 2x0 OK\r\n", 0},
      {"HTTP/1.1  200 OK\r\n", 0},
      {"HTTP/1.1\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(http::parse_status(c.line), c.status);
  }
}

TEST(HttpClient, StallRules) {
  tarn_test::TempDir served;
  tarn_test::write_file(served / "f", std::string(4096, 'x'));
  tarn_test::MisbehavingServer bad(served.path());
  using From = http::Limits::StallFrom;
  using End = http::Outcome::End;
  struct Case {
    const char* name;
    std::string path;
    From from;
    End end;
  };
  const std::vector<Case> cases = {
      {"a body that stops, counted from the head", "/stall/100/f", From::Head, End::Stalled},
      {"a body that stops, counted from the connection", "/stall/100/f", From::Connection, End::Stalled},
      // Only a head limit bounds the wait for the head; the canceller below ends this one.
      {"no head, counted from the head", "/no-head", From::Head, End::Cancelled},
      {"no head, counted from the connection", "/no-head", From::Connection, End::Stalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.url = bad.url(c.path);
    request.limits.stall = milliseconds(300);
    request.limits.stall_from = c.from;
    tarn_core::rt::CancellationToken cancel;
    tarn_core::rt::CancellationToken finished;
    std::thread canceller([&] {
      if (tarn_core::rt::sleep_for(milliseconds(1500), finished)) cancel.cancel();
    });
    const auto outcome = http::perform(request, {}, {}, cancel);
    finished.cancel();
    canceller.join();
    EXPECT_EQ(outcome.end, c.end);
  }
}

TEST(HttpClient, ACancelWakesAnIdleTransferAtOnce) {
  tarn_test::TempDir served;
  tarn_test::MisbehavingServer bad(served.path());
  http::Request request;
  request.url = bad.url("/no-head");
  tarn_core::rt::CancellationToken cancel;
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    cancelled_at = Clock::now();
    cancel.cancel();
  });
  const auto outcome = http::perform(request, {}, {}, cancel);
  const auto ended_at = Clock::now();
  canceller.join();
  EXPECT_EQ(outcome.end, http::Outcome::End::Cancelled);
  // Without the wake-up the loop would sleep out its idle second.
  EXPECT_LT(ended_at - cancelled_at, milliseconds(500));
}

}  // namespace
