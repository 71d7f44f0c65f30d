// What the reconstruction's two files share: the recycled frame buffers, the decoded pictures and
// their strength maps, and the pixel passes the clip's frames go through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tarn_core/errors.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/video/reconstruct.h"

namespace tarn_core::video::reconstruct {

// Memory for the recycled buffers, on huge pages where the system gives them: each of the first
// frames in flight would otherwise fault in its 25 MB 4 KiB at a time. Throws std::bad_alloc.
void* allocate_frame_memory(size_t bytes);
struct FreeFrameMemory {
  void operator()(void* p) const;
};

// Big per-frame buffers handed from one frame to the next: fresh 25 MB allocations would cost a
// page fault per 4 KiB on every frame.
template <class T>
class Recycler {
  using Array = std::unique_ptr<T[], FreeFrameMemory>;

 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Recycler* owner, Array p, size_t n) : owner_(owner), p_(std::move(p)), n_(n) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& o) noexcept {
      release();
      owner_ = o.owner_;
      p_ = std::move(o.p_);
      n_ = o.n_;
      return *this;
    }
    ~Lease() { release(); }
    T* get() const { return p_.get(); }
    T* data() const { return p_.get(); }
    void release() {
      if (owner_ && p_) owner_->put(std::move(p_), n_);
      p_.reset();
    }

   private:
    Recycler* owner_ = nullptr;
    Array p_;
    size_t n_ = 0;
  };

  Lease get(size_t n) {
    {
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < free_.size(); ++i) {
        if (free_[i].second == n) {
          auto p = std::move(free_[i].first);
          free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
          return Lease(this, std::move(p), n);
        }
      }
    }
    return Lease(this, Array(static_cast<T*>(allocate_frame_memory(n * sizeof(T)))), n);
  }

 private:
  void put(Array p, size_t n) {
    std::lock_guard lk(mu_);
    free_.emplace_back(std::move(p), n);
  }
  std::mutex mu_;
  std::vector<std::pair<Array, size_t>> free_;
};

struct Buffers {
  Recycler<float> floats;
  Recycler<uint8_t> bytes;
};

struct Picture {
  uint32_t w = 0, h = 0;
  Recycler<uint8_t>::Lease rgb;
};

struct StrengthMap {
  Recycler<float>::Lease values;
  const float* data() const { return values.get(); }
};

struct PreviousFrame {
  std::shared_ptr<const StrengthMap> strength;
  std::shared_ptr<const Picture> picture;
};

// The signed diagonal strength of every cell of `s`, blended with the previous frame's where the
// picture barely moved.
Result<std::shared_ptr<StrengthMap>> strength_map(Buffers& buffers, const Picture& s,
                                                  const PreviousFrame& prev,
                                                  const rt::CancellationToken& token);

// The area-weighted shrink of `s` to ow x oh, row Y at out + Y x stride.
Result<void> area_rows(const Picture& s, uint32_t ow, uint32_t oh, uint8_t* out, size_t stride,
                       const rt::CancellationToken& token);

}  // namespace tarn_core::video::reconstruct
