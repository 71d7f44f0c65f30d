// The pooled delta payloads: the event they stand for, and a held one left alone while others are reused.
#include "tarn_core/chat/reply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarn_core::chat {
namespace {

using nlohmann::ordered_json;

TEST(ChatDeltaPayload, IsTheDeltaEventWithItsTextsMadeWritable) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"r-1", "word "},
      {"a-request-id-longer-than-a-short-string", std::string(100, 'x')},
      {"r", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"r", ""},
      {"bad\xff", "text"},
      {"r", "bad\xc3"},
  };
  for (const auto& [id, piece] : cases) {
    SCOPED_TRACE(id + " / " + piece);
    const ui_events::Payload got = delta_payload(id, piece);
    const ui_events::Payload want =
        ui_events::make_payload(ordered_json{{"kind", "delta"}, {"requestId", id}, {"text", piece}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), want->dump());
  }
}

// Payloads are reused once let go: one still held must never change, whichever thread lets the
// others go and however long their texts were.
TEST(ChatDeltaPayload, AHeldPayloadKeepsItsTextsWhileOthersAreReused) {
  const ui_events::Payload held = delta_payload("held", "first piece");
  const std::string held_text = held->dump();
  std::mutex m;
  std::vector<std::pair<ui_events::Payload, std::string>> handed;  // let go by the next thread
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &m, &handed, &wrong] {
      for (int i = 0; i < 3000; ++i) {
        const std::string id = "r" + std::to_string(t);
        const std::string piece = i % 500 == 0 ? std::string(5000, 'x') : std::to_string(i) + " ";
        auto p = delta_payload(id, piece);
        const std::string want = ordered_json{{"kind", "delta"}, {"requestId", id}, {"text", piece}}.dump();
        if (p->dump() != want) ++wrong;
        std::pair<ui_events::Payload, std::string> other;
        {
          std::lock_guard lk(m);
          if (i % 2 == 0) {
            handed.emplace_back(std::move(p), want);
          } else if (!handed.empty()) {
            other = std::move(handed.back());
            handed.pop_back();
          }
        }
        if (other.first && other.first->dump() != other.second) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& [p, want] : handed) EXPECT_EQ(p->dump(), want);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(held->dump(), held_text);
}

}  // namespace
}  // namespace tarn_core::chat
