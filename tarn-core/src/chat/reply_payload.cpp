// The delta payloads of a streaming reply, pooled and reused across the threads that let them go.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarn_core/chat/reply.h"
#include "tarn_core/chat/reply_internal.h"

namespace tarn_core::chat {

using nlohmann::ordered_json;

namespace {

// A delta's payload, kept for a later piece once its last reader lets it go. A long reply would
// otherwise pay six allocations a piece, most of them freed on the bus reader's thread, where each
// free contends with the reply thread's next allocation for the allocator's lock.
struct PooledDelta {
  PooledDelta() : json(ordered_json::object()) {
    auto& members = json.get_ref<ordered_json::object_t&>();
    members.reserve(3);
    members.emplace_back("kind", "delta");
    members.emplace_back("requestId", "");
    members.emplace_back("text", "");
    // The members never move: the object gets no other member, and each text has a place of its own.
    request_id_ = &members.begin()[1].second.get_ref<std::string&>();
    text_ = &members.begin()[2].second.get_ref<std::string&>();
  }
  std::string& request_id() { return *request_id_; }
  std::string& text() { return *text_; }

  ordered_json json;
  std::string* request_id_ = nullptr;
  std::string* text_ = nullptr;
  // Room for the shared pointer's control block, so that needs no allocation either.
  alignas(std::max_align_t) unsigned char block[64];
  PooledDelta* next = nullptr;
};

class DeltaPool;
DeltaPool& pool();

// What one thread holds of the pool. Plain data, so it can still be used while the thread ends.
struct LocalDeltas {
  PooledDelta* taking = nullptr;
  PooledDelta* giving = nullptr;
  PooledDelta* giving_last = nullptr;
  size_t given = 0;
  bool gone = false;
};
thread_local LocalDeltas t_deltas;

// Payloads come back on whichever thread lets them go last. Each thread gathers what it lets go in
// a batch of its own and pushes whole batches onto one shared list; a thread that makes payloads
// reuses its own batch first, the payload it let go last first of all, then takes the whole shared
// list at once. Nothing is ever popped from the shared list by two threads, and the threads touch it
// once a batch, not once a piece.
class DeltaPool {
 public:
  // Payloads alive beyond this are freed when let go, not kept.
  static constexpr size_t kMaxAlive = 4096;
  static constexpr size_t kBatch = 32;
  // A text that grew past this is not kept for the next piece.
  static constexpr size_t kMaxKeptText = 4096;

  PooledDelta* take() {
    LocalDeltas& local = local_list();
    if (!local.gone) {
      // The payload this thread let go last comes first: its memory was just touched.
      if (PooledDelta* d = local.giving) {
        local.giving = d->next;
        --local.given;
        return d;
      }
      if (!local.taking) local.taking = returned_.exchange(nullptr, std::memory_order_acquire);
      if (PooledDelta* d = local.taking) {
        local.taking = d->next;
        return d;
      }
    }
    alive_.fetch_add(1, std::memory_order_relaxed);
    return new PooledDelta();
  }

  void give_back(PooledDelta* d) noexcept {
    if (alive_.load(std::memory_order_relaxed) > kMaxAlive) {
      alive_.fetch_sub(1, std::memory_order_relaxed);
      delete d;
      return;
    }
    if (d->request_id().capacity() > kMaxKeptText) std::string().swap(d->request_id());
    if (d->text().capacity() > kMaxKeptText) std::string().swap(d->text());
    LocalDeltas& local = local_list();
    if (local.gone) {
      push(d, d);
      return;
    }
    if (!local.giving) local.giving_last = d;
    d->next = local.giving;
    local.giving = d;
    if (++local.given < kBatch) return;
    push(local.giving, local.giving_last);
    local.giving = nullptr;
    local.given = 0;
  }

 private:
  // Hands back what a thread still holds when it ends; payloads let go after that go straight to
  // the shared list.
  struct Flush {
    ~Flush() {
      LocalDeltas& local = t_deltas;
      if (local.giving) pool().push(local.giving, local.giving_last);
      if (local.taking) {
        PooledDelta* last = local.taking;
        while (last->next) last = last->next;
        pool().push(local.taking, last);
      }
      local = LocalDeltas{};
      local.gone = true;
    }
  };
  static LocalDeltas& local_list() {
    thread_local Flush flush;
    (void)flush;
    return t_deltas;
  }

  void push(PooledDelta* first, PooledDelta* last) noexcept {
    PooledDelta* head = returned_.load(std::memory_order_relaxed);
    do {
      last->next = head;
    } while (!returned_.compare_exchange_weak(head, first, std::memory_order_release, std::memory_order_relaxed));
  }

  std::atomic<PooledDelta*> returned_{nullptr};
  std::atomic<size_t> alive_{0};
};

DeltaPool& pool() {
  // Never destroyed: payloads may be let go during static destruction.
  static DeltaPool* p = new DeltaPool();
  return *p;
}

// Places the shared pointer's control block in the payload's own room and hands the payload back
// to the pool when the block goes.
template <class T>
struct DeltaBlock {
  using value_type = T;
  PooledDelta* node;
  explicit DeltaBlock(PooledDelta* n) noexcept : node(n) {}
  template <class U>
  DeltaBlock(const DeltaBlock<U>& other) noexcept : node(other.node) {}

  T* allocate(size_t n) {
    if (sizeof(T) * n <= sizeof(node->block) && alignof(T) <= alignof(std::max_align_t)) {
      return reinterpret_cast<T*>(node->block);
    }
    return static_cast<T*>(::operator new(sizeof(T) * n));
  }
  void deallocate(T* p, size_t) noexcept {
    if (reinterpret_cast<unsigned char*>(p) != node->block) ::operator delete(p);
    pool().give_back(node);
  }
  template <class U>
  bool operator==(const DeltaBlock<U>& other) const noexcept {
    return node == other.node;
  }
};

struct Anchor {};

}  // namespace

ui_events::Payload delta_payload(std::string_view request_id, std::string_view piece) {
  // Pieces come from lines already made valid UTF-8, so the bus's own repair is rarely needed.
  auto repaired = [&] {
    return ui_events::make_payload(ordered_json{{"kind", "delta"}, {"requestId", request_id}, {"text", piece}});
  };
  if (!valid_utf8(piece)) return repaired();
  PooledDelta* node = pool().take();
  try {
    // A reply's pieces share one id: the pooled text usually holds it already, checked when it came.
    if (node->request_id() != request_id) {
      if (!valid_utf8(request_id)) {
        pool().give_back(node);
        return repaired();
      }
      node->request_id().assign(request_id);
    }
    node->text().assign(piece);
  } catch (...) {
    pool().give_back(node);
    throw;
  }
  // From here the block owns the node: a failure to place it hands the node back itself.
  auto owner = std::allocate_shared<Anchor>(DeltaBlock<Anchor>(node));
  return ui_events::Payload(std::move(owner), &node->json);
}

}  // namespace tarn_core::chat
