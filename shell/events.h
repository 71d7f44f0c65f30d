// Fans the application's events out to every Server-Sent Events client, in the order emitted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarn_shell {

// One client's queue of framed SSE messages. The emitter only appends; a slow client loses its
// oldest messages instead of holding anyone up.
class SseClient {
 public:
  explicit SseClient(size_t capacity) : capacity_(capacity) {}

  void push(std::shared_ptr<const std::string> frame);
  // Waits for frames; false once closed. `dropped` gets how many were lost since the last take.
  bool take(std::vector<std::shared_ptr<const std::string>>& out, uint64_t& dropped,
            std::chrono::milliseconds wait);
  void close();

 private:
  const size_t capacity_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  uint64_t dropped_ = 0;
  bool closed_ = false;
};

class EventHub {
 public:
  static constexpr size_t kDefaultClientCapacity = 8192;
  explicit EventHub(size_t client_capacity = kDefaultClientCapacity) : capacity_(client_capacity) {}

  // Never blocks on a client.
  void emit(const std::string& name, const nlohmann::ordered_json& payload);
  void emit_raw(const std::string& name, const std::string& payload_json);

  std::shared_ptr<SseClient> subscribe();
  void unsubscribe(const std::shared_ptr<SseClient>& client);
  void close_all();
  size_t clients() const;

  // Called when a client lost events (for the log and the benchmark).
  void set_lag_observer(std::function<void(uint64_t)> fn);
  void report_lag(uint64_t dropped);
  uint64_t lagged_total() const { return lagged_.load(); }

 private:
  const size_t capacity_;
  mutable std::mutex m_;  // guards clients_ and the emit order
  std::vector<std::shared_ptr<SseClient>> clients_;
  std::function<void(uint64_t)> lag_observer_;
  std::atomic<uint64_t> lagged_{0};
};

// "event: <name>\ndata: <json>\n\n"
std::string sse_frame(const std::string& name, const std::string& payload_json);

}  // namespace tarn_shell
