// The S/MIME object's field exports: copies out, copies in, and the signer
// and recipient look-ups with their certificate copies.
#include <QMRLib.h>

#include <plat/guard.h>
#include <plat/text.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "qmjUtil/utility.h"

namespace {

// One body serves the string getters, with the pointer to member choosing the field. The caller
// gets a copy, so later changes to the object do not touch it; a null object gives null.
char* GetText(CSMIME* obj, std::string CSMIME::*field) {
  return plat::Guarded<char*>(nullptr, [&]() -> char* { return obj ? qmj::HeapCopy(obj->*field) : nullptr; });
}

// The counterpart of GetText; it answers 0 for a null object too, in which case nothing is stored.
int SetText(CSMIME* obj, std::string CSMIME::*field, const char* text) {
  return plat::Guarded(0, [&] {
    if (obj) (obj->*field).assign(qmj::ArgText(text));
    return 0;
  });
}

// The display name: between the first two quotes when From holds "<" and a
// quote; else From as it stands.
std::string FromName(const std::string& from) {
  size_t q = from.find('"');
  // With "Sales Desk" in quotes followed by <x>, q is 0 and end is 11, so substr(1, 10) gives
  // Sales Desk. An unquoted name before "<" comes back with the bracketed part still on it, and a
  // missing closing quote takes the rest of the text.
  if (from.find('<') == std::string::npos || q == std::string::npos) return from;
  size_t end = from.find('"', q + 1);
  return from.substr(q + 1, end == std::string::npos ? std::string::npos : end - q - 1);
}

// The address: after the first "<" up to ">" (or the end); else From.
std::string FromEmail(const std::string& from) {
  size_t lt = from.find('<');
  if (lt == std::string::npos) return from;
  // The search starts after "<", so a ">" earlier in the text does not count. For Sales <ab>, lt
  // is 6 and gt is 9, and substr(7, 2) gives ab.
  size_t gt = from.find('>', lt + 1);
  return from.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
}

// N is deduced from the member pointer, so one template serves char arrays of different sizes and
// the size cannot be passed wrongly.
template <size_t N>
char* GetField(CSMIME* obj, char (CSMIME::*field)[N]) {
  return plat::Guarded<char*>(nullptr,
                              [&]() -> char* { return obj ? qmj::HeapCopy(plat::FieldText(obj->*field)) : nullptr; });
}

template <size_t N>
int SetField(CSMIME* obj, char (CSMIME::*field)[N], const char* text) {
  return plat::Guarded(0, [&] {
    // The array's own size bounds the write, and a text that does not fit is cut instead of
    // refused.
    if (obj) plat::FillField(std::span<char>(obj->*field, N), qmj::ArgText(text), plat::Overflow::Cut, plat::Tail::Zero);
    return 0;
  });
}

// The outs as a look-up starts them, then a copy of the certificate when
// there is one. False when there is none (or no memory for its copy).
bool PutCert(const unsigned char* der, size_t len, unsigned char** cert, int* certLen) {
  // The upper limit keeps the int cast of the length below from overflowing. Without a cert
  // pointer there is nowhere to hand the copy, so that counts as a failure too. On false no out is
  // written, which leaves the values from StartOuts standing.
  if (!der || !len || len > size_t(INT32_MAX) || !cert) return false;
  // The copy is malloc memory and passes to the caller, so it stays valid after the object's own
  // certificate is gone.
  auto* copy = static_cast<unsigned char*>(std::malloc(len));
  if (!copy) return false;
  std::memcpy(copy, der, len);
  *cert = copy;
  if (certLen) *certLen = int(len);
  return true;
}

// Runs before the look-up so that a failed one still leaves defined values: -1, null and 0. The
// first out is the status for signers and the content algorithm for recipients.
void StartOuts(int* first, unsigned char** cert, int* certLen) {
  if (first) *first = -1;
  if (cert) *cert = nullptr;
  if (certLen) *certLen = 0;
}

void SignerOuts(const SignerInfo* s, int* status, unsigned char** cert, int* certLen, char* text) {
  // The certificate copy decides the outcome. A signer without one, or a caller passing a null
  // cert, leaves status at -1 and text untouched, just as if no signer had been found.
  if (!s || s->CertLen <= 0 || !PutCert(s->Cert.get(), size_t(s->CertLen), cert, certLen)) return;
  if (status) *status = s->Status;
  // No size comes with text: the caller's buffer must be at least as large as the VerifyText
  // field.
  if (text) plat::FillField(std::span<char>(text, sizeof(s->VerifyText)), plat::FieldText(s->VerifyText));
}

bool RecipientOuts(const RecipientInfo* r, unsigned char** cert, int* certLen) {
  // The test of r comes first because the look-up may find nobody. The result tells the callers
  // whether they may fill in the algorithms.
  return r && PutCert(r->Cert.get()->data, r->Cert.get()->length, cert, certLen);
}

// A heap copy of length bytes (none for no bytes); false when memory runs out.
bool CopyBlob(const unsigned char* data, int length, QmjHeapBytes& out) {
  // An absent blob counts as success with out left empty; only a failed allocation is an error.
  if (!data || length <= 0) return true;
  out.reset(static_cast<unsigned char*>(std::malloc(size_t(length))));
  if (!out) return false;
  std::memcpy(out.get(), data, size_t(length));
  return true;
}

}  // namespace

QMR_API char* qmjSMIME_getFrom(CSMIME* obj) { return GetText(obj, &CSMIME::From); }
QMR_API char* qmjSMIME_getTo(CSMIME* obj) { return GetText(obj, &CSMIME::To); }
QMR_API char* qmjSMIME_getCc(CSMIME* obj) { return GetText(obj, &CSMIME::Cc); }
QMR_API char* qmjSMIME_getBcc(CSMIME* obj) { return GetText(obj, &CSMIME::Bcc); }
QMR_API char* qmjSMIME_getDate(CSMIME* obj) { return GetText(obj, &CSMIME::Date); }
QMR_API char* qmjSMIME_getSubject(CSMIME* obj) { return GetText(obj, &CSMIME::Subject); }
QMR_API int qmjSMIME_setFrom(CSMIME* obj, const char* text) { return SetText(obj, &CSMIME::From, text); }
QMR_API int qmjSMIME_setTo(CSMIME* obj, const char* text) { return SetText(obj, &CSMIME::To, text); }
QMR_API int qmjSMIME_setCc(CSMIME* obj, const char* text) { return SetText(obj, &CSMIME::Cc, text); }
QMR_API int qmjSMIME_setBcc(CSMIME* obj, const char* text) { return SetText(obj, &CSMIME::Bcc, text); }
QMR_API int qmjSMIME_setDate(CSMIME* obj, const char* text) { return SetText(obj, &CSMIME::Date, text); }
QMR_API int qmjSMIME_setSubject(CSMIME* obj, const char* text) { return SetText(obj, &CSMIME::Subject, text); }

QMR_API char* qmjSMIME_getFromName(CSMIME* obj) {
  return plat::Guarded<char*>(nullptr, [&]() -> char* { return obj ? qmj::HeapCopy(FromName(obj->From)) : nullptr; });
}

QMR_API char* qmjSMIME_getFromEmail(CSMIME* obj) {
  return plat::Guarded<char*>(nullptr, [&]() -> char* { return obj ? qmj::HeapCopy(FromEmail(obj->From)) : nullptr; });
}

// The setters here return the value passed in, even for a null object, so the result does not
// confirm that it was stored.
QMR_API int qmjSMIME_setMessageType(CSMIME* obj, int type) {
  if (obj) obj->MessageType = type;
  return type;
}
// A null object gives -1, the same value StartOuts uses for an algorithm that was not found.
QMR_API int qmjSMIME_getContentEncAlg(CSMIME* obj) { return obj ? obj->ContentEncAlg : -1; }
QMR_API int qmjSMIME_setContentEncAlg(CSMIME* obj, int alg) {
  if (obj) obj->ContentEncAlg = alg;
  return alg;
}
QMR_API int qmjSMIME_getKeyEncAlg(CSMIME* obj) { return obj ? obj->KeyEncAlg : -1; }

QMR_API char* qmjSMIME_getCharSet(CSMIME* obj) { return GetField(obj, &CSMIME::CharSet); }
QMR_API int qmjSMIME_setCharSet(CSMIME* obj, const char* text) { return SetField(obj, &CSMIME::CharSet, text); }
QMR_API char* qmjSMIME_getTransferEncode(CSMIME* obj) { return GetField(obj, &CSMIME::TransferEncode); }
QMR_API int qmjSMIME_setTransferEncode(CSMIME* obj, const char* text) {
  return SetField(obj, &CSMIME::TransferEncode, text);
}

QMR_API void qmjSMIME_getSignerInfo(CSMIME* obj, const char* issuer, const char* serial, int* status,
                                    unsigned char** cert, int* certLen) {
  plat::GuardedVoid([&] {
    StartOuts(status, cert, certLen);
    // This look-up has no text out, so null is passed and SignerOuts skips the verify text.
    if (obj) SignerOuts(obj->FindSignerInfo(issuer, serial), status, cert, certLen, nullptr);
  });
}

QMR_API void qmjSMIME_getSignerInfoByIndex(CSMIME* obj, int index, int* status, unsigned char** cert, int* certLen,
                                           char* text) {
  plat::GuardedVoid([&] {
    // The text buffer is not among the outs reset here. After a miss it keeps its old content, so
    // callers should look at cert before reading it.
    StartOuts(status, cert, certLen);
    if (obj) SignerOuts(obj->SignerInfoAt(index), status, cert, certLen, text);
  });
}

QMR_API void qmjSMIME_setSignerInfo(CSMIME* obj, int status, const char* issuer, const char* serial,
                                    const unsigned char* cert, int certLen, const unsigned char* data, int dataLen,
                                    const char* text) {
  plat::GuardedVoid([&] {
    if (!obj) return;
    // The entry is built in a local and moved into the object at the end, so leaving early does
    // not change the object's signers.
    SignerInfo info;
    info.Status = status;
    plat::FillField(std::span<char>(info.Issuer), qmj::ArgText(issuer));
    plat::FillField(std::span<char>(info.Serial), qmj::ArgText(serial));
    plat::FillField(std::span<char>(info.VerifyText), qmj::ArgText(text));
    // An entry whose blobs could not be copied is not added.
    if (!CopyBlob(cert, certLen, info.Cert) || !CopyBlob(data, dataLen, info.Data)) return;
    // The lengths follow the copies, not the arguments: a null cert with certLen 5 is stored as no
    // certificate and length 0. SignerOuts relies on this when it tests CertLen.
    info.CertLen = info.Cert ? certLen : 0;
    info.DataLen = info.Data ? dataLen : 0;
    obj->AddSignerInfo(std::move(info));
  });
}

QMR_API void qmjSMIME_getRecipientInfo(CSMIME* obj, const char* issuer, const char* serial, int* contentAlg,
                                       unsigned char** cert, int* certLen) {
  plat::GuardedVoid([&] {
    StartOuts(contentAlg, cert, certLen);
    // The order matters: the algorithm is written after the certificate copy succeeded, so
    // contentAlg stays -1 otherwise. Its value belongs to the message object, not to the single
    // recipient.
    if (obj && RecipientOuts(obj->FindRecipientInfo(issuer, serial), cert, certLen) && contentAlg)
      *contentAlg = obj->ContentEncAlg;
  });
}

QMR_API void qmjSMIME_getRecipientInfoByIndex(CSMIME* obj, int index, int* contentAlg, int* keyAlg,
                                              unsigned char** cert, int* certLen) {
  plat::GuardedVoid([&] {
    StartOuts(contentAlg, cert, certLen);
    // StartOuts covers one number, so the second algorithm gets its -1 here, before the look-up
    // can leave early.
    if (keyAlg) *keyAlg = -1;
    if (!obj || !RecipientOuts(obj->RecipientInfoAt(index), cert, certLen)) return;
    if (contentAlg) *contentAlg = obj->ContentEncAlg;
    if (keyAlg) *keyAlg = obj->KeyEncAlg;
  });
}

QMR_API void qmjSMIME_setRecipientInfo(CSMIME* obj, const char* issuer, const char* serial,
                                       const unsigned char* cert, int certLen, const unsigned char* key, int keyLen) {
  plat::GuardedVoid([&] {
    if (!obj) return;
    RecipientInfo info;
    plat::FillField(std::span<char>(info.Issuer), qmj::ArgText(issuer));
    plat::FillField(std::span<char>(info.Serial), qmj::ArgText(serial));
    // Null or a length of zero or less becomes an empty span. Without the test, a length of -1
    // would turn into a huge size_t.
    auto bytes = [](const unsigned char* p, int n) {
      return p && n > 0 ? std::span<const uint8_t>(p, size_t(n)) : std::span<const uint8_t>();
    };
    // As with signers, an entry whose certificate or key could not be set is dropped whole.
    if (info.Cert.Set(bytes(cert, certLen)) != 0 || info.Key.Set(bytes(key, keyLen)) != 0) return;
    obj->AddRecipientInfo(std::move(info));
  });
}
