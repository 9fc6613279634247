// File signing: one file signed (or co-signed) into a ".sig" container, a
// chosen or temporary place, or a signature text; the signer's chain and
// revocation lists fetched on request; further signers in multi-signer mode.
#include "file_sign.h"

#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/filedlg.h>
#include <oskel/store.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/shell.h>
#include <plat/sync.h>
#include <plat/text.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/base64.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/cmp.h>
#include <tarvok/io.h>
#include <tarvok/ldap.h>
#include <tarvok/mem.h>
#include <tarvok/pkc.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "file_jobs.h"
#include "file_ops.h"
#include "util_internal.h"

namespace util {
namespace {

// Signs a file, adding to the signature it may already hold, and gives back the output path or the
// signature as text. FileSign first checks the arguments, the key and the existing signers, then
// fetches the chain if asked, picks the output path and only then runs the job, directly or behind
// the progress dialog. File output goes to a JobOutput that is committed at the very end, so an
// early return leaves the target alone. In multi-signer mode the toolkit gets _do_next_signer and
// _CheckSameSignerCert as callbacks, and the first finds its session through the SignContext
// around the toolkit's context.
constexpr int kAttachChain = 0x1, kAttachCrl = 0x2, kBase64 = 0x800, kToMemory = 0x1000, kPkcs1 = 0x2000;

// Gives null when the certificate is missing, empty or cannot be parsed; rc then holds the
// toolkit's code, preset to invalid input for the cases where the parser is not called.
std::unique_ptr<KTO_CERT_INFO> InfoOf(const KTO_BIN* cert, int* rc = nullptr) {
  int r = KTO_CMS_ERR_INVALID_INPUT;
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (cert && cert->data && cert->length)
    r = KTO_ExtractCertInfo(0, nullptr, cert->data, static_cast<int>(cert->length), 1, info.get());
  if (rc) *rc = r;
  return r == 0 ? std::move(info) : nullptr;
}

std::string Field(const char* field, size_t width) { return std::string(plat::FieldText(field, width)); }

// A new caller-owned copy of a filled buffer, or null.
KTO_BIN* NewCopy(const KTO_BIN& from) {
  if (!from.data || !from.length) return nullptr;
  KTO_BIN* out = KTO_BIN_New();
  if (out && KTO_BIN_Copy(out, &from) != 0) {
    KTO_BIN_Free(out);
    return nullptr;
  }
  return out;
}

// The fetched certificates of one signer, freed with it.
struct CertSet {
  // Owned pointers: copying is deleted because two sets would free the same buffers, and Clear
  // nulls each one so that a second Clear finds nothing left to free.
  KTO_BIN* ca = nullptr;
  KTO_BIN* root = nullptr;
  KTO_BIN* crl = nullptr;
  KTO_BIN* arl = nullptr;
  CertSet() = default;
  CertSet(const CertSet&) = delete;
  CertSet& operator=(const CertSet&) = delete;
  ~CertSet() { Clear(); }
  void Clear() {
    for (KTO_BIN** b : {&ca, &root, &crl, &arl}) {
      KTO_BIN_Free(*b);
      *b = nullptr;
    }
  }
};

// The reset comes first even when from is null, so a buffer filled for an earlier signer does not
// keep that signer's certificate.
void CopyInto(KTO_BIN* out, const KTO_BIN* from) {
  if (!out) return;
  KTO_BIN_Reset(out);
  if (from) KTO_BIN_Copy(out, from);
}

// "a.txt" becomes "a.txt.sig", while "a.SIG" stays as it is because the extension is compared
// without case.
std::string WithSig(std::string path) {
  if (!HasExtension(path, "sig")) path += ".sig";
  return path;
}

// Step 8: the output path, or a negative result with the error set.
int OutputPath(FileSessionInfo* s, const std::string& file, std::string& path, int* errCode, char* errText) {
  std::string nameExt(FileNameOf(file));
  int opt = s->signOption;
  // The options are tried in a fixed order: temporary folder, dialog, memory, then the folder
  // default. With both kSaveTemp and kAskPath set, no dialog opens.
  if (opt & kSaveTemp) {
    char temp[1024] = {0};
    if (MakeFileTempPath(temp, sizeof temp, s->xaddr) != 0)
      return FailCode(ZRQV_ERR_FOLDER_CREATE, temp, errCode, errText);
    path = std::string(temp) + "\\" + nameExt + ".sig";
    return 0;
  }
  if (opt & kAskPath) {
    std::string proposal = file + ".sig";
    // With this bit, a file that already looks signed is proposed under its own name. Only four
    // characters from the last dot are compared, so "doc.sig" and "doc.sig2" both match.
    if (s->secOption && (s->secOption->opOption & 0x800)) {
      size_t dot = nameExt.rfind('.');
      if (dot != std::string::npos && plat::CompareNoCase(nameExt.substr(dot, 4), ".sig") == 0) proposal = file;
    }
    char chosen[KTO_FILEPATH_SIZE] = {0};
    // The buffer carries the proposal into the dialog and the chosen path out of it, so a proposal
    // too long for it is refused instead of being cut.
    if (!PutText(chosen, sizeof chosen, proposal))
      return FailCode(ZRQV_ERR_FILE_DIALOG_FAILED, nullptr, errCode, errText);
    if (!KTO_GetFilePath(s->langID, s->hwndOwner, 2, 0, s->saveDir, chosen)) {
      return FileDialogFailure(errCode, errText);
    }
    path = WithSig(chosen);
    return 0;
  }
  if (opt & kToMemory) {
    path.clear();
    return 0;
  }
  // Without a save folder the output lands beside the input. For "C:\a\doc.txt" that is
  // "C:\a\doc.txt.sig"; for "C:\a\doc.sig" WithSig changes nothing, so the comparison below makes
  // it "C:\a\doc.sig.sig".
  path = (s->saveDir && *s->saveDir) ? std::string(s->saveDir) + "\\" + nameExt : file;
  path = WithSig(path);
  // Spelt as the input: co-sign into a name of its own. Any other spelling of
  // the input is refused before the job (below).
  if (plat::CompareNoCase(path, file) == 0) path += ".sig";
  return 0;
}

// Whether the key signs what the certificate's public key verifies: a probe
// signed by the toolkit's signing step, which refuses a key of another
// certificate, so that one is found before any dialog or file.
bool KeyFitsCert(const KTO_BIN& cert, const KTO_BIN& key, int digestId) {
  tarvok::OwnedBin pub, params, signature;
  int kind = 0;
  if (KTO_PKC_GetPubKeyInfo(&cert, pub.get(), params.get(), &kind) != 0) return false;
  const int signId = KTO_GetSignAlgFromDigestIDnKeyID(digestId, kind);
  if (signId < 0) return false;
  static const unsigned char kProbe[] = "a file signing's key check";
  // Zeroed, so its key kind is 0 and the probe is signed with the key bytes passed in. That suits
  // the one caller, which skips keys held in a medium.
  KTO_CMS_CTX ctx{};
  KTO_CMS_DATA probe{};
  probe.kind = KTO_CMS_KIND_MEMORY;
  probe.data = {uint32_t(sizeof kProbe), const_cast<unsigned char*>(kProbe)};
  return KTO_CMS_HSM_GenSignature(&ctx, &probe, const_cast<KTO_BIN*>(&key), signature.get(), pub.get(), params.get(),
                                  signId) == 0;
}

}  // namespace

// For these locations the key bytes are not required and the job gets a null private key.
// SetKeyKind has to cover the same three values, as it supplies the key's handle or context
// instead.
bool KeyInMedium(int certLocation) {
  return certLocation == kLocationCsp || certLocation == kLocationPkcs11 || certLocation == kLocationCloud;
}

void SetKeyKind(KTO_CMS_CTX* ctx, const FileSessionInfo* s) {
  switch (s->certLocation) {
    case kLocationCsp:
      ctx->keyKind = KTO_CMS_KEY_CSP;
      ctx->keyContext = reinterpret_cast<void*>(static_cast<uintptr_t>(s->signCspProv));
      break;
    case kLocationPkcs11:
    case kLocationCloud:
      ctx->keyKind = KTO_CMS_KEY_PKCS11;
      ctx->keyContext = s->pkcs11Ctx;
      break;
    // Clears both fields, so that a signer with a plain key does not inherit the medium of the
    // signer before.
    default:
      ctx->keyKind = 0;
      ctx->keyContext = nullptr;
  }
}

// Finds the issuing CA, then its root, and with kAttachCrl both revocation lists. All of it is
// gathered in local buffers and copied out at the end, so a failure leaves the caller's pointers
// untouched. The caller owns the copies.
int _do_set_certset(KTO_BIN** caOut, KTO_BIN** rootOut, KTO_BIN** crlOut, KTO_BIN** arlOut, int signOption,
                    KTO_BIN* cert, int* errCode, char* errText) {
  int rc = 0;
  auto a = InfoOf(cert, &rc);
  if (!a) return FailReason(rc, errCode, errText);
  UtilText storage(ZRQV_Get_CertStorage_Root());
  const char* base = storage ? storage.get() : "";
  std::string issuer = Field(a->issuerDN, sizeof a->issuerDN);

  tarvok::OwnedBin ca, root, crl, arl;
  char aki[160] = {0};
  // The authority key identifier goes into the search beside the issuer name, as a CA may hold
  // several certificates under one name.
  ZRQV_GetAKIExtField(cert, nullptr, 1, aki, sizeof aki);
  // Local storage is asked first and the directory only when that fails. If the location in the
  // certificate cannot be parsed, host stays empty.
  if (KTO_GetCertificateFromStorageEx2(base, 2, issuer.c_str(), nullptr, aki, ca.get()) != 0) {
    IssuerLocation where{};
    std::string host;
    if (ParseIssuerLocation(a->authorityInfoAccess, &where) == 0) host = Field(where.host, sizeof where.host);
    if (int rc = KTO_LDAP_GetCert(ca.get(), host.c_str(), issuer.c_str(), 1, 0))
      return FailReason(rc, errCode, errText);
  }
  auto b = InfoOf(ca.get(), &rc);
  if (!b) return FailReason(rc, errCode, errText);
  std::string caSubject = Field(b->subjectDN, sizeof b->subjectDN), caIssuer = Field(b->issuerDN, sizeof b->issuerDN);
  int kind = GetCACertType(caSubject.c_str(), caIssuer.c_str());
  // For these two kinds the root is looked up in the same storage by name and key identifier. For
  // others it is looked up under the NPKI root by the issuer's "o" field. Neither way falls back
  // to the directory, so a root that is not stored fails the call.
  if (kind == 20 || kind == 100) {
    char caAki[160] = {0};
    ZRQV_GetAKIExtField(ca.get(), nullptr, 1, caAki, sizeof caAki);
    rc = KTO_GetCertificateFromStorageEx2(base, 1, caIssuer.c_str(), nullptr, caAki, root.get());
  } else {
    UtilText npki(ZRQV_Get_NPKI_Root());
    UtilText org(ZRQV_GetRDNField(caIssuer.c_str(), "o", 1));
    rc = KTO_GetCertificateFromStorage_forRootCA3(npki ? npki.get() : "", org ? org.get() : "", caIssuer.c_str(),
                                                  root.get());
  }
  if (rc != 0) return FailReason(rc, errCode, errText);

  if (signOption & kAttachCrl) {
    // The CRL location comes from the signer's certificate and covers the signer; the ARL location
    // comes from the CA's certificate and covers the CA.
    IssuerLocation crlAt{}, arlAt{};
    ParseIssuerLocation(a->authorityInfoAccess, &crlAt);
    std::string host = Field(crlAt.host, sizeof crlAt.host), dn = Field(crlAt.dn, sizeof crlAt.dn);
    if (KTO_GetCrlFromStorage(base, dn.c_str(), crl.get()) != 0)
      if (int r = KTO_LDAP_GetCRL(crl.get(), host.c_str(), dn.c_str())) return FailReason(r, errCode, errText);
    ParseIssuerLocation(b->authorityInfoAccess, &arlAt);
    host = Field(arlAt.host, sizeof arlAt.host);
    dn = Field(arlAt.dn, sizeof arlAt.dn);
    if (KTO_GetCrlFromStorage(base, dn.c_str(), arl.get()) != 0 &&
        KTO_LDAP_GetARL(arl.get(), host.c_str(), dn.c_str()) != 0)
      // A directory that keeps no ARL answers with the CA's CRL in its place.
      if (int r = KTO_LDAP_GetCRL(arl.get(), host.c_str(), dn.c_str())) return FailReason(r, errCode, errText);
  }
  // An empty buffer becomes a null pointer, so without kAttachCrl both lists are null in the job.
  if (caOut) *caOut = NewCopy(*ca.get());
  if (rootOut) *rootOut = NewCopy(*root.get());
  if (crlOut) *crlOut = NewCopy(*crl.get());
  if (arlOut) *arlOut = NewCopy(*arl.get());
  return 0;
}

// Compares issuer and serial number, which together identify a certificate. It looks at the
// certificates the container carries and skips those that cannot be parsed. The answer is also 0
// when there is no container or cert is unreadable. A non-null name must have room for 1024
// characters.
int _CheckSameSignerCert(KTO_CMS_SIGNED_DATA* sd, KTO_BIN* cert, char* name) {
  auto mine = InfoOf(cert);
  if (!sd || !mine) return 0;
  std::string issuer = Field(mine->issuerDN, sizeof mine->issuerDN), serial = Field(mine->serial, sizeof mine->serial);
  for (const KTO_BIN_LIST* n = sd->certificates; n; n = n->next) {
    auto other = InfoOf(n->bin);
    if (!other || Field(other->serial, sizeof other->serial) != serial ||
        Field(other->issuerDN, sizeof other->issuerDN) != issuer)
      continue;
    if (name) plat::FillField(std::span<char>(name, 1024), plat::FieldText(other->subjectDN));
    return 1;
  }
  return 0;
}

int _do_next_signer(KTO_CMS_CTX* ctx, KTO_BIN* key, KTO_BIN* cert, KTO_BIN* ca, KTO_BIN* root, KTO_BIN* crl,
                    KTO_BIN* arl, int) {
  // The toolkit passes back only its own context. The cast is valid only while ctx is the first
  // member of SignContext and the context was made inside one, as FileSign does.
  auto* sc = reinterpret_cast<SignContext*>(ctx);
  if (!sc || !sc->session) return -1;
  FileSessionInfo* s = sc->session;
  int code = 0;
  char text[1024] = {0};
  int rc = Do_FileCertSelect(cert, key, 0, s, &code, text);
  if (rc != 0) return rc;
  // Done after the selection, so the context follows the key location the session has for this
  // signer.
  SetKeyKind(ctx, s);
  // The set frees its copies when this block ends, so their content is copied into the buffers the
  // toolkit handed in.
  if (s->signOption & (kAttachChain | kAttachCrl)) {
    CertSet set;
    if (_do_set_certset(&set.ca, &set.root, &set.crl, &set.arl, s->signOption, cert, sc->errCode, sc->errText) != 0)
      return -1;
    CopyInto(ca, set.ca);
    CopyInto(root, set.root);
    CopyInto(crl, set.crl);
    CopyInto(arl, set.arl);
  }
  return 0;
}

namespace {

int FileSign(FileSessionInfo* s, const char* filePath, char* output, KTO_BIN* cert, KTO_BIN* key, int* errCode,
             char* errText) {
  if (!s || !filePath || !*filePath || !output || !cert || !cert->data || !cert->length ||
      (!KeyInMedium(s->certLocation) && (!key || !key->data || !key->length)))
    return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
  // Emptied before the first step that can fail, so later errors leave an empty string. The
  // caller's buffer must hold kSignOutSize bytes.
  output[0] = 0;
  std::string file = filePath;
  int opt = s->signOption;
  // A key that is not the certificate's makes a signature nobody can verify:
  // refused before anything is asked or written.
  if (!KeyInMedium(s->certLocation)) {
    int digestId = 0, signId = 0;
    if (KTO_Cert_HashSignAlg(&digestId, &signId, cert) != 0) digestId = 3;
    if (!KeyFitsCert(*cert, *key, digestId)) return FailReason(KTO_ERR_CMP_KEY_MISMATCH, errCode, errText);
  }

  // A file that already holds a signature gets one more.
  KTO_CMS_SIGNED_DATA existing{};
  struct SdGuard {
    KTO_CMS_SIGNED_DATA* p;
    ~SdGuard() { KTO_CMS_SignedData_Reset(p); }
  } sdGuard{&existing};
  bool coSign = false;
  {
    tarvok::OwnedBin blob;
    // Both steps must succeed: a file without a readable container is signed as plain content.
    if (KTO_CMS_GetCMSFromFile(blob.get(), nullptr, filePath, -1) > 0 && KTO_CMS_DecodeSigned(&existing, blob.get()) == 0)
      coSign = true;
  }
  if (coSign) {
    char name[1024] = {0};
    if (_CheckSameSignerCert(&existing, cert, name) == 1) return FailCode(ZRQV_ERR_SAME_SIGNER, name, errCode, errText);
  }

  PromptNotice prompt;
  SignContext sc;
  sc.session = s;
  sc.errCode = errCode;
  sc.errText = errText;
  KTO_CMS_CTX& ctx = sc.ctx;
  // Falls back to the same digest id as the key check above, so the probe and the real signature
  // use the same digest.
  if (KTO_Cert_HashSignAlg(&ctx.digestId, &ctx.signAlgId, cert) != 0) ctx.digestId = ctx.signAlgId = 3;
  ctx.userData = reinterpret_cast<void*>(static_cast<uintptr_t>(s->hwndOwner));
  SetKeyKind(&ctx, s);

  KTO_CMS_DATA input{}, out{};
  input.kind = KTO_CMS_KIND_FILE;
  input.contentType = 1;
  input.path = filePath;
  out.kind = (opt & kToMemory) ? KTO_CMS_KIND_MEMORY : KTO_CMS_KIND_FILE;
  // The bit is added on top of the memory or file kind. _do_sign_job reads it to choose PKCS#1,
  // and OutGuard masks it off to see the kind beneath.
  if (opt & kPkcs1) out.kind |= 0x200;
  struct OutGuard {
    KTO_CMS_DATA* p;
    ~OutGuard() {
      if ((p->kind & 0xFF) == KTO_CMS_KIND_MEMORY || (p->kind & 0x200)) KTO_BIN_Reset(&p->data);
    }
  } outGuard{&out};

  qvuac::BridgeSession broker;
  // True only when the platform check asks for the broker and the broker can be reached. It also
  // tells JobOutput to fall back to the broker for its files.
  const bool bridged = CheckVista(1) != 0 && broker.Ensure();
  CertSet set;
  if ((opt & (kAttachChain | kAttachCrl)) &&
      _do_set_certset(&set.ca, &set.root, &set.crl, &set.arl, opt, cert, errCode, errText) != 0)
    return -1;
  if (opt & FILE_SIGN_MULTI_CERT) {
    ctx.certProvider = _do_next_signer;
    ctx.checkDuplicate = _CheckSameSignerCert;
  }

  std::string path;
  if (int rc = OutputPath(s, file, path, errCode, errText)) return rc;
  std::optional<JobOutput> written;
  if (!(opt & kToMemory)) {
    // Catches the input reached by another spelling or a link, which the text comparison in
    // OutputPath cannot see.
    if (SamePath(path, file)) return FailCode(ZRQV_ERR_TARGET_IS_SOURCE, filePath, errCode, errText);
    // The path is returned in output, so one that would not fit with its terminator is refused
    // before the signing.
    if (path.size() >= kSignOutSize) return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
    written.emplace(path, bridged);
    if (written->path().empty()) return FailCode(ZRQV_ERR_FOLDER_CREATE, path.c_str(), errCode, errText);
    out.path = written->path().c_str();
  }

  FileCmsJob job{};
  job.context = &ctx;
  job.input = &input;
  job.output = &out;
  job.signerCert = cert;
  job.privateKey = KeyInMedium(s->certLocation) ? nullptr : key;
  job.caCert = set.ca;
  job.rootCert = set.root;
  job.crl = set.crl;
  job.arl = set.arl;
  // The option bits are translated, not passed on: kAttachCrl is 0x2 here but 0x4 for the toolkit.
  // With chain, lists and memory output the flags are 0x12 + 0x1 + 0x4 + 0x80 = 0x97.
  job.signFlags = 0x12 | ((opt & kAttachChain) ? 0x1 : 0) | ((opt & kAttachCrl) ? 0x4 : 0) | ((opt & kToMemory) ? 0x80 : 0);
  job.coSign = coSign ? 1 : 0;
  // A direct job runs on the calling thread without the progress callback, so it has neither a
  // dialog nor a Cancel.
  bool direct = bridged || (opt & kNoDialog) || s->certLocation == kLocationCsp || s->certLocation == kLocationCloud;
  if (!direct) ctx.progress = cb_file_cms_progress;
  int rv = direct ? static_cast<int>(_do_sign_job(&job)) : _do_progress(s->hwndOwner, &job, _do_sign_job);
  if (rv != 0) {
    // Nothing half-written stays behind: the job's own file goes when written does.
    if (written) Sleep(300);
    // A cancelled job returns -2 and leaves errCode and errText as they were, unlike
    // ExtractOrgFile, which reports the cancel there.
    if (rv == -2) return -2;
    return JobError(rv, errCode, errText);
  }
  if (written) {
    // A raw PKCS#1 signature comes back in memory: the file holds it whole.
    if ((opt & kPkcs1) && KTO_File_WriteBin(written->path().c_str(), &out.data) != 0)
      return FailCode(ZRQV_ERR_FILE_WRITE, path.c_str(), errCode, errText);
    // The target is first touched here, after the job and the PKCS#1 write have succeeded.
    if (!written->Commit()) return FailCode(ZRQV_ERR_FILE_WRITE, path.c_str(), errCode, errText);
  }
  // Memory output is returned as text: Base64 with kBase64, otherwise the string bin2strl makes. A
  // text of 8191 characters still fits with its terminator; one of 8192 is reported as an error.
  if (opt & kToMemory) {
    std::string text;
    if (opt & kBase64) {
      tarvok::OwnedBin b64;
      if (int rc = KTO_BinToBase64(b64.get(), &out.data)) return FailReason(rc, errCode, errText);
      text.assign(reinterpret_cast<const char*>(b64.get()->data), b64.get()->length);
    } else {
      char* hex = nullptr;
      int len = 0;
      bin2strl(out.data.data, static_cast<int>(out.data.length), &hex, &len);
      if (!hex) return FailCode(ZRQV_ERR_NO_MEMORY, nullptr, errCode, errText);
      text.assign(hex, static_cast<size_t>(len));
      KTO_MemFree(hex);
    }
    // A signature that does not fit whole is no signature: never cut it.
    if (!PutText(output, kSignOutSize, text)) return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
    return 0;
  }
  // Gives the final path, not the temporary one. The length was checked before the job, so it
  // fits.
  PutText(output, kSignOutSize, path);
  return 0;
}

}  // namespace
}  // namespace util

UTIL_API int Do_FileSign(FileSessionInfo* session, const char* filePath, char* output, KTO_BIN* cert, KTO_BIN* key,
                         int* errCode, char* errText) {
  return plat::Guarded(-1, [&] { return util::FileSign(session, filePath, output, cert, key, errCode, errText); });
}
