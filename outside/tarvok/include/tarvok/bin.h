/* Buffer family: KTO_BIN and KTO_BIN_LIST. Bytes come from the toolkit
 * allocator; every filled buffer carries one zero byte past its length so that
 * texts can be used in place. Resetting wipes the bytes before freeing them. */
#pragma once
#include <tarvok/common.h>

/* A new zeroed buffer record (KTO_BIN_Free releases it), or null. */
KTO_API KTO_BIN* KTO_BIN_New(void);
/* Replaces the contents with a copy of length bytes (data may be null when
 * length is 0). 0, 6002 (bad argument), 6003 (no memory). */
KTO_API int KTO_BIN_Set(KTO_BIN* bin, const void* data, uint32_t length);
/* dst becomes a copy of src (src may be empty). 0, 6002, 6003. */
KTO_API int KTO_BIN_Copy(KTO_BIN* dst, const KTO_BIN* src);
/* 0 when both hold the same bytes; otherwise the sign of the first difference,
 * a shorter prefix comparing lower. Null compares equal to empty. */
KTO_API int KTO_BIN_Cmp(const KTO_BIN* a, const KTO_BIN* b);
/* Wipes and frees the bytes; both fields become zero. Null is accepted. */
KTO_API void KTO_BIN_Reset(KTO_BIN* bin);
/* Resets and frees a KTO_BIN_New record. Null is accepted. */
KTO_API void KTO_BIN_Free(KTO_BIN* bin);

/* Appends a copy of bin at the end of *list (a null *list starts one).
 * 0, 6002, 6003. */
KTO_API int KTO_BIN_LIST_Add(KTO_BIN_LIST** list, const KTO_BIN* bin);
/* Number of nodes. */
KTO_API int KTO_BIN_LIST_Count(const KTO_BIN_LIST* list);
/* The buffer of node index (0 first), or null. */
KTO_API KTO_BIN* KTO_BIN_LIST_Get(const KTO_BIN_LIST* list, int index);
/* Frees every node and its buffer. Null is accepted. */
KTO_API void KTO_BIN_LIST_Free(KTO_BIN_LIST* list);

#ifdef __cplusplus
#include <cstdint>
#include <span>

namespace tarvok {

/* The one owner of a KTO_BIN on the stack or in a C++ object: its bytes are
 * wiped and freed with it. get() hands the record to a KTO_ call that fills it. */
class OwnedBin {
 public:
  OwnedBin() = default;
  explicit OwnedBin(std::span<const uint8_t> v) { Set(v); }
  ~OwnedBin() { KTO_BIN_Reset(&b_); }
  OwnedBin(const OwnedBin&) = delete;
  OwnedBin& operator=(const OwnedBin&) = delete;
  OwnedBin(OwnedBin&& o) noexcept : b_(o.b_) { o.b_ = KTO_BIN{}; }
  OwnedBin& operator=(OwnedBin&& o) noexcept {
    if (this != &o) {
      KTO_BIN_Reset(&b_);
      b_ = o.b_;
      o.b_ = KTO_BIN{};
    }
    return *this;
  }
  /* 0, 6002 or 6003 as KTO_BIN_Set. */
  int Set(std::span<const uint8_t> v) { return KTO_BIN_Set(&b_, v.data(), static_cast<uint32_t>(v.size())); }
  void Reset() { KTO_BIN_Reset(&b_); }
  bool empty() const { return b_.length == 0 || !b_.data; }
  std::span<const uint8_t> view() const {
    return b_.data ? std::span<const uint8_t>(b_.data, b_.length) : std::span<const uint8_t>();
  }
  KTO_BIN* get() { return &b_; }
  const KTO_BIN* get() const { return &b_; }
  /* Hands the bytes to a caller's record (which must be empty); this one becomes empty. */
  void Release(KTO_BIN* out) {
    *out = b_;
    b_ = KTO_BIN{};
  }

 private:
  KTO_BIN b_{};
};

/* Appends to one list without walking it each time: the end is found once,
 * when the appender is made (KTO_BIN_LIST_Add walks the whole list on every
 * call, so a list built by it alone takes time in the square of its length).
 * The list must not change behind the appender's back. */
class BinListAppender {
 public:
  explicit BinListAppender(KTO_BIN_LIST** list) : end_(list) { Advance(); }
  /* A copy of bin at the end: 0, 6002 or 6003 as KTO_BIN_LIST_Add. */
  int Add(const KTO_BIN* bin) {
    int rc = KTO_BIN_LIST_Add(end_, bin);
    if (rc == 0) end_ = &(*end_)->next;
    return rc;
  }
  /* Moves every node of *other to the end; *other becomes empty. */
  void Splice(KTO_BIN_LIST** other) {
    *end_ = *other;
    *other = nullptr;
    Advance();
  }

 private:
  void Advance() {
    while (*end_) end_ = &(*end_)->next;
  }
  KTO_BIN_LIST** end_;
};

}  // namespace tarvok
#endif
