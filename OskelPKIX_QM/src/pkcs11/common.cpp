// Internals shared by the PKCS#11 exports: attribute reads, templates,
// object searches, Name comparison and the cloud-signing PIN setting.
#include <plat/bytes.h>
#include <plat/registry.h>
#include <strings.h>
#include <tarvok/asn1.h>
#include <tarvok/certinfo.h>
#include <tarvok/mem.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "pkcs11/p11.h"

namespace oskel::p11 {

// Turns raw PKCS#11 calls into checked building blocks: attributes are read in two rounds,
// searches are built from a Template and walked one handle at a time, and each handle is read back
// against that template before a visitor sees it. Finding, deleting and the duplicate check all
// rest on that one walk. The helpers returning long hand back 0 or a code and leave the context
// alone; Fail stores a code in nLastError and turns it into -1. The registry supplies the search
// time limit and the cloud PIN.
int Fail(KTO_PKCS11_CTX* ctx, long code) {
  if (ctx) ctx->nLastError = static_cast<int32_t>(code);
  return -1;
}

bool IsCloud(const KTO_PKCS11_CTX& ctx) { return strcmp(ctx.szInfo, KTO_PKCS11_CLOUD_INFO) == 0; }

// A null context and a context without a loaded function list both give null, so callers need a
// single test before they touch ctx.
CK_FUNCTION_LIST* Functions(const KTO_PKCS11_CTX* ctx) { return ctx ? ctx->pFunctionList : nullptr; }

Attrs MakeAttrs(std::initializer_list<CK_ATTRIBUTE_TYPE> types) {
  Attrs a;
  for (CK_ATTRIBUTE_TYPE t : types) a.push_back(Attr{t});
  return a;
}

// The pointer leads into attrs itself and dies when the list grows or goes away.
const Attr* FindAttr(const Attrs& attrs, CK_ATTRIBUTE_TYPE type) {
  for (const Attr& a : attrs)
    if (a.type == type) return &a;
  return nullptr;
}

// An attribute that was not asked for, one the module withheld and one of length 0 all come back
// as an empty span. The span borrows from attrs, so the list must outlive it.
std::span<const uint8_t> ValueOf(const Attrs& attrs, CK_ATTRIBUTE_TYPE type) {
  const Attr* a = FindAttr(attrs, type);
  if (!a || !a->present) return {};
  return a->value;
}

// Only a value of exactly sizeof(CK_ULONG) bytes counts as a number; a shorter or longer one gives
// nullopt instead of a partly filled result. The bytes are copied out, so their alignment does not
// matter.
std::optional<CK_ULONG> UlongOf(const Attrs& attrs, CK_ATTRIBUTE_TYPE type) {
  std::span<const uint8_t> v = ValueOf(attrs, type);
  if (v.size() != sizeof(CK_ULONG)) return std::nullopt;
  plat::ByteReader r(v.data(), v.size());
  CK_ULONG out = 0;
  if (!r.Copy(&out, sizeof out)) return std::nullopt;
  return out;
}

namespace {

// C_GetAttributeValue can refuse one attribute and still answer the others. These codes therefore
// do not fail the whole read; GetAttributes then judges each attribute by its own length.
bool Accepted(CK_RV rv) {
  return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
         rv == CKR_BUFFER_TOO_SMALL;
}

constexpr CK_ULONG kUnavailable = static_cast<CK_ULONG>(-1);

}  // namespace

// The first call asks for lengths with null buffers, the second fills buffers of those lengths. On
// return 0 each attribute is either present with at least one byte or absent and empty, so callers
// must still check the ones they need.
long GetAttributes(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE object, Attrs& attrs) {
  CK_FUNCTION_LIST* f = Functions(ctx);
  if (!f) return KTO_PKCS11_ERR_INVALID_INPUT;
  // A list may be reused for another object; without this reset it could keep values of the
  // previous one.
  for (Attr& a : attrs) {
    a.value.clear();
    a.present = false;
  }
  std::vector<CK_ATTRIBUTE> t(attrs.size());
  for (size_t i = 0; i < attrs.size(); ++i) t[i] = CK_ATTRIBUTE{attrs[i].type, nullptr, 0};
  CK_RV rv = Call(f->C_GetAttributeValue, ctx->hSession, object, t.data(), static_cast<CK_ULONG>(t.size()));
  if (!Accepted(rv)) return static_cast<long>(rv);
  for (size_t i = 0; i < attrs.size(); ++i) {
    CK_ULONG len = t[i].ulValueLen;
    // The unavailable mark is the largest CK_ULONG, so it has to be tested before the length
    // limit, or one withheld attribute would fail the whole read.
    if (len == kUnavailable || len == 0) {
      t[i] = CK_ATTRIBUTE{attrs[i].type, nullptr, 0};
      continue;
    }
    if (len > kMaxModuleLength) return KTO_PKCS11_ERR_MEMORY;
    attrs[i].value.assign(len, 0);
    t[i] = CK_ATTRIBUTE{attrs[i].type, attrs[i].value.data(), len};
  }
  // Attributes without a value are asked again with no buffer: the module
  // answers their length (0 or unavailable) once more, which is ignored.
  rv = Call(f->C_GetAttributeValue, ctx->hSession, object, t.data(), static_cast<CK_ULONG>(t.size()));
  if (!Accepted(rv)) {
    for (Attr& a : attrs) a.value.clear();
    return static_cast<long>(rv);
  }
  for (size_t i = 0; i < attrs.size(); ++i) {
    CK_ULONG len = t[i].ulValueLen;
    // The second answer is checked again. With a 256-byte buffer, an answer of 128 shrinks the
    // value to 128 bytes, while 300 makes the attribute absent.
    if (attrs[i].value.empty() || len == kUnavailable || len > attrs[i].value.size()) {
      attrs[i].value.clear();
      continue;
    }
    attrs[i].value.resize(len);
    attrs[i].present = true;
  }
  return 0;
}

// The bytes are copied, which lets AddUlong and AddBool pass local buffers that are gone once they
// return.
void Template::Add(CK_ATTRIBUTE_TYPE type, std::span<const uint8_t> value) {
  types_.push_back(type);
  values_.emplace_back(value.begin(), value.end());
}

// The value is stored in the machine's own byte order, as a module reads it straight from memory
// as a CK_ULONG.
void Template::AddUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  uint8_t b[sizeof value];
  memcpy(b, &value, sizeof value);
  Add(type, b);
}

void Template::AddBool(CK_ATTRIBUTE_TYPE type, bool value) {
  uint8_t b = value ? CK_TRUE : CK_FALSE;
  Add(type, std::span<const uint8_t>(&b, 1));
}

void Template::AddText(CK_ATTRIBUTE_TYPE type, std::string_view text) {
  Add(type, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The array is rebuilt from the stored values on each call, so it includes everything added so
// far. It points into this Template, which must stay alive and unchanged while the module uses it.
CK_ATTRIBUTE* Template::data() {
  built_.clear();
  for (size_t i = 0; i < types_.size(); ++i)
    built_.push_back(CK_ATTRIBUTE{types_[i], values_[i].empty() ? nullptr : values_[i].data(),
                                  static_cast<CK_ULONG>(values_[i].size())});
  return built_.data();
}

namespace {

// The object holds every value of the template it was searched by: 0,
// KTO_PKCS11_ERR_WRONG_OBJECT, or the module's code of the read.
long HoldsTemplate(KTO_PKCS11_CTX* ctx, const Template& tmpl, CK_OBJECT_HANDLE h) {
  Attrs a;
  for (size_t i = 0; i < tmpl.size(); ++i) a.push_back(Attr{tmpl.type(i)});
  if (long rv = GetAttributes(ctx, h, a)) return rv;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    std::span<const uint8_t> want = tmpl.value(i), got = a[i].value;
    // This form of std::equal also compares the lengths. As GetAttributes reports empty values as
    // absent, a template holding an empty value matches no object.
    if (!a[i].present || !std::equal(want.begin(), want.end(), got.begin(), got.end()))
      return KTO_PKCS11_ERR_WRONG_OBJECT;
  }
  return 0;
}

// A missing key or value, a wrong type or size, and 0 all leave the default in place. The setting
// is read anew for each search.
std::chrono::milliseconds SearchTimeout() {
  DWORD ms = kSearchTimeoutMs;
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\PKCS11", 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD value = 0, type = 0, size = sizeof value;
    if (RegQueryValueExA(key, "ObjectSearchTimeoutMs", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof value && value > 0)
      ms = value;
    RegCloseKey(key);
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace

// The visitor ends the walk by setting stop, or by returning a code that becomes the result. It
// must not start another search on this session, since PKCS#11 allows one active search per
// session.
long ForEachObject(KTO_PKCS11_CTX* ctx, Template& tmpl, const std::function<long(CK_OBJECT_HANDLE, bool&)>& visit) {
  CK_FUNCTION_LIST* f = Functions(ctx);
  if (!f) return KTO_PKCS11_ERR_INVALID_INPUT;
  const auto deadline = std::chrono::steady_clock::now() + SearchTimeout();
  CK_RV rv = Call(f->C_FindObjectsInit, ctx->hSession, tmpl.data(), tmpl.size());
  if (rv != CKR_OK) return static_cast<long>(rv);
  long result = 0;
  // A module whose search never ends, or goes round in a circle, is cut off:
  // nothing it answers decides how long a search takes or what it holds.
  std::unordered_set<CK_OBJECT_HANDLE> seen;
  for (;;) {
    // The steady clock is unaffected by changes to the system time. The limit is tested between
    // rounds, so a call that blocks inside the module is not interrupted.
    if (std::chrono::steady_clock::now() > deadline) {
      result = KTO_PKCS11_ERR_SEARCH;
      break;
    }
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    rv = Call(f->C_FindObjects, ctx->hSession, &h, CK_ULONG{1}, &n);
    if (rv != CKR_OK) {
      result = static_cast<long>(rv);
      break;
    }
    // No further handle is the normal end, with result 0 even when nothing was found.
    if (n != 1) break;
    if (seen.size() >= kMaxSearchObjects || !seen.insert(h).second) {
      result = KTO_PKCS11_ERR_SEARCH;
      break;
    }
    // A handle that does not fit the template ends the whole search with an error; it is not
    // skipped.
    if ((result = HoldsTemplate(ctx, tmpl, h)) != 0) break;
    bool stop = false;
    result = visit(h, stop);
    if (result != 0 || stop) break;
  }
  // Every break above leads here, because an unfinished search would block the next
  // C_FindObjectsInit on the session.
  Call(f->C_FindObjectsFinal, ctx->hSession);
  return result;
}

// Takes the first match only. When nothing matches it returns 0 and leaves *found untouched, so
// callers set it to 0 beforehand and test it afterwards.
long FindObject(KTO_PKCS11_CTX* ctx, Template& tmpl, CK_OBJECT_HANDLE* found) {
  return ForEachObject(ctx, tmpl, [&](CK_OBJECT_HANDLE h, bool& stop) {
    *found = h;
    stop = true;
    return 0L;
  });
}

// Deleting something that is not there counts as success. If several objects match, one call
// removes only the first.
long DeleteObject(KTO_PKCS11_CTX* ctx, Template& tmpl) {
  CK_OBJECT_HANDLE h = 0;
  long rv = FindObject(ctx, tmpl, &h);
  if (rv != 0 || h == 0) return rv;
  return static_cast<long>(Call(ctx->pFunctionList->C_DestroyObject, ctx->hSession, h));
}

// Returns 1 for equal, unlike strcmp, and 0 for different names, missing input or a Name that does
// not decode. Case is ignored.
int CompareDN(const char* dn, std::span<const uint8_t> der) {
  if (!dn || der.empty()) return 0;
  KTO_BIN in{static_cast<uint32_t>(der.size()), const_cast<unsigned char*>(der.data())};
  void* pdu = nullptr;
  if (KTO_ASN_DecodePDU(&pdu, &in, KTO_PDU_NAME) != 0 || !pdu) return 0;
  char* text = nullptr;
  int rc = KTO_ExtractRDN(0, static_cast<KTO_Name*>(pdu), &text);
  KTO_ASN_FreePDU(pdu, KTO_PDU_NAME);
  int equal = (rc == 0 && text && strcasecmp(text, dn) == 0) ? 1 : 0;
  KTO_free(text);
  return equal;
}

CK_OBJECT_HANDLE ExistAlready(KTO_PKCS11_CTX* ctx, CK_OBJECT_CLASS cls, const KTO_BIN* id, const char* subjectDN,
                              const std::set<CK_OBJECT_HANDLE>* skip) {
  Template t;
  t.AddUlong(CKA_CLASS, cls);
  CK_OBJECT_HANDLE result = 0;
  long rv = ForEachObject(ctx, t, [&](CK_OBJECT_HANDLE h, bool& stop) {
    if (skip && skip->count(h)) return 0L;
    Attrs a = MakeAttrs({CKA_SUBJECT, CKA_ID});
    if (GetAttributes(ctx, h, a) != 0) {
      stop = true;
      return 0L;
    }
    bool candidate = false;
    if (subjectDN && *subjectDN && CompareDN(subjectDN, ValueOf(a, CKA_SUBJECT))) candidate = true;
    std::span<const uint8_t> objId = ValueOf(a, CKA_ID);
    // When both sides have an identifier it overrules the subject: the same DN with another CKA_ID
    // is no match. The DN decides only if one of the identifiers is missing.
    if (id && id->length > 0 && id->data && !objId.empty()) {
      candidate = objId.size() == id->length && memcmp(objId.data(), id->data, id->length) == 0;
    }
    if (candidate) {
      result = h;
      stop = true;
    }
    return 0L;
  });
  if (rv != 0) {
    Fail(ctx, rv);
    return 0;
  }
  return result;
}

// The extra zero byte is not part of the length. It also makes the allocation non-empty for empty
// input, so null always means that memory ran out. The caller frees the copy with KTO_free.
unsigned char* ToolkitCopy(std::span<const uint8_t> bytes) {
  auto* p = static_cast<unsigned char*>(KTO_malloc(bytes.size() + 1));
  if (!p) return nullptr;
  if (!bytes.empty()) memcpy(p, bytes.data(), bytes.size());
  p[bytes.size()] = 0;
  return p;
}

// The high half of each byte comes first, so the bytes 0A FF become "0aff".
std::string LowerHex(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

plat::SecureString CloudUserPin() {
  plat::SecureString pin("glidrupe");
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\PKCS11", 0, KEY_READ, &key) != ERROR_SUCCESS) return pin;
  char buf[128] = {};
  // One byte is held back because a REG_SZ value may be stored without its terminator; the zero is
  // then set at buf[size]. A value longer than 127 bytes fails the query.
  DWORD type = 0, size = sizeof buf - 1;
  if (RegQueryValueExA(key, "CloudUserPin", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS &&
      type == REG_SZ && size < sizeof buf) {
    buf[size] = 0;
    if (buf[0]) pin.assign(buf);
  }
  // The buffer is a plain array that may hold the PIN, so it is wiped whether or not the query
  // succeeded.
  plat::Wipe(buf, sizeof buf);
  RegCloseKey(key);
  return pin;
}

}  // namespace oskel::p11
