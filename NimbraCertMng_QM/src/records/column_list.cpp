/*
 * Builds, frees and copies lists made of a header plus one heap array per column, with every
 * offset, width and kind read from a ListLayout table. An Items column is an array of pointers to
 * separately allocated buffers, while the integer columns are flat arrays. NewList and
 * NewListTaking zero the header and each array before filling them, and FreeColumn relies on those
 * nulls to clean up a half-built list. Capacity, not count, tells FreeList how many slots to
 * visit.
 */
#include "column_list.h"

#include <plat/secure.h>

#include <algorithm>
#include <cstring>

#include "alloc.h"

namespace certmng {
namespace {

// Returns a reference into the header, so callers can both read the column pointer and set it.
void*& FieldPtr(const Column& c, void* list) { return *reinterpret_cast<void**>(static_cast<char*>(list) + c.field); }

size_t PrefixBytes(const Column& c) {
  switch (c.zero) {
    case InitZero::Prefix4: return c.width < 4 ? c.width : 4;
    case InitZero::Prefix8: return c.width < 8 ? c.width : 8;
    case InitZero::Whole: return c.width;
  }
  return c.width;
}

// Frees the column's items below n and the column itself.
void FreeColumn(const Column& c, void* list, int n) {
  void*& field = FieldPtr(c, list);
  if (!field) return;
  if (c.kind == ColumnKind::Items) {
    auto** items = static_cast<unsigned char**>(field);
    for (int i = 0; i < n; ++i) {
      if (!items[i]) continue;
      if (c.secret) plat::Wipe(items[i], c.width);
      Release(items[i]);
      items[i] = nullptr;
    }
  }
  Release(field);
  field = nullptr;
}

}  // namespace

int32_t& CountOf(const ListLayout& l, void* list) {
  return *reinterpret_cast<int32_t*>(static_cast<char*>(list) + l.count_field);
}
int32_t& MaxOf(const ListLayout& l, void* list) {
  return *reinterpret_cast<int32_t*>(static_cast<char*>(list) + l.max_field);
}

void* NewList(const ListLayout& l, int capacity) {
  void* list = Alloc(l.header_size);
  if (!list) return nullptr;
  std::memset(list, 0, l.header_size);
  if (capacity <= 0) {
    // Such a list has a header and no columns; FreeList sees a capacity that is not positive and
    // releases the header alone.
    MaxOf(l, list) = capacity;
    return list;
  }
  size_t n = static_cast<size_t>(capacity);
  for (const Column& c : l.columns) {
    void*& field = FieldPtr(c, list);
    if (c.kind == ColumnKind::Items) {
      auto** items = static_cast<unsigned char**>(Alloc(n * sizeof(void*)));
      field = items;
      if (!items) break;
      // Null slots mark what was not allocated yet, for the check below and for FreeColumn.
      std::memset(items, 0, n * sizeof(void*));
      for (size_t i = 0; i < n; ++i) {
        items[i] = static_cast<unsigned char*>(Alloc(c.width));
        if (!items[i]) break;
        std::memset(items[i], 0, PrefixBytes(c));
      }
      // The inner break leaves only its own loop. With capacity 3 and a failure at item 1, slot 2
      // is still null, so this test stops the outer loop too.
      if (!items[n - 1]) break;
    } else {
      size_t size = n * (c.kind == ColumnKind::Int32 ? 4 : 2);
      field = Alloc(size);
      if (!field) break;
      std::memset(field, 0, size);
    }
  }
  // The last column complete means every column is: the loop above stops at
  // the first failure.
  const Column& last = l.columns.back();
  bool complete = FieldPtr(last, list) &&
                  (last.kind != ColumnKind::Items || static_cast<void**>(FieldPtr(last, list))[n - 1]);
  if (!complete) {
    // The capacity is passed directly because the header's maximum is not set until the list is
    // complete.
    for (const Column& c : l.columns) FreeColumn(c, list, capacity);
    Release(list);
    return nullptr;
  }
  MaxOf(l, list) = capacity;
  return list;
}

void FreeList(const ListLayout& l, void* list) {
  if (!list) return;
  int n = MaxOf(l, list);
  if (n > 0)
    for (const Column& c : l.columns) FreeColumn(c, list, n);
  Release(list);
}

unsigned char* Cell(const Column& c, void* list, int i) {
  void* field = FieldPtr(c, list);
  switch (c.kind) {
    case ColumnKind::Items: return static_cast<unsigned char**>(field)[i];
    case ColumnKind::Int32: return static_cast<unsigned char*>(field) + 4 * static_cast<size_t>(i);
    case ColumnKind::Int16: return static_cast<unsigned char*>(field) + 2 * static_cast<size_t>(i);
  }
  return nullptr;
}

size_t CellSize(const Column& c) {
  switch (c.kind) {
    case ColumnKind::Items: return c.width;
    case ColumnKind::Int32: return 4;
    case ColumnKind::Int16: return 2;
  }
  return 0;
}

// Neither index is checked here, and both lists must have these columns allocated.
void CopyCells(std::span<const Column> cols, void* dst, int di, const void* src, int si) {
  for (const Column& c : cols)
    std::memcpy(Cell(c, dst, di), Cell(c, const_cast<void*>(src), si), CellSize(c));
}

void* NewListTaking(const ListLayout& l, std::span<void* const> sources, std::span<const Column> copied) {
  int capacity = 0;
  // A negative count adds nothing: counts 3, -1 and 2 give a capacity of 5.
  for (void* src : sources) capacity += std::max(CountOf(l, src), 0);
  if (capacity <= 0) return NewList(l, capacity);
  void* list = Alloc(l.header_size);
  if (!list) return nullptr;
  std::memset(list, 0, l.header_size);
  // Every column array first, so a failure leaves the sources as they were.
  const size_t n = static_cast<size_t>(capacity);
  for (const Column& c : l.columns) {
    const size_t size = n * (c.kind == ColumnKind::Items ? sizeof(void*) : CellSize(c));
    void* field = Alloc(size);
    if (!field) {
      // No item has changed hands yet, so n is 0 and just the arrays are released.
      for (const Column& d : l.columns) FreeColumn(d, list, 0);
      Release(list);
      return nullptr;
    }
    std::memset(field, 0, size);
    FieldPtr(c, list) = field;
  }
  auto isCopied = [&](const Column& c) {
    // Columns are matched by their header offset, which is unique within a layout.
    return std::any_of(copied.begin(), copied.end(), [&](const Column& k) { return k.field == c.field; });
  };
  int at = 0;
  for (void* src : sources) {
    const int count = CountOf(l, src);
    // The target index runs on across sources: after a source of 3 items, item 0 of the next lands
    // at 3.
    for (int i = 0; i < count; ++i, ++at) {
      for (const Column& c : l.columns) {
        const bool keep = isCopied(c);
        if (c.kind == ColumnKind::Items) {
          auto** from = static_cast<unsigned char**>(FieldPtr(c, src));
          unsigned char* item = from[i];
          // Emptying the slot keeps one owner per buffer; otherwise freeing the source would
          // release it a second time.
          from[i] = nullptr;
          // A column left out of the copy reads as a fresh item's.
          if (!keep) std::memset(item, 0, c.width);
          static_cast<unsigned char**>(FieldPtr(c, list))[at] = item;
        } else if (keep) {
          std::memcpy(Cell(c, list, at), Cell(c, src, i), CellSize(c));
        }
      }
    }
  }
  MaxOf(l, list) = capacity;
  CountOf(l, list) = capacity;
  return list;
}

}  // namespace certmng
