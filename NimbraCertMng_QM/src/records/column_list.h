// The machinery behind the four column lists: each list is described once as
// a table of its columns (where the field sits in the header, what an item
// holds, how Init prepares it), and Init, Free and item copies work from that
// table, so the lists cannot drift apart.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace certmng {

enum class ColumnKind { Items, Int32, Int16 };
// What Init zeroes in a fresh item buffer.
enum class InitZero { Prefix4, Prefix8, Whole };

struct Column {
  size_t field;       // offset of the column pointer in the header
  ColumnKind kind;
  size_t width;       // item buffer size in bytes (Items)
  InitZero zero = InitZero::Prefix4;
  bool secret = false;  // wiped before it is freed
};

struct ListLayout {
  size_t header_size;
  size_t count_field;  // offset of nCount
  size_t max_field;    // offset of nMaxCount
  std::span<const Column> columns;
};

int32_t& CountOf(const ListLayout& l, void* list);
int32_t& MaxOf(const ListLayout& l, void* list);

// A new list with capacity items in every column, or null (nothing left allocated).
void* NewList(const ListLayout& l, int capacity);
// Frees every item, column and the header; secret columns are wiped first.
void FreeList(const ListLayout& l, void* list);

// The bytes of item i of a column (Items: its buffer; Int32/Int16: the element).
unsigned char* Cell(const Column& c, void* list, int i);
size_t CellSize(const Column& c);
// Copies item si of src into item di of dst for the given columns (whole cells).
void CopyCells(std::span<const Column> cols, void* dst, int di, const void* src, int si);

// A new list holding the first nCount items of each source in turn, its
// count and capacity their sum: what a fresh list with every item copied in
// would hold (cells of the columns in `copied` whole, the others as Init
// leaves them), made without copying: each item buffer changes hands and its slot in the
// source is left empty, so FreeList of a source releases only the rest. Null
// when the list cannot be made; the sources are then untouched.
void* NewListTaking(const ListLayout& l, std::span<void* const> sources, std::span<const Column> copied);

}  // namespace certmng
