// The sidebar's list over 1,000 stored conversations of about 50 KB each: ChatStore::list against
// `jq -c '{id, title, updatedAt}'` over the same files, best of five each, in one run. Both read
// every file whole. Passes at most 1.0 times jq's time.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "tarn-core/tests/support/test_support.h"
#include "tarn_core/chat/store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

namespace {

constexpr int kConversations = 1000;
constexpr size_t kTargetBytes = 50 * 1024;
constexpr int kRounds = 5;
constexpr double kAllowed = 1.0;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A conversation as the page stores it: messages with text, escapes and tool runs, until it is
// about kTargetBytes long.
ordered_json conversation(int n, std::mt19937& rng) {
  static const char* kWords[] = {"the", "fox", "runs", "über", "snow", "\"quoted\"", "line\nbreak", "pictures",
                                 "of", "a", "boat", "at", "dawn", "tab\there", "video", "clip"};
  ordered_json messages = ordered_json::array();
  size_t bytes = 0;
  for (int m = 0; bytes < kTargetBytes; ++m) {
    std::string text;
    const int words = 40 + static_cast<int>(rng() % 80);
    for (int w = 0; w < words; ++w) text += std::string(kWords[rng() % 16]) + " ";
    ordered_json message = {{"id", "m-" + std::to_string(m)}, {"role", m % 2 ? "assistant" : "user"},
                            {"parts", ordered_json::array({{{"type", "text"}, {"text", text}}})}};
    if (m % 7 == 3) {
      message["toolRuns"] = ordered_json::array(
          {{{"name", "make_image"}, {"status", "done"}, {"arguments", {{"prompt", text}}},
            {"picture", {{"id", "p-" + std::to_string(m)}, {"width", 1024}, {"height", 1024}, {"elapsedMs", 8123}}}}});
    }
    bytes += message.dump().size();
    messages.push_back(std::move(message));
  }
  return ordered_json{{"id", "c-" + std::to_string(n)},
                      {"title", "Conversation " + std::to_string(n)},
                      {"updatedAt", 1765000000000LL + n * 977 % 100000},
                      {"messages", std::move(messages)}};
}

}  // namespace

int main() {
  tarn_test::TempDir temp;
  const fs::path dir = temp / "chats";
  const tarn_core::chat::ChatStore store(dir);
  std::mt19937 rng(7);
  size_t total = 0;
  for (int n = 0; n < kConversations; ++n) {
    const auto c = conversation(n, rng);
    if (!store.save(c).ok()) {
      std::fprintf(stderr, "a save failed\n");
      return 2;
    }
    total += c.dump().size();
  }

  // jq's process start is part of its time, as the list's is of ours: one jq over every file.
  const std::string jq = "cd '" + dir.string() + "' && jq -c '{id, title, updatedAt}' *.json > /dev/null";
  double best_jq = 1e9, best_ours = 1e9;
  size_t listed = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t = Clock::now();
    const int status = std::system(jq.c_str());
    const double jq_s = seconds_since(t);
    if (status != 0) {
      std::fprintf(stderr, "jq failed\n");
      return 2;
    }
    best_jq = std::min(best_jq, jq_s);

    t = Clock::now();
    listed = store.list().size();
    best_ours = std::min(best_ours, seconds_since(t));
  }
  if (listed != static_cast<size_t>(kConversations)) {
    std::fprintf(stderr, "the list holds %zu conversations\n", listed);
    return 2;
  }
  const double ratio = best_ours / best_jq;
  std::printf("chat_store: %d conversations, %.1f MB; jq %.3f s, ChatStore::list %.3f s, ratio %.2f (at most %.1f)\n",
              kConversations, static_cast<double>(total) / 1e6, best_jq, best_ours, ratio, kAllowed);
  return ratio <= kAllowed ? 0 : 1;
}
