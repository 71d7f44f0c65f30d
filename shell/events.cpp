/*
 * EventHub formats each emitted payload once into a Server-Sent Events frame with sse_frame, then
 * shares that one string among the bounded queues of every subscribed SseClient. A reader, one per
 * client connection, drains its queue in batches with take, which also hands back how many frames
 * were evicted while it lagged. The reader passes that count to report_lag. unsubscribe and
 * close_all close queues so that a blocked take returns false. The hub's mutex guards the client
 * list and the observer, while each client's own mutex guards its queue.
 */
#include "shell/events.h"

#include <nlohmann/json.hpp>

#include "tarn_core/logging.h"

namespace tarn_shell {

// Each raw line break in the payload starts a new "data:" line and carriage returns are dropped,
// so "a\nb" under the name "x" becomes "event: x\ndata: a\ndata: b\n\n".
std::string sse_frame(const std::string& name, const std::string& payload_json) {
  std::string f;
  // The 16 extra bytes cover the fixed "event: ", "\ndata: " and "\n\n" text exactly; extra data
  // lines may reallocate.
  f.reserve(name.size() + payload_json.size() + 16);
  f += "event: ";
  f += name;
  f += "\ndata: ";
  // Compact JSON has no raw line breaks; a payload given as text may.
  for (char c : payload_json) {
    if (c == '\n') {
      f += "\ndata: ";
    } else if (c != '\r') {
      f += c;
    }
  }
  f += "\n\n";
  return f;
}

void SseClient::push(std::shared_ptr<const std::string> frame) {
  {
    std::lock_guard lk(m_);
    if (closed_) return;
    // A full queue evicts its oldest frame: with capacity 8192 and no take, the 8193rd push drops
    // the first and dropped_ becomes 1.
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(frame));
  }
  cv_.notify_one();
}

bool SseClient::take(std::vector<std::shared_ptr<const std::string>>& out, uint64_t& dropped,
                     std::chrono::milliseconds wait) {
  std::unique_lock lk(m_);
  // A timeout with nothing queued still returns true with an empty `out`, which the reader treats
  // as time for a ping.
  cv_.wait_for(lk, wait, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return false;
  out.assign(queue_.begin(), queue_.end());
  queue_.clear();
  dropped = dropped_;
  dropped_ = 0;
  return true;
}

void SseClient::close() {
  {
    std::lock_guard lk(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

void EventHub::emit(const std::string& name, const nlohmann::ordered_json& payload) {
  std::string text;
  try {
    // The replace handler substitutes invalid UTF-8 instead of throwing; anything else that throws
    // sends the payload as null.
    text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (...) {
    text = "null";
  }
  emit_raw(name, text);
}

void EventHub::emit_raw(const std::string& name, const std::string& payload_json) {
  auto frame = std::make_shared<const std::string>(sse_frame(name, payload_json));
  // Pushing under the hub's lock keeps one order for every client; a push never waits on I/O.
  std::lock_guard lk(m_);
  for (const auto& c : clients_) c->push(frame);
}

std::shared_ptr<SseClient> EventHub::subscribe() {
  // The new client sees only frames emitted after this point.
  auto c = std::make_shared<SseClient>(capacity_);
  std::lock_guard lk(m_);
  clients_.push_back(c);
  return c;
}

void EventHub::unsubscribe(const std::shared_ptr<SseClient>& client) {
  // Closing first wakes a reader blocked in take so it returns false.
  client->close();
  std::lock_guard lk(m_);
  std::erase(clients_, client);
}

void EventHub::close_all() {
  std::vector<std::shared_ptr<SseClient>> all;
  {
    std::lock_guard lk(m_);
    // Clients are closed after the lock is released, so the hub is never held while their waiters
    // wake.
    all.swap(clients_);
  }
  for (const auto& c : all) c->close();
}

size_t EventHub::clients() const {
  std::lock_guard lk(m_);
  return clients_.size();
}

void EventHub::set_lag_observer(std::function<void(uint64_t)> fn) {
  std::lock_guard lk(m_);
  lag_observer_ = std::move(fn);
}

void EventHub::report_lag(uint64_t dropped) {
  lagged_ += dropped;
  TARN_WARN("tarn_shell::events", "An event stream client fell behind; {} events skipped", dropped);
  std::function<void(uint64_t)> fn;
  {
    std::lock_guard lk(m_);
    // The observer is copied under the lock and called outside it, so it may itself call
    // set_lag_observer without deadlocking.
    fn = lag_observer_;
  }
  if (fn) fn(dropped);
}

}  // namespace tarn_shell
