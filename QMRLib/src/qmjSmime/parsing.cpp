#include "qmjSmime/parsing.h"

#include <OskelPKIX_QM.h>
#include <oskel/cms.h>
#include <tarvok/bin.h>
#include <tarvok/pkcs7.h>

#include <plat/cancel.h>
#include <plat/large_buffer.h>
#include <plat/system.h>
#include <zrqv_viewer_log.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "qmjSmime/classify.h"
#include "qmjSmime/downloads.h"
#include "qmjSmime/envelope_decrypt.h"
#include "qmjSmime/verify.h"
#include "qmjUtil/utility.h"

namespace qmj {
namespace {

KTO_BIN Bin(const std::string& s) { return KTO_BIN{uint32_t(s.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(s.data()))}; }

// Verifies a DER signature over detached content; the signer's certificate
// comes out also when the signature fails. 0, or the PKI core's code.
int VerifyDetached(const KTO_BIN& signature, const std::string& content, KTO_BIN* cert) {
  KTO_BIN_Reset(cert);
  KTO_CMS_CTX ctx{};
  KTO_CMS_SIGNED_DATA sd{};
  KTO_CMS_DATA in{};
  in.kind = KTO_CMS_KIND_MEMORY_DETACHED;
  in.contentType = 1;
  in.data = signature;
  in.extra = Bin(content);
  int rc = KTO_VerifySignData(0, &ctx, &sd, nullptr, nullptr, nullptr, &in, 1);
  if (sd.signerInfos) KTO_PKCS7_Certs_GetCert(cert, sd.certificates, sd.signerInfos->bin);
  KTO_CMS_SignedData_Reset(&sd);
  return rc;
}

// The signer of a layer, recorded and, when its signature verified, filed as
// for an attached signature.
int RecordAndStore(CSMIME& obj, const KTO_BIN& cert, bool verified) {
  std::string subject, issuer;
  int rc = RecordSigner(obj, cert, &subject, &issuer);
  const std::string from = FromEmail(obj.From);
  if (rc == 0 && verified && SenderIsGenuine(cert, from)) StoreSender(from, issuer, subject, cert);
  return rc;
}

// memmem skips ahead where a search by first character stops at every "S"
// of a Base64 body.
bool ContainsText(const std::string& text, std::string_view what) {
  return memmem(text.data(), text.size(), what.data(), what.size()) != nullptr;
}

class Driver {
 public:
  Driver(CSMIME& obj, bool dialog_thread, HWND owner) : obj_(obj), dialog_thread_(dialog_thread), owner_(owner) {}

  std::string Run() {
    ZRQV_VLOG(ZRQV_LOG_INFO, "[CSMIME] parsing begin");
    obj_.OwnerWindow = owner_;
    ZRQV_SetLanguage(GetSystemDefaultLangID());
    CMimeEntity header = HeaderSection(obj_.WorkText);
    if (header.header_refused) return Refused();
    ReadHeaderFields(header);
    // The three downloads share one deadline: no server holds the mail longer.
    const DownloadClock::time_point deadline = DownloadsDeadline();
    FetchBanner(obj_, header, deadline);
    FetchMessageImage(obj_, header, deadline);
    FetchErrorPage(obj_, header, deadline);
    if (obj_.Cancelled()) return Cancelled();
    obj_.MessageType = ClassifyContentType(header);
    if (ContainsText(obj_.WorkText, "SMIMETYPE")) return TypeHeaderPath(header, obj_.WorkText);
    return ContentTypeLoop();
  }

  bool ResultInObject() const { return result_in_object_; }

 private:
  void ReadHeaderFields(const CMimeEntity& header) {
    auto value = [&](const char* name) { return CSMIME::DecodeHeaderValue(header.GetFieldValue(name)); };
    obj_.From = value("From");
    obj_.To = value("To");
    obj_.Cc = value("Cc");
    obj_.Bcc = value("Bcc");
    obj_.Date = value("Date");
    obj_.Subject = value("Subject");
    std::string message = value("X-QMJ_PWD_MSG");
    if (!message.empty()) obj_.PwdMessage = ExpandLineMarks(message);
    std::string alg = value("X-QM_ALG");
    obj_.PwdHashAlg = std::atoi(alg.substr(0, alg.find(':')).c_str());
  }

  std::string Fail(int code) {
    obj_.Result = code;
    return {};
  }

  // A header section past the machine's bounds is not read at all.
  std::string Refused() {
    ZRQV_VLOG(ZRQV_LOG_WARN, "[CSMIME] a header section is past its bounds");
    return Fail(SMIME_ERR_MIME_PARSE);
  }

  // The front end gave up on the mail (its window went): nothing further is
  // fetched, verified or asked for.
  std::string Cancelled() {
    ZRQV_VLOG(ZRQV_LOG_INFO, "[CSMIME] parsing cancelled");
    return Fail(SMIME_ERR_PWD_CANCELLED);
  }

  // A verification that failed but still gave its content: later layers
  // reset Result, so the failure is put back at the end.
  void NoteVerification(const std::string& text) {
    if (!text.empty() && obj_.Result != 0 && !signature_failure_) signature_failure_ = obj_.Result;
  }

  // Each layer is read from the text before it (the received text held by the
  // object, then the last layer's output) and handed over whole, so a layer
  // is never copied to be parsed.
  std::string ContentTypeLoop() {
    std::string work;
    bool own = false;  // false while the layer's text is the object's WorkText
    for (int layer = 0;; ++layer) {
      if (obj_.Cancelled()) return Cancelled();
      const std::string& text = own ? work : obj_.WorkText.str();
      const CMimeEntity head = HeaderSection(text);
      if (head.header_refused) {
        work = Refused();
        own = true;
        break;
      }
      const int type = ClassifyContentType(head);
      if (type != SIGNED && type != SIGNED_DETACHED && type != ENVELOPED && type != MIMEDATA_PWD &&
          type != MIMEDATA_CERT)
        break;
      if (layer >= kMaxParseLayers) {
        ZRQV_VLOG(ZRQV_LOG_WARN, "[CSMIME] parsing stopped after %d layers", layer);
        work = Fail(SMIME_ERR_MIME_PARSE);
        own = true;
        break;
      }
      if ((type == SIGNED || type == ENVELOPED) && head.boundary.empty()) {
        // A single Base64 body: decoded from the text where it lies, which
        // then goes before the layer is opened.
        const std::string_view body = SinglePartBodyView(text);
        if (type == SIGNED)
          ZRQV_VLOG(ZRQV_LOG_INFO, "[CSMIME] type[%d] == SIGNED - verifySignedMessage() call~", type);
        else
          ZRQV_VLOG(ZRQV_LOG_INFO, "[CSMIME] type[%d] == ENVELOPED - decryptEnvelopedMessage() call~", type);
        if (body.empty()) return Fail(SMIME_ERR_MIME_PARSE);
        std::string der = Base64DecodeBody(body);
        std::string().swap(work);
        if (type == SIGNED) {
          work = VerifySignedMessage(obj_, std::move(der), false);
          NoteVerification(work);
        } else {
          work = DecryptEnvelopedMessage(obj_, std::move(der), dialog_thread_, owner_, false, false);
        }
        own = true;
        continue;
      }
      CMimeEntity entity;
      if (type == SIGNED_DETACHED)
        entity.ParseOneLevel(text.c_str());  // the signed part is cut from the text as received
      else
        entity.ParseOneLevelOwned(own ? std::move(work) : std::string(text));
      if (entity.header_refused) return Refused();
      switch (type) {
        case SIGNED:
          ZRQV_VLOG(ZRQV_LOG_INFO, "[CSMIME] type[%d] == SIGNED - verifySignedMessage() call~", type);
          if (entity.body.empty()) return Fail(SMIME_ERR_MIME_PARSE);
          work = VerifySignedMessage(obj_, std::move(entity.body), true);
          NoteVerification(work);
          break;
        case SIGNED_DETACHED:
          ZRQV_VLOG(ZRQV_LOG_INFO, "[CSMIME] type[%d] == SIGNED_DETACHED - verifySignedDetachedMessage() call~",
                    type);
          if (entity.parts.size() != 2) return Fail(SMIME_ERR_MIME_PARSE);
          // The signed part is cut again from the text as received: the
          // parser's copy of it goes first.
          std::string().swap(entity.parts[0].body);
          std::string().swap(entity.body);
          work = VerifySignedDetachedMessage(obj_, text, entity);
          NoteVerification(work);
          break;
        case ENVELOPED:
          ZRQV_VLOG(ZRQV_LOG_INFO, "[CSMIME] type[%d] == ENVELOPED - decryptEnvelopedMessage() call~", type);
          if (entity.body.empty()) return Fail(SMIME_ERR_MIME_PARSE);
          work = DecryptEnvelopedMessage(obj_, std::move(entity.body), dialog_thread_, owner_, false);
          break;
        default:
          ZRQV_VLOG(ZRQV_LOG_INFO,
                    "[CSMIME] type[%d] == MIMEDATA_PWD or MIMEDATA_CERT - DecryptEncData() call~", type);
          work = DecryptEncData(obj_, std::move(entity), dialog_thread_, owner_);
          break;
      }
      own = true;
    }
    if (obj_.Result == 0 && !(own ? work : obj_.WorkText.str()).empty()) obj_.Result = signature_failure_;
    // A mail with no layer comes back as received, sharing the object's text.
    if (own)
      obj_.ResultMessage = std::move(work);
    else
      obj_.ResultMessage = obj_.WorkText;
    result_in_object_ = true;
    ZRQV_VLOG(ZRQV_LOG_TRACE, "[CSMIME] parsing end");
    return {};
  }

  std::string TypeHeaderPath(const CMimeEntity& header, const std::string& work) {
    const int code = ClassifySmimeType(header);
    std::string head, body;
    SplitAtEmptyLine(work, head, body);
    std::string inner;
    switch (code) {
      case SMIMETYPE_SIGNED_DATA:
        inner = VerifySignedMessage(obj_, std::move(body), true);
        break;
      case SMIMETYPE_ENVELOPED_DATA:
      case SMIMETYPE_PWD_ENVELOPED_DATA:
        inner = DecryptEnvelopedMessage(obj_, std::move(body), dialog_thread_, owner_, false);
        break;
      case SMIMETYPE_SIGNED_ENVELOPED_DATA:
      case SMIMETYPE_SIGNED_PWD_ENVELOPED_DATA: {
        std::string opened = DecryptEnvelopedMessage(obj_, std::move(body), dialog_thread_, owner_, false);
        if (!opened.empty()) inner = VerifySignedMessage(obj_, std::move(opened), false);
        break;
      }
      default:
        // Unknown texts, and the ID-and-password kinds, which no step here
        // opens: reported, never an empty success.
        return Fail(SMIME_ERR_MIME_PARSE);
    }
    if (inner.empty()) return {};
    obj_.ResultMessage = head + inner;
    result_in_object_ = true;
    return {};
  }

  CSMIME& obj_;
  const bool dialog_thread_;
  const HWND owner_;
  int signature_failure_ = 0;
  bool result_in_object_ = false;  // the result is obj_.ResultMessage
};

}  // namespace

CMimeEntity HeaderSection(std::string_view text) {
  // A "\n\n" past the first "\r\n\r\n" changes nothing, so a CR LF mail is
  // not searched to its end for one.
  const size_t crlf = text.find("\r\n\r\n");
  const size_t lf = text.substr(0, crlf == std::string_view::npos ? text.size() : crlf + 4).find("\n\n");
  size_t end = std::min(crlf == std::string_view::npos ? text.size() : crlf + 4,
                        lf == std::string_view::npos ? text.size() : lf + 2);
  CMimeEntity header;
  // Weighed before it is copied to be parsed.
  if (end > ReadHeaderLimits().bytes) {
    header.header_refused = true;
    return header;
  }
  header.ParseOneLevel(std::string(text.substr(0, end)).c_str());
  return header;
}

std::string ExpandLineMarks(std::string_view text) {
  static constexpr std::string_view kMark = "0x0A";
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at; (at = text.find(kMark, from)) != std::string_view::npos; from = at + kMark.size()) {
    out.append(text.substr(from, at - from));
    out.push_back('\n');
  }
  out.append(text.substr(from));
  return out;
}

bool FirstPartAsSigned(std::string_view text, std::string_view delimiter, std::string& out) {
  out.clear();
  if (delimiter.empty()) return false;
  // Delimiters stand at the start of a line.
  auto find_line = [&](size_t from) {
    for (size_t at = text.find(delimiter, from); at != std::string_view::npos; at = text.find(delimiter, at + 1))
      if (at == 0 || text[at - 1] == '\n') return at;
    return std::string_view::npos;
  };
  size_t first = find_line(0);
  if (first == std::string_view::npos) return false;
  size_t start = text.find('\n', first);
  if (start == std::string_view::npos) return false;
  ++start;
  size_t next = find_line(start);
  if (next == std::string_view::npos || next == start) return false;
  size_t end = next - 1;  // the LF before the delimiter belongs to it
  if (end > start && text[end - 1] == '\r') --end;
  std::string_view part = text.substr(start, end - start);
  out.reserve(part.size() + part.size() / 16);
  plat::AdviseLargeBuffer(out.data(), part.size());  // the least it will hold
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '\n' && (i == 0 || part[i - 1] != '\r')) out.push_back('\r');
    out.push_back(part[i]);
  }
  return true;
}

std::string VerifySignedDetachedMessage(CSMIME& obj, const std::string& work, const CMimeEntity& entity) {
  // Bit 2 is what every reader of the type tests for "signed"; bit 4 tells the form.
  obj.MessageType |= SIGNED | SIGNED_DETACHED;
  obj.Result = 0;
  if (auto req = ReadCertVerifyRequest(HeaderSection(obj.WorkText))) obj.CertVerifyReq = std::move(req);
  std::string content;
  if (entity.parts.size() != 2 || !FirstPartAsSigned(work, entity.boundary, content)) {
    obj.Result = SMIME_ERR_MIME_PARSE;
    return {};
  }
  CMimeEntity signature_part;
  signature_part.ParseOneLevel(entity.parts[1].body.c_str());
  unsigned char* bytes = nullptr;
  size_t n = 0;
  const std::string& b64 = signature_part.body;
  if (!Base64DecodeBuffer(b64.data(), b64.size(), &bytes, &n)) {
    obj.Result = SMIME_ERR_NO_MEMORY;
    return {};
  }
  QmjHeapBytes signature(bytes);
  tarvok::OwnedBin cert;
  int rc = VerifyDetached(KTO_BIN{uint32_t(n), bytes}, content, cert.get());
  QMJ_TRACE("verifySignedDetachedMessage ret %d", rc);
  obj.Result = rc;
  if (cert.get()->data) {
    if (int r = RecordAndStore(obj, *cert.get(), rc == 0); r != 0) {
      obj.Result = r;
      return {};
    }
  }
  return content;
}

void SplitAtEmptyLine(std::string_view text, std::string& header, std::string& body) {
  header.clear();
  body.clear();
  size_t at = text.find("\r\n\r\n"), skip = 4;
  if (at == std::string_view::npos) {
    at = text.find("\n\n");
    skip = 2;
  }
  if (at == std::string_view::npos || at + skip >= text.size()) return;
  header.assign(text.substr(0, at));
  body.assign(text.substr(at + skip));
}

}  // namespace qmj

namespace qmj {

std::string RunParsing(CSMIME& obj, bool dialog_thread, HWND owner, bool& in_object) {
  // The waits of the checks the parse makes in other libraries (a signer's
  // directory fetches) give up with the mail.
  plat::CancelScope cancel(obj.Cancel);
  Driver driver(obj, dialog_thread, owner);
  std::string text = driver.Run();
  in_object = driver.ResultInObject();
  return text;
}

}  // namespace qmj

std::string CSMIME::parsing(int dialog_thread, HWND owner) {
  bool in_object = false;
  std::string text = qmj::RunParsing(*this, dialog_thread != 0, owner, in_object);
  return in_object ? ResultMessage.str() : text;
}
