// A fuzz input read front to back: past its end every byte reads as 0, so a target never
// needs to check the length before it takes what it needs.
#ifndef RACK_FUZZ_INPUT_H
#define RACK_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>

namespace fuzzsupport {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  size_t left() const { return at_ < size_ ? size_ - at_ : 0; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Four bytes, little-endian.
  uint32_t word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= uint32_t(byte()) << (8 * i);
    return w;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace fuzzsupport

#endif
