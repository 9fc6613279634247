// The channel's byte buffers and lists, and the PEM forms over them. All on
// the C heap; a buffer's bytes are wiped before they are freed, since
// handshake secrets pass through them.
#include <NimbraSSL_QM.h>
#include <plat/bytes.h>
#include <plat/guard.h>
#include <plat/secure.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zrssl_util/codec.h"

namespace {

// A PEM END line is formatted in a 68-character working buffer.
constexpr size_t kMaxLabel = 52;

ZRSSL_DATA* NewData(size_t size, const unsigned char* a, size_t na, const unsigned char* b, size_t nb) {
  if (size == 0 || size > INT32_MAX) return nullptr;
  auto* d = static_cast<ZRSSL_DATA*>(std::malloc(sizeof(ZRSSL_DATA)));
  if (!d) return nullptr;
  d->data = static_cast<unsigned char*>(std::malloc(size));
  if (!d->data) {
    std::free(d);
    return nullptr;
  }
  d->size = static_cast<int32_t>(size);
  if (na) std::memcpy(d->data, a, na);
  if (nb) std::memcpy(d->data + na, b, nb);
  return d;
}

bool Usable(const ZRSSL_DATA* d) { return d && d->size > 0 && d->data; }

}  // namespace

ZRSSL_API ZRSSL_DATA* ZRSSL_New_Data(int size, const unsigned char* source) {
  if (size <= 0 || !source) return nullptr;
  return NewData(static_cast<size_t>(size), source, static_cast<size_t>(size), nullptr, 0);
}

ZRSSL_API ZRSSL_DATA* ZRSSL_Duplicate_Data(const ZRSSL_DATA* data) {
  if (!Usable(data)) return nullptr;
  return ZRSSL_New_Data(data->size, data->data);
}

ZRSSL_API ZRSSL_DATA* ZRSSL_Merge_Data(const ZRSSL_DATA* first, const ZRSSL_DATA* second) {
  if (!first) return ZRSSL_Duplicate_Data(second);
  if (!second) return ZRSSL_Duplicate_Data(first);
  if (!Usable(first) || !Usable(second)) return nullptr;
  const size_t a = static_cast<size_t>(first->size), b = static_cast<size_t>(second->size);
  return NewData(a + b, first->data, a, second->data, b);
}

ZRSSL_API int ZRSSL_Free_Data(ZRSSL_DATA* data) {
  if (data) {
    if (data->data) {
      plat::Wipe(data->data, data->size > 0 ? static_cast<size_t>(data->size) : 0);
      std::free(data->data);
    }
    std::free(data);
  }
  return 1;
}

ZRSSL_API ZRSSL_DATA_LIST* ZRSSL_New_DataList(ZRSSL_DATA* first) {
  auto* node = static_cast<ZRSSL_DATA_LIST*>(std::malloc(sizeof(ZRSSL_DATA_LIST)));
  if (!node) return nullptr;
  node->data = first;
  node->next = nullptr;
  return node;
}

ZRSSL_API int ZRSSL_Free_DataList(ZRSSL_DATA_LIST* list) {
  // Iterative, so a long list cannot exhaust the stack.
  while (list) {
    ZRSSL_DATA_LIST* next = list->next;
    ZRSSL_Free_Data(list->data);
    std::free(list);
    list = next;
  }
  return 1;
}

ZRSSL_API ZRSSL_DATA_LIST* ZRSSL_Copy_DataList(const ZRSSL_DATA_LIST* list) {
  ZRSSL_DATA_LIST *head = nullptr, **tail = &head;
  // The copy is the longest prefix whose elements could be copied.
  for (; list; list = list->next) {
    ZRSSL_DATA* copy = ZRSSL_Duplicate_Data(list->data);
    if (!copy) break;
    ZRSSL_DATA_LIST* node = ZRSSL_New_DataList(copy);
    if (!node) {
      ZRSSL_Free_Data(copy);
      break;
    }
    *tail = node;
    tail = &node->next;
  }
  return head;
}

ZRSSL_API int ZRSSL_Write_PEM_String(const char* label, const ZRSSL_DATA* data, char* out) {
  if (!label || !out || !data || data->size < 0 || (data->size && !data->data)) return -1;
  const size_t labelLength = strnlen(label, kMaxLabel + 1);
  if (labelLength > kMaxLabel) return -1;
  char* p = out;
  p += std::sprintf(p, "-----BEGIN %s-----\n", label);
  const size_t n = static_cast<size_t>(data->size);
  for (size_t i = 0; i < n; i += 48) {
    const size_t chunk = n - i < 48 ? n - i : 48;
    zrssl::EncodeBase64(p, {data->data + i, chunk});
    p += zrssl::Base64Length(chunk);
    *p++ = '\n';
  }
  p += std::sprintf(p, "-----END %s-----\n", label);
  return static_cast<int>(p - out);
}

ZRSSL_API ZRSSL_DATA* ZRSSL_Read_DATA_From_PEM(const char* pem) {
  return plat::Guarded(nullptr, [&]() -> ZRSSL_DATA* {
    if (!pem || !*pem) return nullptr;
    plat::ByteReader r(plat::AsBytes(pem));
    plat::ByteView beginLine;
    if (!r.Until('\n', beginLine)) return nullptr;
    // The body: every character but CR and LF up to the END line's first "-".
    // It may be a private key, so it is gathered where it is wiped.
    plat::SecureString body;
    uint8_t c = 0;
    while (r.U8(c) && c != '-')
      if (c != '\r' && c != '\n') body.push_back(static_cast<char>(c));
    plat::SecureBytes bytes(body.size() / 4 * 3 + 3);
    int n = zrssl::DecodeBase64(bytes.data(), body);
    if (n <= 0) return nullptr;
    return ZRSSL_New_Data(n, bytes.data());
  });
}
