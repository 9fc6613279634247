// File enveloping: a file or data in memory encrypted for recipients'
// certificates (the caller's list, a certificate file, or the certificate
// dialog one after another) or under a password.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/crypto.h>
#include <oskel/envelope.h>
#include <oskel/filedlg.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/shell.h>
#include <plat/sync.h>
#include <plat/text.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>
#include <tarvok/io.h>
#include <tarvok/mem.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dialogs.h"
#include "file_jobs.h"
#include "file_ops.h"

namespace util {
namespace {

// FileEnvelop and EnvelopData both test the certificate-file bits before kChoose, so a certificate
// file wins when both are set. With none of the certificate bits set, the envelope is made under a
// password. kCertFileMemory and kFixedIv are read by EnvelopData alone.
constexpr int kChoose = 0x1, kAskMore = 0x4, kCertFile = 0x40, kCertFileMemory = 0x100, kFixedIv = 0x2000;
constexpr int kMaxRecipients = 256;
constexpr int kTypeCertificates = 257, kTypePassword = 260;

// What an envelope is made for: recipient certificates, or a password's digest.
struct Keys {
  // Each certificate sits behind its own pointer, so the addresses Array hands out do not depend
  // on where the vector keeps its elements.
  std::vector<std::unique_ptr<tarvok::OwnedBin>> certs;
  tarvok::OwnedBin passwordHash;
  bool password = false;
  // The pointers are borrowed: the Keys object must outlive the job that reads them, and no
  // certificate may be removed meanwhile.
  std::vector<KTO_BIN*> Array() {
    std::vector<KTO_BIN*> out;
    for (auto& c : certs) out.push_back(c->get());
    return out;
  }
  // Takes a copy because callers pass short-lived buffers, such as FromDialog's cert, which goes
  // at the end of each round. The entry is appended only after the copy succeeded, so the list
  // never holds a half-filled one.
  bool Add(const KTO_BIN* from) {
    auto b = std::make_unique<tarvok::OwnedBin>();
    if (KTO_BIN_Copy(b->get(), from) != 0) return false;
    certs.push_back(std::move(b));
    return true;
  }
};

// The caller's list: up to the first empty node, at most 256 certificates.
void FromList(const KTO_BIN_LIST* list, Keys& keys) {
  // An empty node ends the list rather than being skipped: A, B, empty, C gives A and B. A list
  // that starts with an empty node adds nothing, which the callers then refuse as an invalid
  // argument.
  for (const KTO_BIN_LIST* n = list; n && static_cast<int>(keys.certs.size()) < kMaxRecipients; n = n->next) {
    if (!n->bin || !n->bin->data || !n->bin->length) break;
    keys.Add(n->bin);
  }
}

// One certificate file (DER or PEM) chosen in an open dialog.
int FromFile(FileSessionInfo* s, bool exported, Keys& keys, int* errCode, char* errText) {
  // Do_GetFilePath treats this buffer as at least 1024 bytes long, so it must not be made smaller.
  // Flags of 0 mean a single selection, and saveDir serves here only as the folder the dialog
  // starts in.
  char path[KTO_FILEPATH_SIZE] = {0};
  BOOL ok = exported ? Do_GetFilePath(s->langID, s->hwndOwner, 7, 0, s->saveDir, path)
                     : KTO_GetFilePath(s->langID, s->hwndOwner, 7, 0, s->saveDir, path);
  if (!ok) {
    return FileDialogFailure(errCode, errText);
  }
  tarvok::OwnedBin bytes;
  if (KTO_File_ReadBin(bytes.get(), path) != 0) return FailCode(ZRQV_ERR_FILE_EMPTY, path, errCode, errText);
  // PEM text is decoded first so that keys holds binary certificates whichever form the file had;
  // other content is added as it was read.
  if (KTO_IsPemType(bytes.get()->data, static_cast<int>(bytes.get()->length)) == 1) {
    tarvok::OwnedBin der;
    if (int rc = KTO_PemToBin(bytes.get(), der.get())) return FailReason(rc, errCode, errText);
    keys.Add(der.get());
  } else {
    keys.Add(bytes.get());
  }
  return 0;
}

// The certificate dialog, one recipient after another.
int FromDialog(FileSessionInfo* s, bool exported, Keys& keys, int* errCode, char* errText) {
  for (;;) {
    tarvok::OwnedBin cert, key;
    int rc = Do_FileCertSelect(cert.get(), key.get(), 1, s, errCode, errText);
    // Any failure ends the whole job, even in a later round when earlier recipients are already in
    // keys. The dialog's -1 becomes -2, the code FromPassword also returns when its dialog gives
    // no password; -8 passes through only for the file job.
    if (rc != 0) {
      if (exported) return rc == -1 ? -2 : -1;
      return rc == -1 ? -2 : rc == -8 ? -8 : -1;
    }
    keys.Add(cert.get());
    // Without kAskMore one recipient is enough. With it, the question stops once 255 certificates
    // are held, one below the limit FromList uses.
    if (!(s->envOption & kAskMore) || static_cast<int>(keys.certs.size()) >= kMaxRecipients - 1) return 0;
    // An empty userMessage falls back to the loaded text for in-memory data, while the file job
    // shows whatever non-null message it was given.
    bool own = s->userMessage && (exported ? *s->userMessage != 0 : true);
    std::string question = own ? s->userMessage : nimbra::texts::Load(10170);
    if (MessageBoxA(exported ? s->hwndOwner : 0, question.c_str(), nimbra::texts::Load(1278).c_str(), MB_YESNO) != IDYES)
      return 0;
  }
}

// The password's digest: the argument's text, else the password dialog.
int FromPassword(FileSessionInfo* s, const KTO_BIN* given, Keys& keys, int* errCode, char* errText) {
  plat::SecureString password;
  if (given && given->data && given->length) {
    // The given bytes need not end in a NUL, so their length bounds the scan. The password stops
    // at the first NUL or at kMaxPassword: 10 bytes holding "abc", a NUL and more give the 3
    // characters "abc".
    size_t n = std::min<size_t>(given->length, kMaxPassword);
    password.assign(reinterpret_cast<const char*>(given->data), strnlen(reinterpret_cast<const char*>(given->data), n));
  } else {
    plat::SecureString buffer(256, '\0');
    if (qvUtil_Get_PWD_Single(static_cast<WORD>(s->langID), s->hwndOwner, 8, "", buffer.data(), 256) != 1) return -2;
    password.assign(buffer.c_str(), strnlen(buffer.c_str(), kMaxPassword));
  }
  KTO_BIN in{static_cast<uint32_t>(password.size()),
             reinterpret_cast<unsigned char*>(password.data())};
  // Kept as the envelopes are read elsewhere: the key is the password's MD5 digest.
  if (int rc = KTO_Hash(keys.passwordHash.get(), &in, 2)) return FailReason(rc, errCode, errText);
  // Set only once the digest exists, so callers may take password == true to mean that
  // passwordHash is filled.
  keys.password = true;
  return 0;
}

int FileEnvelop(FileSessionInfo* s, const char* filePath, char* output, KTO_BIN_LIST* list, KTO_BIN* password,
                int* errCode, char* errText) {
  if (!s || !filePath || !*filePath || !output) return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
  // Cleared before anything else can fail; the path is written only after Commit, so a failed job
  // leaves an empty string.
  output[0] = 0;
  int opt = s->envOption;
  // Declared before written and therefore destroyed after it, so the bridge session still exists
  // while the job's output is cleaned up.
  qvuac::BridgeSession broker;
  const bool bridged = CheckVista(1) != 0 && broker.Ensure();
  Keys keys;
  int rc = 0;
  if (opt & kCertFile) {
    if (list) FromList(list, keys);
    else rc = FromFile(s, false, keys, errCode, errText);
  } else if (opt & kChoose) {
    if (list) FromList(list, keys);
    else rc = FromDialog(s, false, keys, errCode, errText);
  } else {
    rc = FromPassword(s, password, keys, errCode, errText);
  }
  if (rc != 0) return rc;
  if (!keys.password && keys.certs.empty()) return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);

  std::string file = filePath, nameExt(FileNameOf(file)), path;
  // The temp folder goes before the dialog, and the dialog before saveDir. In the last case
  // C:\in\a.pdf becomes D:\out\a.pdf.env with a saveDir of D:\out, and C:\in\a.pdf.env without
  // one.
  if (opt & kSaveTemp) {
    char temp[1024] = {0};
    if (MakeFileTempPath(temp, sizeof temp, s->xaddr) != 0)
      return FailCode(ZRQV_ERR_FOLDER_CREATE, temp, errCode, errText);
    path = std::string(temp) + "\\" + nameExt + ".env";
  } else if (opt & kAskPath) {
    char chosen[KTO_FILEPATH_SIZE] = {0};
    if (!PutText(chosen, sizeof chosen, file + ".env"))
      return FailCode(ZRQV_ERR_FILE_DIALOG_FAILED, nullptr, errCode, errText);
    if (!KTO_GetFilePath(s->langID, s->hwndOwner, 4, 0, s->saveDir, chosen)) {
      return FileDialogFailure(errCode, errText);
    }
    path = chosen;
    if (!HasExtension(path, "env")) path += ".env";
  } else {
    path = (s->saveDir && *s->saveDir) ? std::string(s->saveDir) + "\\" + nameExt + ".env" : file + ".env";
  }
  // Checked before the work starts, so the final PutText has room for the whole path and its
  // closing NUL.
  if (path.size() >= kFileOutSize) return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
  // The envelope never replaces what it encloses, however the path is spelt.
  if (SamePath(path, file)) return FailCode(ZRQV_ERR_TARGET_IS_SOURCE, filePath, errCode, errText);
  JobOutput written(path, bridged);
  if (written.path().empty()) return FailCode(ZRQV_ERR_FOLDER_CREATE, path.c_str(), errCode, errText);

  PromptNotice prompt;
  KTO_CMS_CTX ctx{};
  ctx.userData = reinterpret_cast<void*>(static_cast<uintptr_t>(s->hwndOwner));
  // A direct job runs within this call and gets no progress callback; otherwise _do_progress runs
  // it with one.
  bool direct = bridged || (opt & kNoDialog);
  if (!direct) ctx.progress = cb_file_cms_progress;
  KTO_CMS_DATA input{}, out{};
  input.kind = KTO_CMS_KIND_FILE;
  input.contentType = 1;
  input.path = filePath;
  out.kind = KTO_CMS_KIND_FILE;
  out.path = written.path().c_str();
  // job.recipients points into this vector, whose entries point into keys, so both must stay alive
  // and unchanged until the job returns.
  auto recipients = keys.Array();
  FileCmsJob job{};
  job.context = &ctx;
  job.input = &input;
  job.output = &out;
  // Type, digest and recipients must agree: a password job has a digest, a count of 0 and a null
  // array, a certificate job the reverse.
  job.contentType = keys.password ? kTypePassword : kTypeCertificates;
  job.passwordHash = keys.password ? keys.passwordHash.get() : nullptr;
  job.recipientCount = static_cast<int>(recipients.size());
  job.recipients = recipients.empty() ? nullptr : recipients.data();
  int rv = direct ? static_cast<int>(_do_envelop_job(&job)) : _do_progress(s->hwndOwner, &job, _do_envelop_job);
  if (rv != 0) {
    Sleep(300);  // the job's own file goes with written
    if (rv == -2) return -2;
    return JobError(rv, errCode, errText);
  }
  if (!written.Commit()) return FailCode(ZRQV_ERR_FILE_WRITE, path.c_str(), errCode, errText);
  PutText(output, kFileOutSize, path);
  return 0;
}

int EnvelopData(FileSessionInfo* s, const void* data, int length, KTO_BIN_LIST* list, KTO_BIN* password,
                void** envelope, int* envelopeLength, int* errCode, char* errText) {
  // The outputs are cleared only after this check, so an invalid-argument return leaves them
  // untouched.
  if (!s || !data || length <= 0 || !envelope || !envelopeLength)
    return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
  *envelope = nullptr;
  *envelopeLength = 0;
  int opt = s->envOption;
  Keys keys;
  int rc = 0;
  bool certificates = opt & (kChoose | kCertFile | kCertFileMemory);
  if (opt & (kCertFile | kCertFileMemory)) {
    if (list) FromList(list, keys);
    else rc = FromFile(s, true, keys, errCode, errText);
  } else if (opt & kChoose) {
    if (list) FromList(list, keys);
    else rc = FromDialog(s, true, keys, errCode, errText);
  } else {
    rc = FromPassword(s, password, keys, errCode, errText);
  }
  if (rc != 0) return rc;
  if (certificates && keys.certs.empty()) return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);

  PromptNotice prompt;
  KTO_CMS_CTX ctx{};
  ctx.keyKind = s->certLocation == 8 ? KTO_CMS_KEY_PKCS11 : 0;
  KTO_CMS_DATA input{}, out{};
  input.kind = KTO_CMS_KIND_MEMORY | ((opt & kFixedIv) ? KTO_ENV_FIXED_IV : 0);
  input.contentType = 1;
  // The input borrows the caller's bytes without copying them. The length was checked to be
  // positive, so the unsigned cast keeps its value.
  input.data = KTO_BIN{static_cast<uint32_t>(length), static_cast<unsigned char*>(const_cast<void*>(data))};
  out.kind = KTO_CMS_KIND_MEMORY;
  auto recipients = keys.Array();
  rc = KTO_EnvelopeData(&out, &ctx, certificates ? kTypeCertificates : kTypePassword, 0, 0,
                        keys.password ? keys.passwordHash.get() : nullptr, 8, static_cast<int>(recipients.size()),
                        recipients.empty() ? nullptr : recipients.data(), 8, &input);
  // Set up before rc is looked at, so the library's buffer is released on failure as well as after
  // the copy.
  struct OutGuard {
    KTO_BIN* b;
    ~OutGuard() { KTO_BIN_Reset(b); }
  } outGuard{&out.data};
  if (rc != 0) return FailReason(rc, errCode, errText);
  // At least one byte is requested, so an empty result is not mistaken for a failed allocation.
  auto* copy = static_cast<unsigned char*>(KTO_calloc(out.data.length ? out.data.length : 1, 1));
  if (!copy) return FailCode(ZRQV_ERR_NO_MEMORY, nullptr, errCode, errText);
  if (out.data.length) std::memcpy(copy, out.data.data, out.data.length);
  *envelope = copy;
  *envelopeLength = static_cast<int>(out.data.length);
  return 0;
}

}  // namespace
}  // namespace util

// The output buffer must hold kFileOutSize bytes, the size FileEnvelop assumes when it writes the
// path.
UTIL_API int Do_FileEnvelop(FileSessionInfo* session, const char* filePath, char* output, KTO_BIN_LIST* recipients,
                            KTO_BIN* password, int* errCode, char* errText) {
  return plat::Guarded(
      -1, [&] { return util::FileEnvelop(session, filePath, output, recipients, password, errCode, errText); });
}

// On success the envelope is a KTO_calloc block that now belongs to the caller.
UTIL_API int Do_EnvelopData(FileSessionInfo* session, const void* data, int length, KTO_BIN_LIST* recipients,
                            KTO_BIN* password, void** envelope, int* envelopeLength, int* errCode, char* errText) {
  return plat::Guarded(-1, [&] {
    return util::EnvelopData(session, data, length, recipients, password, envelope, envelopeLength, errCode, errText);
  });
}
