/*
 * Decrypts the encrypted part of a mail and returns its content as a string, with the outcome code
 * in the CSMIME object. DecryptEnvelopedMessage handles a CMS envelope: it lists the recipients
 * first, and the kind found there decides between the certificate dialog and the password prompt.
 * DecryptEncData handles a Base64 body whose cipher number and key text come from the X-QM_KEY
 * header, and its content type makes the same choice. Both put the mail's banner, or a default
 * one, in place before a dialog opens and drop it after success. The plain content is collected in
 * a ResultBin and copied out once, at the end.
 */
#include "qmjSmime/envelope_decrypt.h"

#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/envelope.h>
#include <program_files.h>
#include <tarvok/certinfo.h>
#include <tarvok/der.h>
#include <tarvok/envelope_pdu.h>
#include <tarvok/mem.h>

#include <plat/large_buffer.h>
#include <plat/module.h>
#include <plat/text.h>
#include <zrqv_viewer_log.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "qmjSmime/classify.h"
#include "qmjSmime/decrypt.h"
#include "qmjSmime/neighbours.h"
#include "qmjUtil/strings.h"
#include "qmjUtil/utility.h"

namespace qmj {
namespace {

constexpr unsigned kTextIdPrompt = 303;
constexpr size_t kPromptMax = 511;
constexpr size_t kSerialBytes = 32;

// A malloc'ed result buffer (qmjSMIME_free) released, wiped, unless handed on.
struct ResultBin {
  // Zeroed from the start, because the destructor hands it to FreeResult even when a decryption
  // ended before filling it.
  KTO_BIN b{};
  ~ResultBin() { FreeResult(&b); }
  // Copies first, then releases. The destructor calls FreeResult on b a second time, so this
  // relies on FreeResult leaving b in a state it can take again.
  std::string Take() {
    std::string s = plat::LargeCopy({reinterpret_cast<const char*>(b.data), b.length});
    FreeResult(&b);
    return s;
  }
};

using OwnedRecord = OwnedCertKeyDerData;

// The certificate dialog: its answer, with the chosen record in rec. A mail
// given up on (its window went) opens no dialog, and one that ends as the
// window goes counts as cancelled whatever it answered.
int ChooseCertificate(HWND owner, const char* banner, const char* server, OwnedRecord& rec, const CSMIME* mail) {
  if (mail && mail->Cancelled()) return -1;
  CertKeyDerData* chosen = nullptr;
  int answer = neighbours::SelectCertSignEx(owner, banner, server, &chosen);
  // Taken into rec before the answer or the cancel flag is looked at, so no return below loses a
  // record the dialog handed out.
  rec.reset(chosen);
  QMJ_TRACE("ZRGUI_Select_Cert_SignEx ret %d", answer);
  if (mail && mail->Cancelled()) {
    rec.reset();
    return -1;
  }
  return answer;
}

// The answer's code: 0 when a record came back to use.
int ChoiceCode(int answer, const OwnedRecord& rec) {
  if (answer == -1) return SMIME_ERR_CERT_CANCELLED;
  if (answer == -2) return SMIME_ERR_PWD_WRONG;
  // The two specific answers have to be tested before this line: -3, say, ends here as a missing
  // pair, and so does an answer of 0 or more that brought no record.
  if (answer < 0 || !rec) return SMIME_ERR_NO_CERT_KEY;
  return 0;
}

// Both halves must be present with lengths above zero. Copy later casts these signed lengths to
// size_t, where -1 would become a huge size, so callers check the pair before copying it.
bool Pair(const unsigned char* cert, int32_t cert_len, const unsigned char* key, int32_t key_len) {
  return cert && key && cert_len > 0 && key_len > 0;
}
bool KmPair(const CertKeyDerData& r) { return Pair(r.pKmCert, r.nKmCertLen, r.pKmKey, r.nKmKeyLen); }
bool SignPair(const CertKeyDerData& r) { return Pair(r.pCert, r.nCertLen, r.pKey, r.nKeyLen); }

// A recipient's issuer as DN text and its serial as hex, as the recipients
// list shows them.
EnvelopeRecipient RecipientName(const KTO_Name* issuer, const KTO_BIN& serial) {
  EnvelopeRecipient e;
  char* text = nullptr;
  // An issuer that is null or cannot be turned into text is not filled in; MayBeRecipient takes an
  // empty issuer as a recipient it cannot rule out.
  if (issuer && KTO_ExtractRDN(0, const_cast<KTO_Name*>(issuer), &text) == 0 && text) plat::FillField(e.issuer, text);
  KTO_free(text);
  // A serial of 40 bytes is told by its first 32. The cut is the same for recipients and
  // certificates, since both get their text from this function, so equal serials still compare
  // equal.
  size_t n = std::min<size_t>(serial.length, kSerialBytes);
  plat::FillField(e.serial, serial.data ? HexText(serial.data, n) : std::string());
  return e;
}

// Whether the certificate may be one the envelope names: its issuer and serial
// are a recipient's, or a recipient is named another way (by key identifier).
bool MayBeRecipient(const unsigned char* cert, int length, const std::vector<EnvelopeRecipient>& recipients) {
  if (recipients.empty()) return true;  // nothing to tell it by
  tarvok::OwnedPdu<KTO_Certificate> c;
  // A certificate that cannot be decoded has no issuer or serial to compare and counts as no
  // recipient.
  if (length <= 0 || tarvok::DecodePdu(std::span<const uint8_t>(cert, size_t(length)), KTO_PDU_CERTIFICATE, c) != 0)
    return false;
  const EnvelopeRecipient named = RecipientName(c->issuer, c->serialNumber);
  // One recipient without issuer text is enough to answer true for a certificate that decodes.
  // False therefore means that the listed recipients all have issuer text and none matches in both
  // issuer and serial.
  for (const EnvelopeRecipient& r : recipients)
    if (!r.issuer[0] || (std::strcmp(r.issuer, named.issuer) == 0 && std::strcmp(r.serial, named.serial) == 0))
      return true;
  return false;
}

// The length must be positive, which KmPair or SignPair has established for the callers here. Any
// failure of Set is reported as lack of memory.
int Copy(tarvok::OwnedBin& to, const unsigned char* data, int32_t len) {
  return to.Set(std::span<const uint8_t>(data, size_t(len))) == 0 ? 0 : SMIME_ERR_NO_MEMORY;
}

// The banner a decryption shows when the mail named none.
void ApplyDefaultBanner(CSMIME& obj) {
  if (obj.BannerPath && *obj.BannerPath) return;
  char pf[1024] = {};
  GetViewerProgramFilesDir(pf);
  std::string path = zrqv::MakerDir(pf) + "\\Qmj\\Download\\default\\banner.bmp";
  // The path is allocated with strdup because the field holds C heap text, as SetPath in
  // downloads.cpp also gives it.
  obj.BannerPath.reset(strdup(path.c_str()));
}

// A view without ownership: it is valid only until b is set again, reset or destroyed. The
// const_cast is there because KTO_BIN has no const data pointer; the bytes are meant to be read.
KTO_BIN View(const tarvok::OwnedBin& b) {
  auto v = b.view();
  return KTO_BIN{uint32_t(v.size()), const_cast<uint8_t*>(v.data())};
}

// Decoded Base64 text into out; false only when memory ran out.
bool DecodeBase64(const std::string& text, tarvok::OwnedBin& out) {
  unsigned char* bytes = nullptr;
  size_t n = 0;
  if (!Base64DecodeBuffer(text.data(), text.size(), &bytes, &n)) return false;
  // Frees the decoder's buffer on leaving, after out has been given its own copy.
  QmjHeapBytes hold(bytes);
  return out.Set(std::span<const uint8_t>(bytes, n)) == 0;
}

// Moves both buffers out of the caller's variables, so it is called only once a decryption has
// succeeded and nothing reads them there again.
RecipientInfo Recipient(tarvok::OwnedBin& cert, tarvok::OwnedBin& key) {
  RecipientInfo info;
  info.Cert = std::move(cert);
  info.Key = std::move(key);
  return info;
}

// The message with its encrypted content left out (the content-encryption
// SEQUENCE keeps its type and algorithm): all the recipients need. The
// decoder copies the structure it reads and the content apart, so reading a
// whole message of a few megabytes held two more copies of it for a moment.
// Empty when the message is not DER of that shape; it is then read whole.
std::vector<uint8_t> EnvelopeHeaderWithoutContent(std::span<const uint8_t> message) {
  namespace der = tarvok::der;
  der::Reader top(message);
  der::Tlv outer, first, wrapped, data;
  // The message must be exactly one SEQUENCE; bytes after it give an empty answer, and the caller
  // then reads the message as it came.
  if (!top.Expect(der::kSequence, outer) || !top.empty()) return {};
  // A ContentInfo (type, [0] content), or the EnvelopedData alone.
  der::Reader info(outer.content);
  // The first inner element tells the two forms apart: a ContentInfo begins with its type OID, an
  // EnvelopedData with its version INTEGER.
  const bool in_info = info.peek() == der::kOid;
  if (in_info) {
    if (!info.Next(first) || !info.Expect(0xa0, wrapped) || !info.empty()) return {};
    der::Reader inside(wrapped.content);
    if (!inside.Expect(der::kSequence, data) || !inside.empty()) return {};
  } else {
    data = outer;
  }
  std::vector<uint8_t> body;
  bool cut = false;
  for (der::Reader r(data.content); !r.empty();) {
    der::Tlv e;
    if (!r.Next(e)) return {};
    // Elements ahead of the content are copied as they stand. The recipients are a SET, so they
    // are not mistaken for the content's SEQUENCE, and once that one has been cut, whatever
    // follows is copied too.
    if (cut || e.tag != der::kSequence) {
      body.insert(body.end(), e.whole.begin(), e.whole.end());
      continue;
    }
    // The first SEQUENCE holds the content: type, algorithm, [0] octets.
    der::Reader c(e.content);
    der::Tlv type, algorithm, octets;
    // Only content in one primitive [0] is cut. Content split into chunks has the constructed tag
    // 0xa0, and absent content leaves no third element; both give up here and leave the message to
    // be read whole.
    if (!c.Next(type) || !c.Next(algorithm) || !c.Next(octets) || !c.empty() || octets.tag != 0x80) return {};
    std::vector<uint8_t> kept(type.whole.begin(), type.whole.end());
    kept.insert(kept.end(), algorithm.whole.begin(), algorithm.whole.end());
    // Append writes a new length for what is left: with a type of 11 bytes and an algorithm of 29,
    // the SEQUENCE now holds 40 bytes however large the content was.
    der::Append(body, der::kSequence, kept);
    cut = true;
  }
  if (!cut) return {};
  std::vector<uint8_t> out;
  // Each enclosing level has to be rebuilt from the inside outwards, since its length shrank with
  // the cut: the EnvelopedData here, then for a ContentInfo the [0] wrapper and the outer
  // SEQUENCE.
  der::Append(out, der::kSequence, body);
  if (!in_info) return out;
  std::vector<uint8_t> content;
  der::Append(content, 0xa0, out);
  std::vector<uint8_t> whole(first.whole.begin(), first.whole.end());
  whole.insert(whole.end(), content.begin(), content.end());
  out.clear();
  der::Append(out, der::kSequence, whole);
  return out;
}

// The recipients of a DER EnvelopedData read where it lies.
int ReadEnvelopeRecipients(KTO_BIN message, std::vector<EnvelopeRecipient>& recipients, int& count) {
  KTO_EnvelopedData env{};
  int kind = 0;
  std::vector<uint8_t> header =
      message.data ? EnvelopeHeaderWithoutContent({message.data, message.length}) : std::vector<uint8_t>();
  // This may point into header, which therefore has to outlive the decoding and the use of env
  // below.
  KTO_BIN read = header.empty() ? message : KTO_BIN{uint32_t(header.size()), header.data()};
  int rc = KTO_CMS_DecodeEnveloped(&env, &kind, &read);
  if (rc != 0) {
    QMJ_TRACE("%.8100s [%d]", "KTO_CMS_DecodeEnveloped ret", rc);
    KTO_CMS_EnvelopedData_Reset(&env);
    return rc;
  }
  if (kind == KTO_ENV_MODE_CERTIFICATES) {
    recipients.resize(env.recipientCount);
    for (uint32_t i = 0; i < env.recipientCount; ++i) {
      const KTO_RecipientInfo& ri = env.recipients[i];
      tarvok::OwnedPdu<KTO_Name> name;
      // An issuer that does not decode is no error for the whole envelope: the null name gives
      // this recipient no issuer text.
      if (tarvok::DecodePdu(std::span<const uint8_t>(ri.issuer.data, ri.issuer.length), KTO_PDU_NAME, name) != 0)
        name.reset();
      EnvelopeRecipient& e = recipients[i];
      e = RecipientName(name.get(), ri.serialNumber);
      // Set after the assignment above, which replaces the entire entry and would overwrite it.
      e.kind = kind;
    }
    count = int(env.recipientCount);
  } else {
    // Other kinds get a single entry that only carries the kind, while count stays 0. Callers must
    // look at recipients[0].kind and not take count for the size of the list.
    recipients.resize(1);
    recipients[0].kind = kind;
  }
  KTO_CMS_EnvelopedData_Reset(&env);
  return 0;
}

}  // namespace

// The outputs are cleared before the input is checked, so a failed call leaves no recipients from
// an earlier one. A null input or null data answers -1.
int DecodeEnvelopedData(const KTO_BIN* input, tarvok::OwnedBin& der, std::vector<EnvelopeRecipient>& recipients,
                        int& count, bool base64) {
  recipients.clear();
  count = 0;
  der.Reset();
  if (!input || !input->data) return -1;
  KTO_BIN message = *input;
  if (base64) {
    if (!DecodeBase64(std::string(reinterpret_cast<const char*>(input->data), input->length), der))
      return SMIME_ERR_NO_MEMORY;
    // The message now lies in der, which must stay unchanged until the recipients have been read.
    message = View(der);
  }
  int rc = ReadEnvelopeRecipients(message, recipients, count);
  // Plain DER reaches der only after it was read successfully, whereas the Base64 route leaves its
  // decoded bytes there even when rc is an error.
  if (rc == 0 && !base64) der.Set(std::span<const uint8_t>(input->data, input->length));
  return rc;
}

// Lets the user choose a record, then tries its Km pair and, if that is missing or fails, its
// signing pair. After success cert and key hold the pair that opened the envelope, which the
// caller records as recipient.
int DecryptByCertificate(const KTO_BIN& enveloped, const std::vector<EnvelopeRecipient>& recipients,
                         const char* banner, int32_t* content_alg, int32_t* key_alg, tarvok::OwnedBin& cert,
                         tarvok::OwnedBin& key, KTO_BIN* out, HWND owner, std::string* holder, const CSMIME* mail) {
  cert.Reset();
  key.Reset();
  OwnedRecord rec;
  int rc = ChoiceCode(ChooseCertificate(owner, banner, "127.0.0.0", rec, mail), rec);
  if (rc != 0) return rc;
  // Tells a record without a usable pair from one whose first pair failed. When there is no
  // signing pair, the former ends as SMIME_ERR_NO_CERT_KEY and the latter keeps the first
  // attempt's code for the check below.
  bool tried = false;
  if (KmPair(*rec)) {
    tried = true;
    if ((rc = Copy(cert, rec->pKmCert, rec->nKmCertLen)) == 0 && (rc = Copy(key, rec->pKmKey, rec->nKmKeyLen)) == 0)
      rc = DeEnvelopeData(&enveloped, out, nullptr, cert.get(), key.get(), content_alg, key_alg, holder);
    if (rc == 0) return 0;
  }
  // A second attempt overwrites cert, key and rc, so from here on only its outcome counts.
  if (SignPair(*rec)) {
    if ((rc = Copy(cert, rec->pCert, rec->nCertLen)) == 0 && (rc = Copy(key, rec->pKey, rec->nKeyLen)) == 0)
      rc = DeEnvelopeData(&enveloped, out, nullptr, cert.get(), key.get(), content_alg, key_alg, holder);
  } else if (!tried) {
    return SMIME_ERR_NO_CERT_KEY;
  }
  // A pair the envelope is not made for: the user chose another certificate.
  if (rc != 0 && !(KmPair(*rec) && MayBeRecipient(rec->pKmCert, rec->nKmCertLen, recipients)) &&
      !(SignPair(*rec) && MayBeRecipient(rec->pCert, rec->nCertLen, recipients)))
    return SMIME_ERR_INVALID_CERT;
  // Either 0, or the last attempt's own code, kept because at least one of the record's pairs may
  // belong to a recipient. If the Km certificate is foreign but the signing one matches, the user
  // still sees the real failure.
  return rc;
}

// Only a null prompt selects the engine's own text; an empty one stays empty, so a caller that
// wants the default has to pass null.
std::string IdNumberPrompt(const char* prompt) {
  if (!prompt) return LoadEngineString(kTextIdPrompt);
  char field[kPromptMax + 1] = {};
  plat::FillField(field, prompt);  // cut where no double-byte character is split
  return field;
}

// The chosen pair takes no part in the decryption, which works from the password prompt and
// key_info. It is only handed back, so that the caller can record it as a recipient.
int DecryptBySymKeyAndVerify(const char* prompt, const char* banner, const KTO_BIN& encrypted,
                             const KTO_BIN& key_info, int32_t cipher, int32_t hash_alg, tarvok::OwnedBin& cert,
                             tarvok::OwnedBin& key, KTO_BIN* out, const CSMIME* mail) {
  cert.Reset();
  key.Reset();
  OwnedRecord rec;
  int rc = ChoiceCode(ChooseCertificate(0, banner, nullptr, rec, mail), rec);
  if (rc != 0) return rc;
  // Unlike DecryptByCertificate, this picks one pair and never falls back: the signing pair is
  // used only when the record has no complete Km pair.
  if (KmPair(*rec)) {
    rc = Copy(cert, rec->pKmCert, rec->nKmCertLen);
    if (rc == 0) rc = Copy(key, rec->pKmKey, rec->nKmKeyLen);
  } else if (SignPair(*rec)) {
    rc = Copy(cert, rec->pCert, rec->nCertLen);
    if (rc == 0) rc = Copy(key, rec->pKey, rec->nKeyLen);
  }
  // The pair has been copied, so the record with its private keys is given up before the prompt
  // opens and need not stay in memory while the user types.
  rec.reset();
  QMJ_TRACE("CertMngr_VerifyCert szErrMsg-%s", "");
  std::string text = IdNumberPrompt(prompt);
  if (rc == 0) {
    // Local copies, because the call takes pointers: whatever it writes there stays here and does
    // not reach the caller's algorithm fields. Content and key start from the same number.
    int32_t content_cipher = cipher, key_cipher = cipher;
    PasswordPrompt ask{.prompt = text.c_str(), .banner = banner, .number_caption = true, .mail = mail};
    rc = DecryptBySymmetricKey(ask, &encrypted, &key_info, &content_cipher, &hash_alg, &key_cipher, out);
    QMJ_TRACE("decryptBySymmetricKey ret %d", rc);
  }
  // A failed call hands back no pair, even though the user had chosen one.
  if (rc != 0) {
    cert.Reset();
    key.Reset();
  }
  return rc;
}

std::string DecryptEnvelopedMessage(CSMIME& obj, std::string body, bool dialog_thread, HWND owner,
                                    bool no_check, bool base64) {
  obj.MessageType |= ENVELOPED;
  obj.Result = 0;
  // The layer is decoded over its own text, which then serves as the DER.
  if (base64) Base64DecodeInPlace(body);
  // This points into body without a copy. Base64 decoding has to come first, as it rewrites the
  // text and its length, and body must not be changed while data is still to be decrypted.
  KTO_BIN input{uint32_t(body.size()), reinterpret_cast<uint8_t*>(body.data())};
  std::vector<EnvelopeRecipient> recipients;
  int count = 0;
  int rc = ReadEnvelopeRecipients(input, recipients, count);
  obj.Result = rc;
  QMJ_TRACE("qmjSMIME_DecodeEnvelopedData ret %d", rc);
  if (rc != 0) {
    ZRQV_VLOG(ZRQV_LOG_WARN, "[CSMIME] qmjSMIME_DecodeEnvelopedData result [%d]", rc);
    return {};
  }
  ApplyDefaultBanner(obj);
  ResultBin content;
  KTO_BIN data = input;
  // An empty list is read as kind 0, which keeps recipients[0] from being touched when there is
  // none.
  switch (recipients.empty() ? 0 : recipients[0].kind) {
    case KTO_ENV_MODE_CERTIFICATES: {
      tarvok::OwnedBin cert, key;
      rc = DecryptByCertificate(data, recipients, obj.BannerPath.get(), &obj.ContentEncAlg, &obj.KeyEncAlg, cert,
                                key, &content.b, owner, &body, &obj);
      obj.Result = rc;
      QMJ_TRACE("decryptByCertificate ret %d", rc);
      if (rc != 0) return {};
      obj.AddRecipientInfo(Recipient(cert, key));
      break;
    }
    case KTO_ENV_MODE_PASSWORD: {
      // Set before the prompt opens, so it stays 1 when the password is wrong or the prompt is
      // cancelled.
      obj.SymKeyDecrypted = 1;
      // The prompt field carries either an image path or a text, and style tells which: 1 for the
      // image, 0 for the text. The two must be chosen together.
      bool image = obj.PwdImagePath && *obj.PwdImagePath;
      PasswordPrompt ask{.prompt = image ? obj.PwdImagePath.get() : obj.PwdMessage.c_str(),
                         .banner = obj.BannerPath.get(),
                         .style = image ? 1 : 0,
                         .dialog_thread = dialog_thread,
                         .owner = owner,
                         .no_check = no_check,
                         .mail = &obj};
      rc = DecryptBySymmetricKey(ask, &data, nullptr, &obj.ContentEncAlg, &obj.PwdHashAlg, &obj.KeyEncAlg,
                                 &content.b);
      obj.Result = rc;
      QMJ_TRACE("decryptBySymmetricKey ret %d", rc);
      if (rc != 0) return {};
      break;
    }
    default:
      obj.Result = SMIME_ERR_KEY_EXCHANGE;
      return {};
  }
  // Reached only after success; the error returns above leave the banner path on the object.
  obj.BannerPath.reset();
  // Frees the encrypted text before Take makes its copy of the content, so the three are not in
  // memory at once. A clear would keep the storage. After this, input and data point to nothing
  // usable.
  std::string().swap(body);
  return content.Take();
}

std::string DecryptEncData(CSMIME& obj, CMimeEntity entity, bool dialog_thread, HWND owner) {
  const int type = ClassifyContentType(entity);
  std::string value = CSMIME::DecodeHeaderValue(entity.GetFieldValue("X-QM_KEY"));
  obj.Result = 0;
  // The header value is a number, a colon and Base64 key text. atoi stops at the colon, so
  // "10:AbCd" gives 10, and an absent number gives 0.
  obj.ContentEncAlg = std::atoi(value.c_str());
  if (obj.ContentEncAlg == 10 || obj.ContentEncAlg == 24) obj.KeyEncAlg = 8;
  if (obj.ContentEncAlg == 12) obj.KeyEncAlg = 12;
  // Both fields end up equal: 10 or 24 in the header gives 8 and 8, and 12 gives 12 and 12. With
  // another number, KeyEncAlg keeps what the object already held and ContentEncAlg follows it.
  obj.ContentEncAlg = obj.KeyEncAlg;
  size_t colon = value.find(':');
  tarvok::OwnedBin encrypted, key_info;
  bool ok = DecodeBase64(entity.body, encrypted);
  QMJ_TRACE("qmjSMIME_Base64Decoding ret %d", ok ? 0 : -1);
  if (!ok) return {};
  // The missing colon needs its own case: npos + 1 wraps to 0, and substr would then pass the
  // whole value, number included, as key text.
  ok = DecodeBase64(colon == std::string::npos ? std::string() : value.substr(colon + 1), key_info);
  QMJ_TRACE("qmjSMIME_Base64Decoding ret %d", ok ? 0 : -1);
  if (!ok) return {};
  ApplyDefaultBanner(obj);
  ResultBin content;
  // Views into encrypted and key_info, which have to stay untouched until the decryption below has
  // returned.
  KTO_BIN data = View(encrypted), info = View(key_info);
  if (type == MIMEDATA_PWD) {
    bool image = obj.PwdImagePath && *obj.PwdImagePath;
    PasswordPrompt ask{.prompt = image ? obj.PwdImagePath.get() : obj.PwdMessage.c_str(),
                       .banner = obj.BannerPath.get(),
                       .style = image ? 1 : 0,
                       .dialog_thread = dialog_thread,
                       .owner = owner,
                       .mail = &obj};
    int rc = DecryptBySymmetricKey(ask, &data, &info, &obj.ContentEncAlg, &obj.PwdHashAlg, &obj.KeyEncAlg,
                                   &content.b);
    obj.Result = rc;
    // Set before rc is tested, so it records that the password route was taken, not that it
    // worked.
    obj.SymKeyDecrypted = 1;
    QMJ_TRACE("decryptBySymmetricKey ret %d", rc);
    if (rc != 0) return {};
  } else if (type == MIMEDATA_CERT) {
    // The parameters after the media type (info, items) change nothing here;
    // only their presence in the received text is required; without it the
    // mail cannot be read, which must not pass for an empty success.
    if (obj.WorkText.find("application/x-cert") == std::string::npos) {
      obj.Result = SMIME_ERR_MIME_PARSE;
      return {};
    }
    tarvok::OwnedBin cert, key;
    // An empty message is passed as null so that IdNumberPrompt falls back to the engine's own
    // text.
    int rc = DecryptBySymKeyAndVerify(obj.PwdMessage.empty() ? nullptr : obj.PwdMessage.c_str(), obj.BannerPath.get(), data, info, obj.ContentEncAlg,
                                      obj.PwdHashAlg, cert, key, &content.b, &obj);
    obj.Result = rc;
    QMJ_TRACE("DecryptBySymKeyAndVerify ret %d", rc);
    if (rc != 0) return {};
    obj.AddRecipientInfo(Recipient(cert, key));
  }
  obj.BannerPath.reset();
  return content.Take();
}

}  // namespace qmj
