// Shared internals of the PKCS#11 layer: the context's error slot, guarded
// calls into the module's function list, attribute reads that treat the
// module's answers as outside input, object searches and toolkit buffers.
#pragma once
#include <OskelPKIX_QM.h>

#include <plat/secure.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::p11 {

static_assert(sizeof(CK_ULONG) == sizeof(unsigned long), "native PKCS#11 ABI");

// Stores code in the context (when there is one) and gives -1.
int Fail(KTO_PKCS11_CTX* ctx, long code);

bool IsCloud(const KTO_PKCS11_CTX& ctx);

// The module's function list of an opened context, or null.
CK_FUNCTION_LIST* Functions(const KTO_PKCS11_CTX* ctx);

// Calls one entry of the function list; a module that leaves it empty
// answers CKR_FUNCTION_NOT_SUPPORTED.
template <class Fn, class... Args>
CK_RV Call(Fn fn, Args... args) {
  return fn ? fn(args...) : CKR_FUNCTION_NOT_SUPPORTED;
}

// The caller's bytes: empty when null or not positive.
inline std::span<const uint8_t> ByteSpan(const unsigned char* p, int n) {
  return (p && n > 0) ? std::span<const uint8_t>(p, static_cast<size_t>(n)) : std::span<const uint8_t>();
}

// The largest attribute value or operation output we accept from a module.
inline constexpr CK_ULONG kMaxModuleLength = 1u << 20;

// One attribute to read: filled by GetAttributes (present false when the
// module has no value for it).
struct Attr {
  CK_ATTRIBUTE_TYPE type;
  std::vector<uint8_t> value{};
  bool present = false;
};
using Attrs = std::vector<Attr>;
Attrs MakeAttrs(std::initializer_list<CK_ATTRIBUTE_TYPE> types);
const Attr* FindAttr(const Attrs& attrs, CK_ATTRIBUTE_TYPE type);
// A present, non-empty value.
std::span<const uint8_t> ValueOf(const Attrs& attrs, CK_ATTRIBUTE_TYPE type);
// A CK_ULONG value of exactly its size.
std::optional<CK_ULONG> UlongOf(const Attrs& attrs, CK_ATTRIBUTE_TYPE type);

// Two C_GetAttributeValue rounds (lengths, then values); 0, 0x11, 0x12 and
// 0x150 are accepted. 0, or the code to store (the module's, or 1006 for a
// length beyond reason).
long GetAttributes(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE object, Attrs& attrs);

// A template whose values point into owned storage.
class Template {
 public:
  void Add(CK_ATTRIBUTE_TYPE type, std::span<const uint8_t> value);
  void AddUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
  void AddBool(CK_ATTRIBUTE_TYPE type, bool value);
  void AddText(CK_ATTRIBUTE_TYPE type, std::string_view text);
  CK_ATTRIBUTE* data();
  CK_ULONG size() const { return static_cast<CK_ULONG>(types_.size()); }
  CK_ATTRIBUTE_TYPE type(size_t i) const { return types_[i]; }
  std::span<const uint8_t> value(size_t i) const { return values_[i]; }

 private:
  std::vector<CK_ATTRIBUTE_TYPE> types_;
  std::vector<plat::SecureBytes> values_;  // may hold key numbers
  std::vector<CK_ATTRIBUTE> built_;
};

// C_FindObjectsInit, one C_FindObjects for one object, C_FindObjectsFinal.
// 0 with *found set when an object came back (left as it was otherwise), or the module's code.
long FindObject(KTO_PKCS11_CTX* ctx, Template& tmpl, CK_OBJECT_HANDLE* found);
// FindObject, then C_DestroyObject of the object found; no match is success.
long DeleteObject(KTO_PKCS11_CTX* ctx, Template& tmpl);

// The most objects one search walks, and how long it may take unless the
// machine's setting says otherwise (DWORD ObjectSearchTimeoutMs of the key
// HKEY_LOCAL_MACHINE\SOFTWARE\Brenmoor\PKCS11).
inline constexpr size_t kMaxSearchObjects = 10000;
inline constexpr unsigned long kSearchTimeoutMs = 30000;

// Walks every object matching tmpl inside one search; visit sets stop to end
// it early. The module's answers are outside input: each object is read back
// and must hold tmpl's values (else KTO_PKCS11_ERR_WRONG_OBJECT), and a search
// that names an object twice, passes kMaxSearchObjects or its time ends with
// KTO_PKCS11_ERR_SEARCH. 0, or the code (the module's, or visit's own).
long ForEachObject(KTO_PKCS11_CTX* ctx, Template& tmpl, const std::function<long(CK_OBJECT_HANDLE, bool&)>& visit);

// 1 when the DER Name renders as dn ignoring case, else 0.
int CompareDN(const char* dn, std::span<const uint8_t> der);
// The object of class whose subject and id fit (see the search rule), or 0;
// objects in skip are passed over.
CK_OBJECT_HANDLE ExistAlready(KTO_PKCS11_CTX* ctx, CK_OBJECT_CLASS cls, const KTO_BIN* id, const char* subjectDN,
                              const std::set<CK_OBJECT_HANDLE>* skip = nullptr);

// The label of the random object of an identifier: "R4VID=" and its hex.
std::string RandomLabel(std::span<const uint8_t> id);

// A toolkit copy of bytes (one spare zero byte), or null.
unsigned char* ToolkitCopy(std::span<const uint8_t> bytes);

std::string LowerHex(std::span<const uint8_t> bytes);

// The cloud-signing user PIN setting: registry value CloudUserPin of
// HKEY_LOCAL_MACHINE\SOFTWARE\Brenmoor\PKCS11, "glidrupe" when unset.
plat::SecureString CloudUserPin();

}  // namespace oskel::p11
