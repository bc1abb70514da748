/*
 * Manages the model's single memory block. reset splits it into a text area and a unit area of
 * seven eighths. alloc_units serves a size class from its free list first, then from the gap
 * between lo_unit and hi_unit. Failing both, alloc_units_rare glues neighbouring free blocks,
 * splits a larger block, or takes units from the top of the text area. Free blocks link through
 * their first four bytes by offset, with 0 ending a list.
 */
#include "core/codec/ppmd_memory.h"

#include <cstring>

namespace morvek::codec {
namespace {

// A free block while free blocks are glued together.
struct Node {
  uint16_t stamp;
  uint16_t nu;
  uint32_t next;
  uint32_t prev;
};
static_assert(sizeof(Node) == kPpmdUnitSize);

// Size classes: 1, 2, 3, 4, 6, 8, 10, 12, 15, 18, 21, 24, 28, 32, ... 128 units.
struct SizeTables {
  // units2indx maps units minus 1 to the smallest class that holds them: 5 units map to class 4 (6
  // units).
  uint8_t indx2units[kPpmdNumIndexes];
  uint8_t units2indx[128];
  SizeTables() {
    for (unsigned i = 0, k = 0; i < kPpmdNumIndexes; ++i) {
      unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
      do {
        units2indx[k++] = static_cast<uint8_t>(i);
      } while (--step);
      indx2units[i] = static_cast<uint8_t>(k);
    }
  }
};
const SizeTables& size_tables() {
  static const SizeTables instance;
  return instance;
}

}  // namespace

// The padding puts the block's end at a multiple of 4 bytes from base: size 2050 gives 2.
PpmdMemory::PpmdMemory(uint32_t size) : size_(size), align_offset_((4 - size) & 3) {
  // The unit beyond the end holds the list head while free blocks are glued.
  memory_.reset(new uint8_t[align_offset_ + size_ + kPpmdUnitSize]);
  base = memory_.get();
  reset();
}

void PpmdMemory::reset() {
  std::memset(free_list, 0, sizeof free_list);
  text = base + align_offset_;
  hi_unit = text + size_;
  // Seven eighths of size, rounded down to whole units: size 2048 gives 147 units (1764 bytes),
  // leaving 284 bytes of text.
  lo_unit = units_start = hi_unit - size_ / 8 / kPpmdUnitSize * 7 * kPpmdUnitSize;
  glue_count_ = 0;
}

unsigned PpmdMemory::i2u(unsigned indx) const { return size_tables().indx2units[indx]; }
unsigned PpmdMemory::u2i(unsigned nu) const { return size_tables().units2indx[nu - 1]; }

void PpmdMemory::insert_node(void* p, unsigned indx) {
  *static_cast<uint32_t*>(p) = free_list[indx];
  free_list[indx] = ref(p);
}

void* PpmdMemory::remove_node(unsigned indx) {
  auto* p = at<uint32_t>(free_list[indx]);
  free_list[indx] = *p;
  return p;
}

// Keeps the first units for the caller and files the remainder. A remainder between classes splits
// into the class below plus 1 to 3 leftover units: 15 units cut to 4 leave 11, filed as 10 and 1.
void PpmdMemory::split_block(void* ptr, unsigned old_indx, unsigned new_indx) {
  const unsigned nu = i2u(old_indx) - i2u(new_indx);
  auto* p = static_cast<uint8_t*>(ptr) + u2b(i2u(new_indx));
  unsigned i = u2i(nu);
  if (i2u(i) != nu) {
    const unsigned k = i2u(--i);
    insert_node(p + u2b(k), nu - k - 1);
  }
  insert_node(p, i);
}

void* PpmdMemory::alloc_units(unsigned indx) {
  if (free_list[indx] != 0) return remove_node(indx);
  const uint32_t bytes = u2b(i2u(indx));
  if (bytes <= static_cast<uint32_t>(hi_unit - lo_unit)) {
    void* p = lo_unit;
    lo_unit += bytes;
    return p;
  }
  return alloc_units_rare(indx);
}

void* PpmdMemory::shrink_units(void* old_ptr, unsigned old_nu, unsigned new_nu) {
  const unsigned i0 = u2i(old_nu);
  const unsigned i1 = u2i(new_nu);
  if (i0 == i1) return old_ptr;
  if (free_list[i1] != 0) {
    void* p = remove_node(i1);
    std::memcpy(p, old_ptr, u2b(new_nu));
    insert_node(old_ptr, i0);
    return p;
  }
  split_block(old_ptr, i0, i1);
  return old_ptr;
}

void PpmdMemory::glue_free_blocks() {
  const uint32_t head = align_offset_ + size_;
  uint32_t n = head;
  glue_count_ = 255;

  // A doubly-linked list of every free block.
  for (unsigned i = 0; i < kPpmdNumIndexes; ++i) {
    const auto nu = static_cast<uint16_t>(i2u(i));
    uint32_t next = free_list[i];
    free_list[i] = 0;
    while (next != 0) {
      Node* nd = at<Node>(next);
      nd->next = n;
      at<Node>(n)->prev = next;
      n = next;
      // The next offset shares bytes with stamp and nu, so it must be read before they are
      // written.
      next = *reinterpret_cast<const uint32_t*>(nd);
      nd->stamp = 0;
      nd->nu = nu;
    }
  }
  at<Node>(head)->stamp = 1;
  at<Node>(head)->next = n;
  at<Node>(n)->prev = head;
  if (lo_unit != hi_unit) reinterpret_cast<Node*>(lo_unit)->stamp = 1;

  // Adjacent free blocks become one.
  while (n != head) {
    Node* nd = at<Node>(n);
    uint32_t nu = nd->nu;
    for (;;) {
      Node* nd2 = nd + nu;
      nu += nd2->nu;
      if (nd2->stamp != 0 || nu >= 0x10000) break;
      at<Node>(nd2->prev)->next = nd2->next;
      at<Node>(nd2->next)->prev = nd2->prev;
      nd->nu = static_cast<uint16_t>(nu);
    }
    n = nd->next;
  }

  // Back into the free lists by size.
  for (n = at<Node>(head)->next; n != head;) {
    Node* nd = at<Node>(n);
    const uint32_t next = nd->next;
    unsigned nu = nd->nu;
    for (; nu > 128; nu -= 128, nd += 128) insert_node(nd, kPpmdNumIndexes - 1);
    unsigned i = u2i(nu);
    if (i2u(i) != nu) {
      const unsigned k = i2u(--i);
      insert_node(nd + k, nu - k - 1);
    }
    insert_node(nd, i);
    n = next;
  }
}

void* PpmdMemory::alloc_units_rare(unsigned indx) {
  if (glue_count_ == 0) {
    glue_free_blocks();
    if (free_list[indx] != 0) return remove_node(indx);
  }
  unsigned i = indx;
  do {
    if (++i == kPpmdNumIndexes) {
      const uint32_t bytes = u2b(i2u(indx));
      --glue_count_;
      // As a last resort, units_start moves down into the text area, but only if more than the
      // needed bytes are free; otherwise null reports exhausted memory.
      if (static_cast<uint32_t>(units_start - text) > bytes) {
        units_start -= bytes;
        return units_start;
      }
      return nullptr;
    }
  } while (free_list[i] == 0);
  void* block = remove_node(i);
  split_block(block, i, indx);
  return block;
}

}  // namespace morvek::codec
