/*
 * Turns COM arguments into plain C++ values, and bytes back into a VARIANT. Bytes copies nothing:
 * it lends a pointer into the caller's array, valid only while that VARIANT lives. WideText and
 * ReadFileDialogBlock decode such bytes into values of their own.
 */
#include "arguments.h"

#include <cstring>

#include <plat/bytes.h>
#include <plat/text.h>

namespace uac {

std::string Ansi(BSTR s) { return s ? plat::Utf16ToAnsi(std::u16string_view(s, SysStringLen(s))) : std::string(); }

HRESULT ByteArray(const uint8_t* p, size_t n, VARIANT* out) {
  VariantInit(out);
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, ULONG(n));
  if (!sa) return E_OUTOFMEMORY;
  // For n of 0 the copy is skipped, so p may be null.
  if (n) std::memcpy(sa->pvData, p, n);
  out->vt = VT_ARRAY | VT_UI1;
  out->parray = sa;
  return S_OK;
}

bool Bytes(const VARIANT& v, const uint8_t*& p, size_t& n) {
  p = nullptr;
  n = 0;
  if (v.vt == VT_EMPTY) return true;
  if (v.vt != (VT_ARRAY | VT_UI1) || !v.parray || v.parray->cDims != 1 || v.parray->cbElements != 1) return false;
  p = static_cast<const uint8_t*>(v.parray->pvData);
  n = v.parray->rgsabound[0].cElements;
  return true;
}

std::optional<std::u16string> WideText(const uint8_t* p, size_t n) {
  if (n % 2) return std::nullopt;
  std::u16string w;
  w.reserve(n / 2);
  // The low byte comes first: 0x41, 0xAC gives 0xAC41.
  for (size_t i = 0; i + 1 < n; i += 2) w.push_back(char16_t(p[i] | (p[i + 1] << 8)));
  return w;
}

std::optional<FileDialogRequest> ReadFileDialogBlock(const uint8_t* p, size_t n) {
  // 4 values of 4 bytes and 2 texts of 1024 make 2064.
  if (n != FileDialogRequest::kBlock) return std::nullopt;
  plat::ByteReader in(p, n);
  FileDialogRequest r;
  for (auto& v : r.values) in.U32LE(v);
  if (!in.FixedText(FileDialogRequest::kText, r.folder) || !in.FixedText(FileDialogRequest::kText, r.proposed) ||
      !in.ok())
    return std::nullopt;
  return r;
}

}  // namespace uac
