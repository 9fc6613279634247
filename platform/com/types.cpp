// BSTR, SAFEARRAY, VARIANT and GUID text.
#include <plat/com.h>
#include <plat/secure.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A BSTR is preceded by its byte length; the text is followed by a zero char.
struct BstrHeader {
  uint32_t pad;  // keeps the text 8-byte aligned
  uint32_t bytes;
};

BSTR AllocBstrBytes(const void* src, UINT bytes) {
  if (bytes > 0x7FFFFFF0u) return nullptr;
  // The zeroed extra byte gives text of odd length a complete zero char too. With 5 bytes the
  // total is 8 + 5 + 2 + 1 = 16: the last text byte is paired with a zero, and the two bytes after
  // that pair form the terminator.
  size_t total = sizeof(BstrHeader) + size_t(bytes) + sizeof(WCHAR) + 1;
  auto* raw = static_cast<unsigned char*>(std::calloc(1, total));
  if (!raw) return nullptr;
  auto* h = reinterpret_cast<BstrHeader*>(raw);
  h->bytes = bytes;
  unsigned char* text = raw + sizeof(BstrHeader);
  // With a null source the text stays zeroed at the requested length, ready for the caller to
  // fill.
  if (src && bytes) std::memcpy(text, src, bytes);
  return reinterpret_cast<BSTR>(text);
}

// Valid only for a non-null pointer that came from AllocBstrBytes, since it steps back to the
// header in front of the text.
BstrHeader* HeaderOf(BSTR s) {
  return reinterpret_cast<BstrHeader*>(reinterpret_cast<unsigned char*>(s) - sizeof(BstrHeader));
}

int Hex(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Null stays null, whereas an empty text yields an allocated string of length 0.
BSTR SysAllocString(LPCOLESTR s) {
  if (!s) return nullptr;
  size_t n = 0;
  while (s[n]) ++n;
  return SysAllocStringLen(s, UINT(n));
}

BSTR SysAllocStringLen(LPCOLESTR s, UINT len) {
  // This limit keeps the doubling within 32 bits: 0x3FFFFFF0 chars make 0x7FFFFFE0 bytes, just
  // under the limit in AllocBstrBytes.
  if (len > 0x3FFFFFF0u) return nullptr;
  return AllocBstrBytes(s, len * UINT(sizeof(WCHAR)));
}

BSTR SysAllocStringByteLen(LPCSTR s, UINT bytes) { return AllocBstrBytes(s, bytes); }

void SysFreeString(BSTR s) {
  if (!s) return;
  BstrHeader* h = HeaderOf(s);
  // The text may be a password, so it is cleared before the memory is released. The length is read
  // before the wipe erases the header.
  plat::Wipe(h, sizeof(BstrHeader) + h->bytes + sizeof(WCHAR));
  std::free(h);
}

// The length comes from the header, so zero chars inside the text are counted. An odd byte length
// rounds down: 5 bytes count as 2 chars.
UINT SysStringLen(BSTR s) { return s ? HeaderOf(s)->bytes / UINT(sizeof(WCHAR)) : 0; }
UINT SysStringByteLen(BSTR s) { return s ? HeaderOf(s)->bytes : 0; }

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
  // Byte arrays of one dimension are all the system passes.
  if (vt != VT_UI1 || dims != 1 || !bounds) return nullptr;
  return SafeArrayCreateVector(vt, bounds[0].lLbound, bounds[0].cElements);
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG elements) {
  if (vt != VT_UI1 || elements > 0x7FFFFFF0u) return nullptr;
  auto* sa = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
  if (!sa) return nullptr;
  sa->cDims = 1;
  sa->cbElements = 1;
  sa->rgsabound[0].cElements = elements;
  sa->rgsabound[0].lLbound = lbound;
  // calloc may return null for a size of zero, which would look like a failure, so an empty array
  // still gets one byte.
  sa->pvData = std::calloc(1, elements ? elements : 1);
  if (!sa->pvData) {
    std::free(sa);
    return nullptr;
  }
  return sa;
}

HRESULT SafeArrayDestroy(SAFEARRAY* sa) {
  if (!sa) return S_OK;
  // A locked array is still in use through the pointer from SafeArrayAccessData, so it is left
  // untouched and the caller has to unlock it first.
  if (sa->cLocks) return DISP_E_ARRAYISLOCKED;
  plat::Wipe(sa->pvData, size_t(sa->rgsabound[0].cElements) * sa->cbElements);
  std::free(sa->pvData);
  std::free(sa);
  return S_OK;
}

// Each successful call needs a matching SafeArrayUnaccessData, or SafeArrayDestroy will keep
// refusing the array.
HRESULT SafeArrayAccessData(SAFEARRAY* sa, void** data) {
  if (!sa || !data) return E_INVALIDARG;
  ++sa->cLocks;
  *data = sa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* sa) {
  if (!sa) return E_INVALIDARG;
  if (!sa->cLocks) return E_UNEXPECTED;
  --sa->cLocks;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* sa, UINT dim, LONG* lb) {
  if (!sa || !lb) return E_INVALIDARG;
  // Dimensions are numbered from 1, not 0.
  if (dim != 1) return DISP_E_BADINDEX;
  *lb = sa->rgsabound[0].lLbound;
  return S_OK;
}

// The upper bound is inclusive: lower bound 0 with 5 elements gives 4, and an empty array gives
// -1. The sum is done in 64 bits so that it can't overflow before it is narrowed.
HRESULT SafeArrayGetUBound(SAFEARRAY* sa, UINT dim, LONG* ub) {
  if (!sa || !ub) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *ub = LONG(int64_t(sa->rgsabound[0].lLbound) + int64_t(sa->rgsabound[0].cElements) - 1);
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* sa) { return sa ? sa->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* sa) { return sa ? sa->cbElements : 0; }

void VariantInit(VARIANTARG* v) {
  if (!v) return;
  std::memset(v, 0, sizeof(*v));
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* v) {
  if (!v) return E_INVALIDARG;
  HRESULT hr = S_OK;
  if (v->vt == VT_BSTR) {
    SysFreeString(v->bstrVal);
  } else if (v->vt == (VT_ARRAY | VT_UI1)) {
    hr = SafeArrayDestroy(v->parray);
    // When the array is locked the variant keeps its type and pointer, so the caller can clear it
    // again after unlocking.
    if (FAILED(hr)) return hr;
  }
  std::memset(v, 0, sizeof(*v));
  v->vt = VT_EMPTY;
  return hr;
}

int StringFromGUID2(const GUID* g, LPOLESTR out, int size) {
  // The text takes 38 chars and a terminating zero. The returned count includes that zero.
  if (!g || !out || size < 39) return 0;
  std::string t = plat::com::GuidText(*g);
  for (size_t i = 0; i < t.size(); ++i) out[i] = char16_t(t[i]);
  out[t.size()] = 0;
  return int(t.size() + 1);
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* out) {
  if (!text || !out) return E_INVALIDARG;
  std::string a;
  // Stopping at 64 chars bounds the copy without accepting a cut text, since ParseGuid takes
  // exactly 38.
  for (size_t i = 0; text[i] && i < 64; ++i) {
    // Narrowing would turn a char such as 0x0130 into 0x30, the digit 0, so anything outside ASCII
    // is refused first.
    if (text[i] > 0x7F) return CO_E_CLASSSTRING;
    a.push_back(char(text[i]));
  }
  auto g = plat::com::ParseGuid(a);
  if (!g) return CO_E_CLASSSTRING;
  *out = *g;
  return S_OK;
}

HRESULT IIDFromString(LPCOLESTR text, IID* out) {
  HRESULT hr = CLSIDFromString(text, out);
  return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}

// A null pointer equals nothing, not even another null.
BOOL IsEqualGUID(const GUID* a, const GUID* b) { return a && b && std::memcmp(a, b, sizeof(GUID)) == 0; }

namespace plat::com {

std::string GuidText(const GUID& g) {
  char buf[40];
  snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
           unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
           g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::optional<GUID> ParseGuid(std::string_view t) {
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return std::nullopt;
  // Positions from here on count without the braces: hyphens at 8, 13, 18 and 23, with groups of
  // 8, 4, 4, 4 and 12 digits between them.
  t = t.substr(1, 36);
  if (t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  auto hex = [&](size_t pos, size_t n, uint64_t& v) {
    v = 0;
    for (size_t i = 0; i < n; ++i) {
      int d = Hex(char16_t(t[pos + i]));
      if (d < 0) return false;
      // Each digit moves the earlier ones up by four bits, so "1F" becomes 1 and then 0x1F.
      v = (v << 4) | unsigned(d);
    }
    return true;
  };
  GUID g{};
  uint64_t v;
  if (!hex(0, 8, v)) return std::nullopt;
  g.Data1 = DWORD(v);
  if (!hex(9, 4, v)) return std::nullopt;
  g.Data2 = WORD(v);
  if (!hex(14, 4, v)) return std::nullopt;
  g.Data3 = WORD(v);
  // The last eight bytes start after the third hyphen; the step from 21 to 24 passes over the
  // hyphen at 23.
  const size_t pos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!hex(pos[i], 2, v)) return std::nullopt;
    g.Data4[i] = BYTE(v);
  }
  return g;
}

// Values can carry passwords, so the contents are cleared before the containers release their
// memory.
WireValue::~WireValue() {
  plat::Wipe(str.data(), str.size() * sizeof(char16_t));
  plat::Wipe(bytes.data(), bytes.size());
}

HRESULT VariantToWire(const VARIANT& v, WireValue& w) {
  w = WireValue{};
  switch (v.vt) {
    case VT_EMPTY:
      return S_OK;
    case VT_I4:
      w.kind = WireValue::kI4;
      w.i4 = v.lVal;
      return S_OK;
    case VT_BSTR:
      BstrToWire(v.bstrVal, w);
      return S_OK;
    case VT_ARRAY | VT_UI1: {
      SAFEARRAY* sa = v.parray;
      w.kind = WireValue::kBytes;
      // A null array travels as an empty byte string, so WireToVariant rebuilds it as an array
      // with no elements.
      if (!sa) return S_OK;
      if (sa->cDims != 1 || sa->cbElements != 1) return DISP_E_TYPEMISMATCH;
      const auto* p = static_cast<const uint8_t*>(sa->pvData);
      w.bytes.assign(p, p + sa->rgsabound[0].cElements);
      return S_OK;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

HRESULT WireToVariant(const WireValue& w, VARIANT* v) {
  // The target is overwritten without being freed, so a caller must clear a variant that still
  // owns something.
  VariantInit(v);
  switch (w.kind) {
    case WireValue::kEmpty:
      return S_OK;
    case WireValue::kI4:
      v->vt = VT_I4;
      v->lVal = w.i4;
      return S_OK;
    case WireValue::kBstr:
    case WireValue::kNullBstr:
      v->vt = VT_BSTR;
      v->bstrVal = WireToBstr(w);
      // A null result is correct for kNullBstr; for kBstr it means the allocation failed.
      return (w.kind == WireValue::kBstr && !v->bstrVal) ? E_OUTOFMEMORY : S_OK;
    case WireValue::kBytes: {
      SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, ULONG(w.bytes.size()));
      if (!sa) return E_OUTOFMEMORY;
      if (!w.bytes.empty()) std::memcpy(sa->pvData, w.bytes.data(), w.bytes.size());
      v->vt = VT_ARRAY | VT_UI1;
      v->parray = sa;
      return S_OK;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

BSTR WireToBstr(const WireValue& w) {
  if (w.kind != WireValue::kBstr) return nullptr;
  return SysAllocStringLen(w.str.data(), UINT(w.str.size()));
}

void BstrToWire(BSTR s, WireValue& w) {
  w = WireValue{};
  if (!s) {
    w.kind = WireValue::kNullBstr;
    return;
  }
  w.kind = WireValue::kBstr;
  // Copying by stored length keeps zero chars inside the text.
  w.str.assign(s, SysStringLen(s));
}

}  // namespace plat::com
