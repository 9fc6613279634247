// The fake PKCS#11 module: one in-memory token, settings chosen by the test,
// and a log line for every call.
#include "fake_p11.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Object = std::map<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>>;

// Acts as a PKCS#11 token kept in one global State, which the functions of its table use under the
// lock g_mu. A test chooses settings and adds objects through the fake_p11 functions, while the
// code under test gets the table from C_GetFunctionList and its calls read the same state. Neither
// sessions nor logins are checked, but the Init calls matter: FindObjectsInit prepares what
// FindObjects hands out, and SignInit and VerifyInit store the mechanism used by Sign and Verify.
// Afterwards the test reads back the log, the last PIN and the signed input, and fake_p11_reset
// starts afresh.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct State {
  // Values chosen by the test; they win over the defaults in Setting.
  std::map<std::string, unsigned long> settings;
  std::string serial = "0123456789ABCDEF";
  std::map<CK_OBJECT_HANDLE, Object> objects;
  // Handles only count up, so one that was destroyed is not given out again before a reset.
  CK_OBJECT_HANDLE next = 100;
  // The matches of the latest search, fixed when it starts, with foundPos marking the next one to
  // hand out.
  std::vector<CK_OBJECT_HANDLE> found;
  size_t foundPos = 0;
  // The first two are set anew by each search; answered adds up over all searches until a reset.
  unsigned long repeatsLeft = 0, newLeft = 0, answered = 0;
  CK_OBJECT_HANDLE alias = 0;  // what the new handles of find_new read as
  CK_MECHANISM_TYPE signMech = 0, verifyMech = 0;
  std::vector<unsigned char> signInput;
  // taken holds the text last handed to the test, so that log can be emptied while the test still
  // reads it.
  std::string log, taken;
  Key signer;  // the key of FAKE_P11_SIGNER once loaded: signatures are real
};

std::recursive_mutex g_mu;
State g;
char g_lastPin[256];

// Looks for the test's value first, then the default, then falls back to 0. Names missing from the
// table, such as setattr_rv or find_new, are therefore off until a test sets them.
unsigned long Setting(const char* name) {
  static const std::map<std::string, unsigned long> defaults = {
      {"init_rv", 0},      {"token_flags", CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED},
      {"login_rv", 0},     {"slots", 1},
      {"bad_first", 0},    {"sign_len", 64},
      {"encrypt_len", 256}, {"random_rv", 0},
      {"value_len", 0}};
  auto it = g.settings.find(name);
  if (it != g.settings.end()) return it->second;
  auto d = defaults.find(name);
  return d == defaults.end() ? 0 : d->second;
}

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...) {
  // A longer line is cut to 511 characters by vsnprintf.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g.log += buf;
  g.log += '\n';
}

constexpr CK_SLOT_ID kFirstSlot = 10;

// Each wanted attribute must be present with exactly the same bytes. An empty template therefore
// matches every object.
bool Matches(const Object& o, const std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>>>& t) {
  for (const auto& [type, value] : t) {
    auto it = o.find(type);
    if (it == o.end() || it->second != value) return false;
  }
  return true;
}

// Copies the bytes, so the caller's template may go away afterwards. A null value is stored as
// empty, and of two entries with the same type the later one wins.
Object FromTemplate(const CK_ATTRIBUTE* t, CK_ULONG n) {
  Object o;
  for (CK_ULONG i = 0; i < n; ++i) {
    const auto* p = static_cast<const unsigned char*>(t[i].pValue);
    o[t[i].type] = p ? std::vector<unsigned char>(p, p + t[i].ulValueLen) : std::vector<unsigned char>();
  }
  return o;
}

std::string Text(const void* p) { return p ? std::string(static_cast<const char*>(p)) : std::string("null"); }

std::vector<unsigned char> Der(const X509_NAME* name) {
  unsigned char* p = nullptr;
  const int n = i2d_X509_NAME(name, &p);
  // A failed encoding returns a negative length, which becomes an empty result here.
  std::vector<unsigned char> out(p, p + std::max(n, 0));
  OPENSSL_free(p);
  return out;
}

// Gives the number as big-endian bytes without leading zeros, the form PKCS#11 uses for a modulus
// or exponent: 65537 becomes 01 00 01. A parameter the key lacks gives an empty result.
std::vector<unsigned char> Bignum(const EVP_PKEY* k, const char* param) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(k, param, &bn)) return {};
  std::vector<unsigned char> out(size_t(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

template <class T>
std::vector<unsigned char> Raw(T v) {
  // Keeps the machine's own byte order and width, since callers read such attributes straight into
  // a CK_ULONG.
  const auto* p = reinterpret_cast<const unsigned char*>(&v);
  return {p, p + sizeof v};
}

// FAKE_P11_SIGNER names a PEM file with a certificate and its RSA key: the
// token then holds the certificate and the key pair under id 01 and signs
// for real, so that a peer can check what was signed through it.
void LoadSigner() {
  const char* path = getenv("FAKE_P11_SIGNER");
  // C_Initialize may come more than once; without the check for a loaded signer each call would
  // add the same three objects again.
  if (!path || !*path || g.signer) return;
  FILE* f = fopen(path, "r");
  if (!f) return;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  // Reading the certificate moves past it, so going back to the start lets the key stand before or
  // after it in the file.
  rewind(f);
  Key key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  fclose(f);
  // Nothing has been stored yet, so a file without a usable RSA pair leaves the token as it was.
  if (!cert || !key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    X509_free(cert);
    return;
  }
  unsigned char* der = nullptr;
  const int derLen = i2d_X509(cert, &der);
  unsigned char* serial = nullptr;
  const int serialLen = i2d_ASN1_INTEGER(X509_get_serialNumber(cert), &serial);
  const std::vector<unsigned char> id = {0x01}, label = {'c', 'l', 'o', 'u', 'd'}, yes = {CK_TRUE}, no = {CK_FALSE};
  const auto subject = Der(X509_get_subject_name(cert));
  const auto n = Bignum(key.get(), OSSL_PKEY_PARAM_RSA_N), e = Bignum(key.get(), OSSL_PKEY_PARAM_RSA_E);
  // The certificate gets the first handle, then the private and the public key: 100, 101 and 102
  // on a fresh state. All three share the id and label by which a caller can match them.
  g.objects[g.next++] = {{CKA_CLASS, Raw<CK_ULONG>(CKO_CERTIFICATE)},
                         {CKA_CERTIFICATE_TYPE, Raw<CK_ULONG>(CKC_X_509)},
                         {CKA_TOKEN, yes},
                         {CKA_PRIVATE, no},
                         {CKA_MODIFIABLE, no},
                         {CKA_TRUSTED, no},
                         {CKA_LABEL, label},
                         {CKA_ID, id},
                         {CKA_SUBJECT, subject},
                         {CKA_ISSUER, Der(X509_get_issuer_name(cert))},
                         {CKA_SERIAL_NUMBER, std::vector<unsigned char>(serial, serial + std::max(serialLen, 0))},
                         {CKA_VALUE, std::vector<unsigned char>(der, der + std::max(derLen, 0))}};
  for (CK_ULONG cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    const bool priv = cls == CKO_PRIVATE_KEY;
    g.objects[g.next++] = {{CKA_CLASS, Raw(cls)},
                           {CKA_KEY_TYPE, Raw<CK_ULONG>(CKK_RSA)},
                           {CKA_TOKEN, yes},
                           {CKA_PRIVATE, priv ? yes : no},
                           {CKA_LABEL, label},
                           {CKA_ID, id},
                           {CKA_SUBJECT, subject},
                           {priv ? CKA_SIGN : CKA_VERIFY, yes},
                           {CKA_MODULUS, n},
                           {CKA_MODULUS_BITS, Raw<CK_ULONG>(CK_ULONG(EVP_PKEY_get_bits(key.get())))},
                           {CKA_PUBLIC_EXPONENT, e}};
  }
  OPENSSL_free(der);
  OPENSSL_free(serial);
  X509_free(cert);
  // From here on Sign and Verify use this key for CKM_RSA_PKCS; other mechanisms keep the made-up
  // pattern.
  g.signer = std::move(key);
}

// A PKCS #1 v1.5 signature of a DigestInfo with the loaded key.
bool RealSignature(const std::vector<unsigned char>& in, std::vector<unsigned char>& out) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(g.signer.get(), nullptr);
  // The key's size is the room offered to the signing call: 256 bytes for a 2048-bit key.
  size_t len = size_t(EVP_PKEY_get_size(g.signer.get()));
  out.resize(len);
  // No digest is set, so the input is padded and signed as it stands. The caller must already have
  // hashed it and wrapped the hash.
  const bool ok = c && EVP_PKEY_sign_init(c) > 0 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_sign(c, out.data(), &len, in.data(), in.size()) > 0;
  EVP_PKEY_CTX_free(c);
  out.resize(ok ? len : 0);
  return ok;
}

// Checks against the loaded signer, whatever key handle was given to VerifyInit.
bool RealVerify(const unsigned char* in, size_t inLen, const unsigned char* sig, size_t sigLen) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(g.signer.get(), nullptr);
  const bool ok = c && EVP_PKEY_verify_init(c) > 0 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_verify(c, sig, sigLen, in, inLen) > 0;
  EVP_PKEY_CTX_free(c);
  return ok;
}

CK_RV Initialize(void* args) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  // Loading here means that after a reset, which drops the signer and its objects, the next
  // C_Initialize brings them back. It happens even when init_rv makes the call fail.
  LoadSigner();
  if (!args) {
    Log("C_Initialize null");
  } else {
    auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(args);
    // mutex is 1 as soon as one of the four callbacks is given. pReserved is read as a C string.
    Log("C_Initialize flags=%lu mutex=%d reserved=%s", a->flags,
        a->CreateMutex || a->DestroyMutex || a->LockMutex || a->UnlockMutex ? 1 : 0, Text(a->pReserved).c_str());
  }
  return Setting("init_rv");
}

CK_RV Finalize(void* reserved) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_Finalize %s", Text(reserved).c_str());
  return CKR_OK;
}

CK_RV GetInfo(CK_INFO* info) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_GetInfo");
  // Text fields in PKCS#11 are padded with blanks and have no closing zero. The numeric fields are
  // set after this fill.
  memset(info, ' ', sizeof *info);
  info->cryptokiVersion = {2, 20};
  info->flags = 0;
  info->libraryVersion = {1, 0};
  return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID* list, CK_ULONG* count) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_GetSlotList present=%d", present ? 1 : 0);
  CK_ULONG n = Setting("slots");
  if (list) {
    if (*count < n) return CKR_BUFFER_TOO_SMALL;
    // Three slots get the ids 10, 11 and 12. The present flag is logged but does not change the
    // list.
    for (CK_ULONG i = 0; i < n; ++i) list[i] = kFirstSlot + i;
  }
  *count = n;
  return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_GetTokenInfo slot=%lu", slot);
  // Makes slot 10 unreadable, so that with two or more slots a caller has to go on to the next
  // one.
  if (slot == kFirstSlot && Setting("bad_first")) return CKR_TOKEN_NOT_RECOGNIZED;
  memset(info, ' ', sizeof *info);
  memcpy(info->label, "fake", 4);
  // At most 16 bytes are used, and a shorter serial keeps the blanks behind it: "ABC" is followed
  // by 13 of them.
  memcpy(info->serialNumber, g.serial.data(), std::min<size_t>(16, g.serial.size()));
  info->flags = Setting("token_flags");
  return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_OpenSession slot=%lu flags=%lu", slot, flags);
  *session = 7;
  return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE s) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_CloseSession %lu", s);
  return CKR_OK;
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_CloseAllSessions slot=%lu", slot);
  return CKR_OK;
}

CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG len) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  // The PIN goes to a fixed buffer, never to the heap-held log.
  Log("C_Login user=%lu len=%lu", user, len);
  // Cleared first so that a short PIN is not followed by the tail of a longer one.
  memset(g_lastPin, 0, sizeof g_lastPin);
  // The length must stay below the buffer size, which keeps a closing zero. A PIN of 256 bytes or
  // more is not kept, and the buffer stays empty.
  if (pin && len < sizeof g_lastPin) memcpy(g_lastPin, pin, len);
  return Setting("login_rv");
}

CK_RV Logout(CK_SESSION_HANDLE) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_Logout");
  return Setting("logout_rv");
}

CK_RV CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE* t, CK_ULONG n, CK_OBJECT_HANDLE* h) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_CreateObject count=%lu", n);
  *h = g.next++;
  g.objects[*h] = FromTemplate(t, n);
  return CKR_OK;
}

CK_RV DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE h) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_DestroyObject %lu", h);
  return g.objects.erase(h) ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_SetAttributeValue %lu count=%lu", h, n);
  // The scripted refusal comes before the lookup, so it answers for unknown handles too and
  // changes nothing.
  if (CK_RV rv = Setting("setattr_rv")) return rv;
  auto it = g.objects.find(h);
  if (it == g.objects.end()) return CKR_OBJECT_HANDLE_INVALID;
  for (const auto& [type, value] : FromTemplate(t, n)) it->second[type] = value;
  return CKR_OK;
}

// Handles of find_new, read as the first object the search matched.
constexpr CK_OBJECT_HANDLE kNewHandles = 1000000;

CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_GetAttributeValue %lu count=%lu", h, n);
  // An invented handle such as 1000002 is read as the alias, the first match of the latest search;
  // other handles are looked up as they are.
  auto it = g.objects.find(h >= kNewHandles && g.alias ? g.alias : h);
  if (it == g.objects.end()) return CKR_OBJECT_HANDLE_INVALID;
  // One failing attribute does not end the loop. The others are still filled in, and the last
  // failure is what the caller gets.
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < n; ++i) {
    auto a = it->second.find(t[i].type);
    if (a == it->second.end()) {
      t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
      continue;
    }
    CK_ULONG len = a->second.size();
    // From here len is only what gets reported. value_len changes it for CKA_VALUE, and lie_len
    // for the type in lie_type, which wins when both apply.
    if (t[i].type == CKA_VALUE && Setting("value_len")) len = Setting("value_len");
    if (Setting("lie_len") && t[i].type == Setting("lie_type")) len = Setting("lie_len");
    if (!t[i].pValue) {
      t[i].ulValueLen = len;
    } else if (t[i].ulValueLen < a->second.size()) {
      t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      // The room was checked against the real size, and only the real bytes are copied. With
      // value_len at 10000 and a value of 800 bytes, 800 are written and 10000 reported.
      memcpy(t[i].pValue, a->second.data(), a->second.size());
      t[i].ulValueLen = len;
    }
  }
  return rv;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE* t, CK_ULONG n) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_FindObjectsInit count=%lu", n);
  std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>>> want;
  for (const auto& [type, value] : FromTemplate(t, n)) want.emplace_back(type, value);
  g.found.clear();
  g.foundPos = 0;
  // The map is ordered by handle, so matches come out in the order the objects were made. find_any
  // takes every object, whatever the template says.
  for (const auto& [h, o] : g.objects)
    if (Setting("find_any") || Matches(o, want)) g.found.push_back(h);
  // The value of find_repeat is itself the handle to repeat, and find_count says how often.
  g.repeatsLeft = Setting("find_repeat") ? Setting("find_count") : 0;
  g.newLeft = Setting("find_new");
  // With no match there is no alias, and then find_new yields nothing.
  g.alias = g.found.empty() ? 0 : g.found.front();
  return CKR_OK;
}

// Hands out the repeated handle first, then the real matches, then the invented ones, going on
// where the last call stopped. With find_repeat 100, find_count 3 and max 2, the first call gives
// 100 twice and the second gives 100 and the first match. A find_new of 3 gives 1000002, 1000001
// and 1000000. An answer of no handles marks the end.
CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  *count = 0;
  while (*count < max && g.repeatsLeft) {
    out[(*count)++] = Setting("find_repeat");
    --g.repeatsLeft;
  }
  while (*count < max && g.foundPos < g.found.size()) out[(*count)++] = g.found[g.foundPos++];
  while (*count < max && g.newLeft && g.alias) out[(*count)++] = kNewHandles + --g.newLeft;
  g.answered += *count;
  return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_FindObjectsFinal");
  return CKR_OK;
}

// Makes a repeatable pattern from the mechanism and the position alone, not from the input:
// mechanism 1 gives 01 00 03 02 and so on. Verify can thus rebuild it without any key.
std::vector<unsigned char> SignatureOf(CK_MECHANISM_TYPE mech, CK_ULONG len) {
  std::vector<unsigned char> s(len);
  for (CK_ULONG i = 0; i < len; ++i) s[i] = static_cast<unsigned char>(mech ^ i);
  return s;
}

CK_RV SignInit(CK_SESSION_HANDLE, CK_MECHANISM* m, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_SignInit mech=0x%lx key=%lu", m->mechanism, key);
  g.signMech = m->mechanism;
  return CKR_OK;
}

CK_RV Sign(CK_SESSION_HANDLE, CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* len) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_Sign out=%s", out ? std::to_string(*len).c_str() : "null");
  // Kept on a size query as well, so the test sees the input of the latest call of either kind.
  g.signInput.assign(in, in + inLen);
  std::vector<unsigned char> real;
  // A real signature is made even when only the size is asked for, since its length is the answer.
  if (g.signer && g.signMech == CKM_RSA_PKCS && !RealSignature(g.signInput, real)) return CKR_FUNCTION_FAILED;
  CK_ULONG want = g.signer && g.signMech == CKM_RSA_PKCS ? real.size() : Setting("sign_len");
  if (!out) {
    *len = want;
    return CKR_OK;
  }
  // The needed length is reported along with the refusal, so the caller can try again with enough
  // room.
  if (*len < want) {
    *len = want;
    return CKR_BUFFER_TOO_SMALL;
  }
  auto s = real.empty() ? SignatureOf(g.signMech, want) : real;
  memcpy(out, s.data(), s.size());
  *len = want;
  return CKR_OK;
}

CK_RV VerifyInit(CK_SESSION_HANDLE, CK_MECHANISM* m, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_VerifyInit mech=0x%lx key=%lu", m->mechanism, key);
  g.verifyMech = m->mechanism;
  return CKR_OK;
}

CK_RV Verify(CK_SESSION_HANDLE, CK_BYTE* in, CK_ULONG inLen, CK_BYTE* sig, CK_ULONG len) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_Verify");
  if (g.signer && g.verifyMech == CKM_RSA_PKCS)
    return RealVerify(in, inLen, sig, len) ? CKR_OK : CKR_SIGNATURE_INVALID;
  // The pattern is built to the length of the given signature, so the length is not tested against
  // sign_len and the input plays no part.
  auto s = SignatureOf(g.verifyMech, len);
  return memcmp(s.data(), sig, len) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM* m, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_EncryptInit mech=0x%lx key=%lu", m->mechanism, key);
  return CKR_OK;
}

CK_RV Encrypt(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE* out, CK_ULONG* len) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_Encrypt out=%s", out ? std::to_string(*len).c_str() : "null");
  CK_ULONG want = Setting("encrypt_len");
  if (!out) {
    *len = want;
    return CKR_OK;
  }
  if (*len < want) {
    *len = want;
    return CKR_BUFFER_TOO_SMALL;
  }
  // The output depends only on encrypt_len, not on the data given.
  memset(out, 0xE5, want);
  *len = want;
  return CKR_OK;
}

CK_RV DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM* m, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_DecryptInit mech=0x%lx key=%lu", m->mechanism, key);
  return CKR_OK;
}

CK_RV Decrypt(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE* out, CK_ULONG* len) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_Decrypt out=%s", out ? std::to_string(*len).c_str() : "null");
  // The answer to every decryption, whatever the input; its closing zero is not part of the five
  // bytes.
  static const char kPlain[] = "plain";
  if (!out) {
    *len = 5;
    return CKR_OK;
  }
  if (*len < 5) return CKR_BUFFER_TOO_SMALL;
  memcpy(out, kPlain, 5);
  *len = 5;
  return CKR_OK;
}

CK_RV GenerateRandom(CK_SESSION_HANDLE, CK_BYTE* out, CK_ULONG n) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_GenerateRandom n=%lu", n);
  if (CK_RV rv = Setting("random_rv")) return rv;
  // Counts up from 0xA0 so a test can foretell the bytes. The cast wraps, so byte 96 is 0x00.
  for (CK_ULONG i = 0; i < n; ++i) out[i] = static_cast<CK_BYTE>(0xA0 + i);
  return CKR_OK;
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM* m, CK_ATTRIBUTE* pubT, CK_ULONG pubN, CK_ATTRIBUTE* privT,
                      CK_ULONG privN, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Log("C_GenerateKeyPair mech=0x%lx pub=%lu priv=%lu", m->mechanism, pubN, privN);
  // No key is generated: both objects hold just what the templates say, apart from the value added
  // below for one mechanism.
  Object po = FromTemplate(pubT, pubN), ko = FromTemplate(privT, privN);
  if (m->mechanism == 0x80) po[CKA_VALUE] = std::vector<unsigned char>(128, 0x5A);
  *pub = g.next++;
  *priv = g.next++;
  g.objects[*pub] = po;
  g.objects[*priv] = ko;
  return CKR_OK;
}

CK_FUNCTION_LIST MakeList() {
  // Starting from an empty list leaves each function not named below as a null pointer, which a
  // caller must not call.
  CK_FUNCTION_LIST f{};
  f.version = {2, 20};
  f.C_Initialize = Initialize;
  f.C_Finalize = Finalize;
  f.C_GetInfo = GetInfo;
  f.C_GetSlotList = GetSlotList;
  f.C_GetTokenInfo = GetTokenInfo;
  f.C_OpenSession = OpenSession;
  f.C_CloseSession = CloseSession;
  f.C_CloseAllSessions = CloseAllSessions;
  f.C_Login = Login;
  f.C_Logout = Logout;
  f.C_CreateObject = CreateObject;
  f.C_DestroyObject = DestroyObject;
  f.C_GetAttributeValue = GetAttributeValue;
  f.C_SetAttributeValue = SetAttributeValue;
  f.C_FindObjectsInit = FindObjectsInit;
  f.C_FindObjects = FindObjects;
  f.C_FindObjectsFinal = FindObjectsFinal;
  f.C_SignInit = SignInit;
  f.C_Sign = Sign;
  f.C_VerifyInit = VerifyInit;
  f.C_Verify = Verify;
  f.C_EncryptInit = EncryptInit;
  f.C_Encrypt = Encrypt;
  f.C_DecryptInit = DecryptInit;
  f.C_Decrypt = Decrypt;
  f.C_GenerateRandom = GenerateRandom;
  f.C_GenerateKeyPair = GenerateKeyPair;
  return f;
}

// One table serves all callers and lives as long as the module, so the pointer given out needs no
// release.
CK_FUNCTION_LIST g_list = MakeList();

}  // namespace

extern "C" FAKE_P11_API CK_RV C_GetFunctionList(CK_FUNCTION_LIST** out) {
  if (!out) return CKR_ARGUMENTS_BAD;
  *out = &g_list;
  return CKR_OK;
}

extern "C" {

FAKE_P11_API void fake_p11_reset(void) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  // Replaces settings, objects, log and signer at once and frees the key. Handles start at 100
  // again, and pointers from fake_p11_sign_input or fake_p11_take_log are no longer valid.
  g = State{};
  memset(g_lastPin, 0, sizeof g_lastPin);
}

FAKE_P11_API void fake_p11_set(const char* name, unsigned long value) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  // The value stays until it is set again or the state is reset. A name that nothing reads is
  // accepted without effect.
  g.settings[name] = value;
}

FAKE_P11_API void fake_p11_set_serial(const char* sixteen) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  g.serial = sixteen;
}

// Adds an object as C_CreateObject does, but without a log line, so a test's preparation does not
// mix with the calls it checks.
FAKE_P11_API CK_OBJECT_HANDLE fake_p11_add_object(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  CK_OBJECT_HANDLE h = g.next++;
  g.objects[h] = FromTemplate(attrs, count);
  return h;
}

// Points at the fixed buffer itself, so the next C_Login or reset changes the text behind it.
FAKE_P11_API const char* fake_p11_last_pin(void) { return g_lastPin; }

// The bytes still belong to the state and are good only until the next C_Sign or reset.
FAKE_P11_API const unsigned char* fake_p11_sign_input(unsigned long* length) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  *length = g.signInput.size();
  return g.signInput.data();
}

FAKE_P11_API unsigned long fake_p11_object_count(void) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  return g.objects.size();
}

FAKE_P11_API unsigned long fake_p11_found_count(void) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  // Counts each handle handed out, repeated and invented ones included, so a test can see how far
  // a caller went on searching.
  return g.answered;
}

FAKE_P11_API const char* fake_p11_take_log(void) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  // Copied before the log is emptied; the returned text holds until the next call of this function
  // or a reset.
  g.taken = g.log;
  g.log.clear();
  return g.taken.c_str();
}

}  // extern "C"
