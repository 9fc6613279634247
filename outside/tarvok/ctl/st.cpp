// Signed tokens: the token distribution list and a module's signature token.
#include <tarvok/bin.h>
#include <tarvok/der.h>
#include <tarvok/mem.h>
#include <tarvok/st.h>

#include <openssl/evp.h>
#include <plat/guard.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "ctl/signed_list.h"
#include "ctl/st_body.h"

namespace tarvok::st {
namespace {

using der::Bytes;
using der::Reader;
using der::Tlv;

// Gives an empty view for a null bin or one without data, so callers need no null test of their
// own. The view does not own the bytes.
Bytes View(const KTO_BIN* b) { return b && b->data ? Bytes(b->data, b->length) : Bytes(); }

// Copies text into a C string to be released with KTO_free. The extra zeroed byte is the
// terminator, so empty text gives "" and null means that the allocation failed.
char* Dup(Bytes text) {
  auto* p = static_cast<char*>(KTO_calloc(text.size() + 1, 1));
  if (p && !text.empty()) std::memcpy(p, text.data(), text.size());
  return p;
}

// A UTF8String of at most 4 KiB holding no zero byte.
bool Text(Reader& r, Bytes& out) {
  Tlv t;
  if (!r.Expect(der::kUtf8, t) || t.content.size() > 4096) return false;
  // Dup turns these texts into C strings, where an inner zero byte would cut the value short: "a",
  // 0, "b" would read as "a".
  for (uint8_t c : t.content)
    if (c == 0) return false;
  // out points into the buffer being read, so it is valid no longer than that buffer.
  out = t.content;
  return true;
}

// Opens a signed list of the kind and checks its signer against the root.
int Open(const KTO_BIN* message, const KTO_BIN* root, const char* oid, std::vector<uint8_t>& body) {
  // Empty inputs are refused before any parsing, so they come out as an input error and not as a
  // decode or signer error.
  if (!message || !message->length || !root || !root->length) return KTO_ST_ERR_INPUT;
  std::vector<uint8_t> signer;
  switch (lists::OpenSigned(View(message), oid, body, signer)) {
    case lists::Opened::kOk: break;
    case lists::Opened::kTooLarge: return KTO_ST_ERR_TOO_LARGE;
    case lists::Opened::kNotSigned: return KTO_ST_ERR_DECODE;
    case lists::Opened::kBadSignature: return KTO_ST_ERR_SIGNATURE;
    case lists::Opened::kSigner: return KTO_ST_ERR_SIGNER;
  }
  // The chain is checked after the signature has verified. A signer that does not lead to the root
  // shares its code with a message lacking one usable signer certificate.
  return lists::ChainsTo(signer, View(root)) ? 0 : KTO_ST_ERR_SIGNER;
}

}  // namespace

// Reads a SEQUENCE of entries, where an entry is a prefix text and a SEQUENCE of records with
// three texts. *out must be null on entry, because an empty list leaves it untouched. After an
// error *out holds the part read so far, which KTO_ST_TokenList_Free releases.
int ReadTokenList(Bytes body, KTO_ST_ENTRY** out) {
  Reader top(body);
  Tlv seq;
  if (!top.Expect(der::kSequence, seq) || !top.empty()) return KTO_ST_ERR_DECODE;
  Reader entries(seq.content);
  // tail points to the link that the next node goes into: first *out, then the next field of the
  // last entry. This keeps the order of the body without walking the list.
  KTO_ST_ENTRY** tail = out;
  while (!entries.empty()) {
    Tlv entry, records;
    Bytes prefix;
    if (!entries.Expect(der::kSequence, entry)) return KTO_ST_ERR_DECODE;
    Reader er(entry.content);
    if (!Text(er, prefix) || !er.Expect(der::kSequence, records) || !er.empty()) return KTO_ST_ERR_DECODE;
    auto* e = static_cast<KTO_ST_ENTRY*>(KTO_calloc(1, sizeof(KTO_ST_ENTRY)));
    if (!e) return KTO_ST_ERR_MEMORY;
    *tail = e;
    // The node is linked in before its strings are filled, so a failure further down leaves it
    // reachable from *out and it can be freed.
    tail = &e->next;
    if (!(e->idPrefix = Dup(prefix))) return KTO_ST_ERR_MEMORY;
    Reader rr(records.content);
    // The same tail scheme for the records of this entry. The zeroed node makes an entry without
    // records end in a null list.
    KTO_ST_OS_RECORD** rtail = &e->records;
    while (!rr.empty()) {
      Tlv record;
      Bytes os, version, url;
      if (!rr.Expect(der::kSequence, record)) return KTO_ST_ERR_DECODE;
      Reader f(record.content);
      // The three texts are checked before the record is allocated, and a fourth field makes the
      // record invalid.
      if (!Text(f, os) || !Text(f, version) || !Text(f, url) || !f.empty()) return KTO_ST_ERR_DECODE;
      auto* r = static_cast<KTO_ST_OS_RECORD*>(KTO_calloc(1, sizeof(KTO_ST_OS_RECORD)));
      if (!r) return KTO_ST_ERR_MEMORY;
      *rtail = r;
      rtail = &r->next;
      // If one copy fails, the remaining pointers stay null from KTO_calloc. The record is already
      // linked, so the caller's cleanup finds the strings that were made.
      if (!(r->osText = Dup(os)) || !(r->driverVersion = Dup(version)) || !(r->pageUrl = Dup(url)))
        return KTO_ST_ERR_MEMORY;
    }
  }
  return 0;
}

// Looks for want among the listed files and compares its digest. The first entry with that name
// decides: equal gives 0, different gives KTO_ST_ERR_DIGEST, and later entries are not read.
// KTO_ST_ERR_NOT_LISTED means the whole list was read without a match.
int CheckDigest(Bytes body, std::string_view want, Bytes sha256) {
  Reader top(body);
  Tlv seq, files;
  Bytes module;
  if (!top.Expect(der::kSequence, seq) || !top.empty()) return KTO_ST_ERR_DECODE;
  Reader r(seq.content);
  if (!Text(r, module) || !r.Expect(der::kSequence, files) || !r.empty()) return KTO_ST_ERR_DECODE;
  Reader fr(files.content);
  while (!fr.empty()) {
    Tlv item, digest;
    Bytes name;
    if (!fr.Expect(der::kSequence, item)) return KTO_ST_ERR_DECODE;
    Reader ir(item.content);
    // An entry is a name and an OCTET STRING of exactly 32 bytes, the length of a SHA-256 value.
    // One of another shape ends the search with a decode error, even if its name is not the wanted
    // one.
    if (!Text(ir, name) || !ir.Expect(der::kOctetString, digest) || !ir.empty() || digest.content.size() != 32)
      return KTO_ST_ERR_DECODE;
    // Names match without regard to ASCII case: "App.dll" finds "APP.DLL". The lengths are
    // compared first, as strncasecmp looks at want.size() characters only and would otherwise let
    // "app.dll" match "app.dll.bak".
    if (name.size() != want.size() ||
        strncasecmp(reinterpret_cast<const char*>(name.data()), want.data(), want.size()) != 0)
      continue;
    // The size is tested before memcmp, which reads 32 bytes from both sides.
    return sha256.size() == 32 && std::memcmp(sha256.data(), digest.content.data(), 32) == 0 ? 0 : KTO_ST_ERR_DIGEST;
  }
  return KTO_ST_ERR_NOT_LISTED;
}

// Hashes the file's bytes and leaves the lookup to CheckDigest. A failure inside OpenSSL is
// reported as KTO_ST_ERR_MEMORY, so it is not mistaken for a digest mismatch.
int CheckFile(Bytes body, const KTO_ST_FILE& file) {
  unsigned char md[32];
  unsigned int len = 0;
  if (EVP_Digest(file.content.data, file.content.length, md, &len, EVP_sha256(), nullptr) != 1 || len != 32)
    return KTO_ST_ERR_MEMORY;
  return CheckDigest(body, file.name, Bytes(md, 32));
}

namespace {

// Writes a null string as an empty UTF8String, so the field stays present and the readers, which
// expect a fixed number of fields, still find it.
void AppendText(std::vector<uint8_t>& out, const char* s) {
  der::Append(out, der::kUtf8, {reinterpret_cast<const uint8_t*>(s ? s : ""), s ? std::strlen(s) : 0});
}

// Adds the outer SEQUENCE that ReadTokenList and CheckDigest both expect around the whole body,
// then stores the result in out.
int Finish(std::vector<uint8_t>& content, KTO_BIN* out) {
  std::vector<uint8_t> whole;
  der::Append(whole, der::kSequence, content);
  return KTO_BIN_Set(out, whole.data(), static_cast<uint32_t>(whole.size())) == 0 ? 0 : KTO_ST_ERR_MEMORY;
}

}  // namespace
}  // namespace tarvok::st

using namespace tarvok;

// Frees a list whole or half built, since ReadTokenList may stop midway. The next pointers are
// read before their nodes are freed. A null list does nothing.
KTO_API void KTO_ST_TokenList_Free(KTO_ST_ENTRY* list) {
  while (list) {
    KTO_ST_ENTRY* next = list->next;
    for (KTO_ST_OS_RECORD* r = list->records; r;) {
      KTO_ST_OS_RECORD* rn = r->next;
      KTO_free(r->osText);
      KTO_free(r->driverVersion);
      KTO_free(r->pageUrl);
      KTO_free(r);
      r = rn;
    }
    KTO_free(list->idPrefix);
    KTO_free(list);
    list = next;
  }
}

// Verifies the envelope and its signer against the root before the entries are read. An empty list
// is a success with *out null, so the return code and not *out tells success from failure.
KTO_API int KTO_ST_DecodeTokenDistURL_SignValue(KTO_ST_ENTRY** out, const KTO_BIN* signedList, const KTO_BIN* rootCert) {
  return plat::Guarded(KTO_ST_ERR_MEMORY, [&] {
    if (!out) return KTO_ST_ERR_INPUT;
    *out = nullptr;
    std::vector<uint8_t> body;
    int rc = st::Open(signedList, rootCert, KTO_ST_TOKEN_LIST_OID, body);
    if (rc == 0) rc = st::ReadTokenList(body, out);
    // ReadTokenList leaves its partial list in *out on an error. It is freed here so the caller
    // gets either the full list or null.
    if (rc != 0) {
      KTO_ST_TokenList_Free(*out);
      *out = nullptr;
    }
    return rc;
  });
}

// Checks the file's content against the token. The content is hashed after the token's signature
// and signer have passed, so a bad token is reported before a changed file.
KTO_API int KTO_ST_VerifySignToken_SignValue(const KTO_ST_FILE* file, const KTO_BIN* signToken, const KTO_BIN* rootCert) {
  return plat::Guarded(KTO_ST_ERR_MEMORY, [&] {
    if (!file || !file->name || !*file->name) return KTO_ST_ERR_INPUT;
    std::vector<uint8_t> body;
    if (int rc = st::Open(signToken, rootCert, KTO_ST_SIGN_TOKEN_OID, body)) return rc;
    return st::CheckFile(body, *file);
  });
}

// The same check for a caller that has already hashed the file.
KTO_API int KTO_ST_VerifySignToken_Digest(const char* name, const KTO_BIN* sha256, const KTO_BIN* signToken,
                                           const KTO_BIN* rootCert) {
  return plat::Guarded(KTO_ST_ERR_MEMORY, [&] {
    // A wrong digest length is caught here as an input error. CheckDigest would report it as a
    // mismatch with the listed file.
    if (!name || !*name || !sha256 || !sha256->data || sha256->length != 32) return KTO_ST_ERR_INPUT;
    std::vector<uint8_t> body;
    if (int rc = st::Open(signToken, rootCert, KTO_ST_SIGN_TOKEN_OID, body)) return rc;
    return st::CheckDigest(body, name, st::View(sha256));
  });
}

// Builds the unsigned body from the inside out, because a DER length comes before its content:
// records first, then the entry around them, then the list. A null list gives an empty SEQUENCE,
// which ReadTokenList reads back as null.
KTO_API int KTO_ST_EncodeTokenList(KTO_BIN* out, const KTO_ST_ENTRY* list) {
  return plat::Guarded(KTO_ST_ERR_MEMORY, [&] {
    if (!out) return KTO_ST_ERR_INPUT;
    std::vector<uint8_t> entries;
    for (const KTO_ST_ENTRY* e = list; e; e = e->next) {
      std::vector<uint8_t> entry, records;
      st::AppendText(entry, e->idPrefix);
      for (const KTO_ST_OS_RECORD* r = e->records; r; r = r->next) {
        std::vector<uint8_t> record;
        st::AppendText(record, r->osText);
        st::AppendText(record, r->driverVersion);
        st::AppendText(record, r->pageUrl);
        der::Append(records, der::kSequence, record);
      }
      der::Append(entry, der::kSequence, records);
      der::Append(entries, der::kSequence, entry);
    }
    return st::Finish(entries, out);
  });
}

// Builds an unsigned token body: the module name, then one name and SHA-256 pair for each file, in
// the order CheckDigest reads them. files may be null when count is 0, and a lookup in such a
// token gives KTO_ST_ERR_NOT_LISTED.
KTO_API int KTO_ST_EncodeSignToken(KTO_BIN* out, const char* moduleName, const KTO_ST_FILE* files, int count) {
  return plat::Guarded(KTO_ST_ERR_MEMORY, [&] {
    if (!out || count < 0 || (count && !files)) return KTO_ST_ERR_INPUT;
    std::vector<uint8_t> body, list;
    st::AppendText(body, moduleName);
    for (int i = 0; i < count; ++i) {
      unsigned char md[32];
      unsigned int len = 0;
      if (EVP_Digest(files[i].content.data, files[i].content.length, md, &len, EVP_sha256(), nullptr) != 1)
        return KTO_ST_ERR_MEMORY;
      std::vector<uint8_t> item;
      st::AppendText(item, files[i].name);
      // len was set by EVP_Digest and is 32 for SHA-256, the size CheckDigest demands.
      der::Append(item, der::kOctetString, {md, len});
      der::Append(list, der::kSequence, item);
    }
    der::Append(body, der::kSequence, list);
    return st::Finish(body, out);
  });
}

// Returns string literals that must not be freed. The second argument is ignored.
KTO_API const char* KTO_ST_GetErrorReason(int code, int) {
  switch (code) {
    case KTO_ST_ERR_INPUT: return "Invalid input";
    case KTO_ST_ERR_DECODE: return "Not a signed token list";
    case KTO_ST_ERR_SIGNATURE: return "The token list signature does not verify";
    case KTO_ST_ERR_SIGNER: return "The token list is not signed under the national root";
    case KTO_ST_ERR_NOT_LISTED: return "The file is not in the signature token";
    case KTO_ST_ERR_DIGEST: return "The file does not match its signature token";
    case KTO_ST_ERR_TOO_LARGE: return "The token list is too large";
    case KTO_ST_ERR_MEMORY: return "Memory allocation failed";
    default: return "Unknown error";
  }
}
