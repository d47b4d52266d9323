// Storage for a short run of elements without a heap allocation in the usual
// case: the command's arguments, a request frame. A small allocation costs more
// instructions than the rest of such a step, and a query makes only a few dozen
// thousand in all.
#ifndef CHK_INTERNAL_BASE_SMALL_BUFFER_H_
#define CHK_INTERNAL_BASE_SMALL_BUFFER_H_

#include <cstddef>
#include <memory>
#include <new>
#include <span>

namespace base {

// Room for n elements of T: inside the object while n <= N, else a heap block,
// which is kept and reused for any later size up to its own.
template <typename T, std::size_t N>
class SmallBuffer {
 public:
  SmallBuffer() = default;
  SmallBuffer(const SmallBuffer&) = delete;
  SmallBuffer& operator=(const SmallBuffer&) = delete;

  // Makes room for `n` elements, whose values are unspecified (not kept from
  // before). False, with size 0, when the heap block cannot be allocated;
  // nothing is thrown.
  [[nodiscard]] bool Resize(std::size_t n) {
    if (n > N && n > heap_size_) {
      heap_.reset(new (std::nothrow) T[n]);
      heap_size_ = heap_ ? n : 0;
      if (!heap_) {
        size_ = 0;
        return false;
      }
    }
    size_ = n;
    return true;
  }

  std::size_t size() const { return size_; }
  T* data() { return size_ <= N ? inline_ : heap_.get(); }
  const T* data() const { return size_ <= N ? inline_ : heap_.get(); }
  std::span<T> span() { return {data(), size_}; }
  std::span<const T> span() const { return {data(), size_}; }

 private:
  T inline_[N];
  std::unique_ptr<T[]> heap_;
  std::size_t heap_size_ = 0;
  std::size_t size_ = 0;
};

}  // namespace base

#endif  // CHK_INTERNAL_BASE_SMALL_BUFFER_H_
