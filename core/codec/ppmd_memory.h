// The memory of a PPMd (variant H) model: one block holding the text area at its start
// and units of 12 bytes handed out from its end, addressed by 32-bit offsets. The
// allocator's choices (free lists by size, splitting, gluing neighbours, taking from the
// text area when nothing else is left) are part of the model's definition: an encoder and
// a decoder must allocate alike to stay in step.
#pragma once

#include <cstdint>
#include <memory>

namespace morvek::codec {

inline constexpr uint32_t kPpmdUnitSize = 12;
inline constexpr unsigned kPpmdNumIndexes = 38;

class PpmdMemory {
 public:
  // A block of `size` bytes (plus one unit of its own). Not zeroed.
  explicit PpmdMemory(uint32_t size);

  // Empties it: no free blocks, the text area at the start, units from the end.
  void reset();

  uint32_t ref(const void* p) const {
    return static_cast<uint32_t>(static_cast<const uint8_t*>(p) - base);
  }
  template <typename T>
  T* at(uint32_t r) const {
    return reinterpret_cast<T*>(base + r);
  }

  unsigned i2u(unsigned indx) const;  // units of a size index
  unsigned u2i(unsigned nu) const;    // size index for `nu` units (1 to 128)
  static uint32_t u2b(unsigned nu) { return nu * kPpmdUnitSize; }

  void insert_node(void* p, unsigned indx);
  void* remove_node(unsigned indx);
  // Units of size index `indx`, or null when the memory is exhausted.
  void* alloc_units(unsigned indx);
  void* alloc_units_rare(unsigned indx);
  void* shrink_units(void* old_ptr, unsigned old_nu, unsigned new_nu);

  uint8_t* base = nullptr;
  uint8_t* text = nullptr;         // grows up
  uint8_t* units_start = nullptr;  // the text area ends here
  uint8_t* lo_unit = nullptr;      // units are taken from [lo_unit, hi_unit)
  uint8_t* hi_unit = nullptr;
  uint32_t free_list[kPpmdNumIndexes] = {};

 private:
  void split_block(void* ptr, unsigned old_indx, unsigned new_indx);
  void glue_free_blocks();

  std::unique_ptr<uint8_t[]> memory_;
  uint32_t size_;
  uint32_t align_offset_;
  uint32_t glue_count_ = 0;
};

}  // namespace morvek::codec
