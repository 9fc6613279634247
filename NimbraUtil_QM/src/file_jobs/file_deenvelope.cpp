// Opening envelopes: the recipients listed for the certificate choice (the
// court card's dialog when the last recipient's issuer is a court CA), the
// content decrypted into the session's temp folder and then saved, kept or
// opened; and the same for an envelope given as hex text.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/crypto.h>
#include <oskel/csp.h>
#include <oskel/envelope.h>
#include <oskel/filedlg.h>
#include <oskel/pkcs11.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/shell.h>
#include <plat/sync.h>
#include <plat/text.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/mem.h>

#include <cstring>
#include <string>
#include <vector>

#include "ca_tables.h"
#include "dialogs.h"
#include "file_deenvelope.h"
#include "file_jobs.h"
#include "file_ops.h"

namespace util {
namespace {

constexpr int kOpen = 0x1, kKeepTemp = 0x10, kMatch3 = 0x400, kSaveTo = 0x800, kSaveToFull = 0x1000;

struct Enveloped {
  KTO_EnvelopedData ed{};
  int mode = 0;
  Enveloped() = default;
  Enveloped(const Enveloped&) = delete;
  Enveloped& operator=(const Enveloped&) = delete;
  ~Enveloped() { KTO_CMS_EnvelopedData_Reset(&ed); }
};

std::string Hex(const KTO_BIN& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint32_t i = 0; i < b.length; ++i) (out += digits[b.data[i] >> 4]) += digits[b.data[i] & 15];
  return out;
}

// What opens the envelope: the chosen certificate and key, or a password's digest.
struct Opener {
  tarvok::OwnedBin cert, key, passwordHash;
  bool password = false;
};

// Step 3: recipients and certificate choice, or the password.
int ChooseOpener(FileSessionInfo* s, const Enveloped& env, int matchBit, Opener& o, int* errCode, char* errText) {
  if (env.mode == KTO_ENV_MODE_CERTIFICATES) {
    std::string serials;
    bool court = false;
    for (uint32_t i = 0; i < env.ed.recipientCount; ++i) {
      const KTO_RecipientInfo& ri = env.ed.recipients[i];
      if (ri.serialNumber.length > 32) continue;
      if (!serials.empty()) serials += ',';
      serials += Hex(ri.serialNumber);
      std::string issuer;
      tarvok::OwnedPdu<KTO_Name> name{nullptr, tarvok::PduFree{KTO_PDU_NAME}};
      if (ri.issuer.data && tarvok::DecodePdu({ri.issuer.data, ri.issuer.length}, KTO_PDU_NAME, name) == 0)
        issuer = trust::RenderName(name.get()).value_or("");
      int kind = 0;
      court = IsCourtCert(issuer.c_str(), &kind) == 1;  // the last recipient decides
    }
    // The caller's buffer takes the list only within the size it declared;
    // a list that does not fit is refused before any dialog.
    if (s->serialList && s->outCapacity) {
      if (serials.size() >= s->outCapacity) return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
      PutText(s->serialList, s->outCapacity, serials);
    }
    s->matchMode = matchBit ? 3 : 2;
    // The choice reads the whole list from here, whatever the caller's buffer holds.
    struct ListSwap {
      FileSessionInfo* s;
      char* callers;
      ~ListSwap() { s->serialList = callers; }
    } swap{s, s->serialList};
    s->serialList = serials.data();
    int rc = court ? Do_FileCertSelect4Court(o.cert.get(), o.key.get(), 2, s, 1, errCode, errText)
                   : Do_FileCertSelect(o.cert.get(), o.key.get(), 2, s, errCode, errText);
    if (rc == -1) return -2;
    if (rc != 0) return -1;
    return 0;
  }
  plat::SecureString password;
  if (s->password && *s->password) {
    password.assign(s->password, strnlen(s->password, kMaxPassword));
  } else {
    plat::SecureString buffer(256, '\0');
    HWND owner = s->hwndOwner ? s->hwndOwner : GetForegroundWindow();
    if (qvUtil_Get_PWD_Single(ZRQV_GetLanguage(), owner, 9, "", buffer.data(), 256) != 1) return -2;
    password.assign(buffer.c_str(), strnlen(buffer.c_str(), kMaxPassword));
  }
  KTO_BIN in{static_cast<uint32_t>(password.size()), reinterpret_cast<unsigned char*>(password.data())};
  if (int rc = KTO_Hash(o.passwordHash.get(), &in, 2)) return FailReason(rc, errCode, errText);
  o.password = true;
  return 0;
}

void SetKeyContext(KTO_CMS_CTX& ctx, const FileSessionInfo* s) {
  if (s->certLocation == kLocationPkcs11) {
    ctx.keyKind = KTO_CMS_KEY_PKCS11;
    ctx.keyContext = s->pkcs11Ctx;
    ctx.decryptKey = _do_key_decrypt;
  } else if (s->certLocation == kLocationCsp) {
    ctx.keyKind = KTO_CMS_KEY_CSP;
    HCRYPTKEY key = s->kmCspKey ? s->kmCspKey : s->signCspKey;
    ctx.keyContext = reinterpret_cast<void*>(static_cast<uintptr_t>(key));
    ctx.decryptKey = _do_key_decrypt;
  }
}

// A save dialog proposing name; never the enveloped file itself.
int AskTarget(FileSessionInfo* s, const char* envelopePath, const std::string& name, std::string& out, int* errCode,
              char* errText) {
  char chosen[KTO_FILEPATH_SIZE] = {0};
  for (;;) {
    PutText(chosen, sizeof chosen, name);
    if (!KTO_GetFilePath(s->langID, s->hwndOwner, 5, 0, "", chosen)) {
      return FileDialogFailure(errCode, errText);
    }
    if (!SamePath(chosen, envelopePath)) break;
    MessageBoxA(s->hwndOwner, nimbra::texts::Load(20357).c_str(), nimbra::texts::Load(1424).c_str(), MB_ICONERROR | MB_SYSTEMMODAL);
  }
  out = chosen;
  return 0;
}

// The folder one job decrypts into, below the session's folder, and the file
// it holds; both go when the job ends unless the file is kept.
struct JobFolder {
  explicit JobFolder(bool bridged) : bridged(bridged) {}
  JobFolder(const JobFolder&) = delete;
  JobFolder& operator=(const JobFolder&) = delete;
  ~JobFolder() {
    if (keep || folder.empty()) return;
    if (!file.empty() && !DeleteFileA(file.c_str()) && bridged &&
        GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES)
      KTO_File_Delete4Vista(file.c_str());
    RemoveDirectoryA(folder.c_str());
  }
  // A new folder of a name GetTempFileNameA gives, its extension cut (a folder
  // of that name an earlier job left is not taken: another name is drawn).
  bool Make(const std::string& parent) {
    for (int tries = 0; tries < 16; ++tries) {
      char unique[1024] = {0};
      if (!GetTempFileNameA((parent + "\\").c_str(), "tarvok", 0, unique)) return false;
      std::string name = unique;
      size_t dot = name.rfind('.');
      if (dot != std::string::npos && dot > name.find_last_of("\\/")) name.resize(dot);
      const bool ok = CreateDirectoryA(name.c_str(), nullptr);
      const DWORD why = GetLastError();
      DeleteFileA(unique);  // it only held the name
      if (ok) {
        folder = name;
        return true;
      }
      if (why != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
  }
  std::string folder, file;
  bool keep = false;
  bool bridged;
};

bool IsFolder(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

int FileDeEnvelop(FileSessionInfo* s, const char* envelopePath, char* output, int* errCode, char* errText) {
  if (!output) return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
  output[0] = 0;
  if (!s || !envelopePath || !*envelopePath) return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
  int opt = s->deEnvOption;
  qvuac::BridgeSession broker;
  const bool bridge = CheckVista(1) != 0 && broker.Ensure();
  // A key in a medium keeps the bridge for the caller's later calls.
  const bool release = bridge && s->certLocation == 0;
  if (bridge && !release) broker.Keep();

  KTO_FILE_CONTENT_INFO info{};
  tarvok::OwnedBin blob;
  if (KTO_CMS_GetCMSFromFile(blob.get(), &info, envelopePath, -1) <= 0) return -1;
  Enveloped env;
  if (int rc = KTO_CMS_DecodeEnveloped(&env.ed, &env.mode, blob.get())) return FailReason(rc, errCode, errText);
  // The name comes with the envelope: one plain name in our folder, never a path.
  auto stored = StoredFileName(std::string_view(info.name, sizeof info.name));
  if (!stored) return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);

  Opener opener;
  if (int rc = ChooseOpener(s, env, opt & kMatch3, opener, errCode, errText)) return rc;

  PromptNotice prompt;
  KTO_CMS_CTX ctx{};
  ctx.userData = reinterpret_cast<void*>(static_cast<uintptr_t>(s->hwndOwner));
  SetKeyContext(ctx, s);
  bool direct = release || (opt & kNoDialog);
  if (!direct) ctx.progress = cb_file_cms_progress;
  const char* source = (s->inputPath && *s->inputPath) ? s->inputPath : envelopePath;

  char temp[1024] = {0};
  if (MakeFileTempPath(temp, sizeof temp, s->xaddr) != 0)
    return FailCode(ZRQV_ERR_FOLDER_CREATE, temp, errCode, errText);
  // Every job decrypts into a folder of its own, under the envelope's name:
  // the session's folder also holds the signed files the page uploads and
  // the files earlier jobs kept, which a name the sender chose must never
  // replace, nor a failing job remove. What the job made goes again unless
  // it is kept: opened, kept for the page, or saved where it already lies.
  JobFolder made(bridge);
  if (!made.Make(temp)) return FailCode(ZRQV_ERR_FOLDER_CREATE, temp, errCode, errText);
  const std::string target = made.folder + "\\" + *stored;
  made.file = target;
  if (target.size() >= kOpenOutSize) return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
  if (SamePath(source, target)) return FailCode(ZRQV_ERR_TARGET_IS_SOURCE, target.c_str(), errCode, errText);

  KTO_CMS_DATA input{}, out{};
  input.kind = KTO_CMS_KIND_FILE;
  input.path = source;
  out.kind = KTO_CMS_KIND_FILE;
  out.path = target.c_str();
  int results[3] = {0, 0, 0};
  FileCmsJob job{};
  job.context = &ctx;
  job.input = &input;
  job.output = &out;
  job.deCert = opener.password ? nullptr : opener.cert.get();
  job.deKey = opener.password ? nullptr : opener.key.get();
  job.dePasswordHash = opener.password ? opener.passwordHash.get() : nullptr;
  job.deResult[0] = &results[0];
  job.deResult[1] = &results[1];
  job.deResult[2] = &results[2];
  int rv = direct ? static_cast<int>(_do_deenvelop_job(&job)) : _do_progress(s->hwndOwner, &job, _do_deenvelop_job);
  if (rv != 0) {
    Sleep(300);
    if (rv == -2) return -2;
    return JobError(rv, errCode, errText);
  }

  std::string destination;
  if (opt & (kOpen | kKeepTemp)) {
    destination = target;
  } else if (opt & kSaveTo) {
    std::string dir = s->saveDir ? s->saveDir : "", name = *stored;
    if (opt & kSaveToFull) {
      size_t cut = dir.find_last_of('\\');
      name = cut == std::string::npos ? dir : dir.substr(cut + 1);
      dir = cut == std::string::npos ? "" : dir.substr(0, cut);
    }
    // A folder that cannot be written is no place to save: the dialog asks.
    DWORD attrs = dir.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_READONLY) || name.empty()) {
      if (int rc = AskTarget(s, envelopePath, *stored, destination, errCode, errText)) return rc;
    } else {
      if (dir.back() != '\\') {
        if (!IsFolder(dir)) dir.resize(dir.find_last_of("\\/") == std::string::npos ? 0 : dir.find_last_of("\\/"));
        dir += '\\';
      }
      destination = dir + name;
      // The envelope's name picks the file in that folder: never the envelope
      // (or the job's input) itself, which the plain text would replace.
      if (SamePath(destination, envelopePath) || SamePath(destination, source))
        return FailCode(ZRQV_ERR_TARGET_IS_SOURCE, destination.c_str(), errCode, errText);
      // Any other file of that name is the user's: the save dialog, opened
      // on it, asks before it is replaced (or lets another name be chosen).
      if (GetFileAttributesA(destination.c_str()) != INVALID_FILE_ATTRIBUTES) {
        const std::string existing = destination;
        destination.clear();
        if (int rc = AskTarget(s, envelopePath, existing, destination, errCode, errText)) return rc;
      }
    }
  } else if (int rc = AskTarget(s, envelopePath, *stored, destination, errCode, errText)) {
    return rc;
  }

  if (!(opt & (kOpen | kKeepTemp))) {
    if (SamePath(target, destination)) {
      // Saved where the job put it: the file stays, and only the copy is skipped.
      made.keep = true;
    } else if (KTO_CopyFile(target.c_str(), destination.c_str()) < 0) {
      // A save that fails leaves the user's earlier file of that name as it was
      // and says the file could not be written.
      return FailCode(ZRQV_ERR_FILE_WRITE, destination.c_str(), errCode, errText);
    }
  } else if (opt & kKeepTemp) {
    made.keep = true;
  }
  if (opt & kOpen) {
    HWND owner = s->hwndOwner ? s->hwndOwner : GetForegroundWindow();
    auto started = static_cast<uintptr_t>(
        ShellExecuteA(owner, "open", destination.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (started == SE_ERR_NOASSOC) {
      // The path goes to the open-with choice as one argument: no command line is built from it.
      std::u16string wide = plat::AnsiToUtf16(destination);
      OPENASINFO as{reinterpret_cast<LPCWSTR>(wide.c_str()), nullptr,
                    static_cast<OPEN_AS_INFO_FLAGS>(OAIF_ALLOW_REGISTRATION | OAIF_EXEC)};
      HRESULT hr = SHOpenWithDialog(owner, &as);
      if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_CANCELLED)) return -4;
    }
    made.keep = true;
  }
  PutText(output, kOpenOutSize, (opt & kKeepTemp) ? destination : std::string("OK"));
  return 0;
}

int DeEnvelopData(FileSessionInfo* s, const char* hex, void** data, int* length, int* errCode, char* errText) {
  if (data) *data = nullptr;
  if (length) *length = 0;
  if (!s || !hex || !*hex || !data || !length) return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
  tarvok::OwnedBin blob;
  {
    unsigned char* bytes = nullptr;
    int n = 0;
    strl2bin(hex, static_cast<int>(strlen(hex)), &bytes, &n);
    if (!bytes) return FailCode(ZRQV_ERR_NO_MEMORY, nullptr, errCode, errText);
    blob.Set({bytes, static_cast<size_t>(n)});
    KTO_MemFree(bytes);
  }
  Enveloped env;
  if (int rc = KTO_CMS_DecodeEnveloped(&env.ed, &env.mode, blob.get())) return FailReason(rc, errCode, errText);
  Opener opener;
  if (int rc = ChooseOpener(s, env, s->envOption & kMatch3, opener, errCode, errText)) return rc;
  PromptNotice prompt;
  KTO_CMS_CTX ctx{};
  SetKeyContext(ctx, s);
  KTO_CMS_DATA input{}, out{};
  input.kind = KTO_CMS_KIND_MEMORY;
  input.data = *blob.get();
  out.kind = KTO_CMS_KIND_MEMORY;
  int a = 0, b = 0, c = 0;
  int rc = KTO_DeEnvelopeData(&out, &ctx, opener.password ? nullptr : opener.cert.get(),
                              opener.password ? nullptr : opener.key.get(),
                              opener.password ? opener.passwordHash.get() : nullptr, &a, &b, &c, 0, &input, 0);
  struct OutGuard {
    KTO_BIN* b;
    ~OutGuard() { KTO_BIN_Reset(b); }
  } outGuard{&out.data};
  if (rc != 0) return FailReason(rc, errCode, errText);
  auto* copy = static_cast<unsigned char*>(KTO_calloc(out.data.length + 1, 1));
  if (!copy) return FailCode(ZRQV_ERR_NO_MEMORY, nullptr, errCode, errText);
  if (out.data.length) std::memcpy(copy, out.data.data, out.data.length);
  *data = copy;
  *length = static_cast<int>(out.data.length);
  return 0;
}

}  // namespace

int _do_key_decrypt(KTO_CMS_CTX* ctx, KTO_BIN* contentKey, KTO_BIN* encryptedKey, KTO_BIN*, int, void*) {
  if (!ctx || !contentKey || !encryptedKey || !encryptedKey->data || !encryptedKey->length) return -1;
  unsigned char* plain = nullptr;
  int plainLen = 0;
  struct Wiped {
    unsigned char** p;
    int* n;
    ~Wiped() {
      if (*p) {
        plat::Wipe(*p, static_cast<size_t>(*n > 0 ? *n : 0));
        KTO_MemFree(*p);
      }
    }
  } wiped{&plain, &plainLen};
  if (ctx->keyKind == KTO_CMS_KEY_PKCS11) {
    auto* p11 = static_cast<KTO_PKCS11_CTX*>(ctx->keyContext);
    if (!p11 || KTO_PKCS11_DecryptWithPrivateKey(p11, p11->hPrivKey, nullptr, 0, 0, encryptedKey->data,
                                                 static_cast<int>(encryptedKey->length), &plain, &plainLen) != 0)
      return -1;
  } else if (ctx->keyKind == KTO_CMS_KEY_CSP) {
    // The CSP takes the encrypted key in little-endian order.
    unsigned char* reversed = nullptr;
    int reversedLen = 0;
    if (CSP_InvertSignature(encryptedKey->data, static_cast<int>(encryptedKey->length), &reversed, &reversedLen) != 0 ||
        !reversed)
      return -1;
    HCRYPTKEY key = static_cast<HCRYPTKEY>(reinterpret_cast<uintptr_t>(ctx->keyContext));
    BOOL ok = CSP_CryptDecrypt(key, 0, TRUE, 0, reversed, reversedLen, &plain, &plainLen);
    // The CSP decrypts in place: the buffer now holds the content key too.
    plat::Wipe(reversed, static_cast<size_t>(reversedLen));
    KTO_MemFree(reversed);
    if (!ok) return -1;
  } else {
    return -1;
  }
  if (!plain || plainLen <= 0) return -1;
  return KTO_BIN_Set(contentKey, plain, static_cast<uint32_t>(plainLen)) == 0 ? 0 : -1;
}

}  // namespace util

UTIL_API int IsCourtCert(const char* issuerDN, int* kind) {
  return plat::Guarded(0, [&] { return util::CourtKind(issuerDN, kind); });
}

UTIL_API int Do_FileDeEnvelop(FileSessionInfo* session, const char* envelopePath, char* output, int* errCode,
                              char* errText) {
  return plat::Guarded(-1, [&] { return util::FileDeEnvelop(session, envelopePath, output, errCode, errText); });
}

UTIL_API int Do_DeEnvelopData(FileSessionInfo* session, const char* hex, int, void** data, int* length, int* errCode,
                              char* errText) {
  return plat::Guarded(-1, [&] { return util::DeEnvelopData(session, hex, data, length, errCode, errText); });
}
