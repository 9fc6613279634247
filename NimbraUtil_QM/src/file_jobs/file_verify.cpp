// File verifying: a signed file (or a detached signature over one) checked
// with every signer's path, then its content extracted or shown in the
// signed-file information dialog, from which the user co-signs or saves;
// and the list of files that the sign-and-verify dialog shows.
#include "file_verify.h"

#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/filedlg.h>
#include <oskel/pvd.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/shell.h>
#include <plat/text.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/base64.h>
#include <tarvok/bin.h>
#include <tarvok/mem.h>
#include <tarvok/pkcs7.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ca_tables.h"
#include "dialogs.h"
#include "file_jobs.h"
#include "file_ops.h"

namespace util {
using trust::ReadCert;

namespace {

// Bits of verifyOption. The code below also tests bare bits of the same word: 0x1, 0x2 and 0x4 for
// the path check, 0x10 and 0x20 for the dialog's mode. A new flag has to keep clear of all of
// them.
constexpr int kExtractTemp = 0x40, kExtractTo = 0x800, kDetachedText = 0x1000, kDetachedNoZ = 0x4000, kNoInfo = 0x10000;
constexpr int kSameFile = 20357;
// 66,559 is 256 times 260 less one: room for 256 paths of 259 characters with a bar between each
// two.
constexpr size_t kMaxListText = 66559, kMaxEntryPath = 259;

// Owns what a verify job decodes and releases it on every way out. Copying is deleted because two
// copies would free the same buffers. Code that takes the signer chain over must blank the signers
// field afterwards, as _do_verify_file_list does.
struct Signed {
  KTO_CMS_SIGNED_DATA sd{};
  KTO_CMS_SIGNER_INFO signers{};
  Signed() = default;
  Signed(const Signed&) = delete;
  Signed& operator=(const Signed&) = delete;
  ~Signed() {
    KTO_CMS_SignedData_Reset(&sd);
    KTO_CMS_SignerInfo_Free(&signers);
  }
};

// Steps 2 to 4: the verify job over a container or a detached signature,
// then every signer's path. 0, -2 cancelled, -1 with the error set.
int VerifySteps(FileSessionInfo* s, HWND owner, const char* path, const KTO_BIN* signature, Signed& out,
                int* errCode, char* errText) {
  // The caller's option word decides three things here: whether a progress window runs the job,
  // how a detached signature is read, and, through _do_cert_verify, how strictly the paths are
  // checked.
  int opt = s->verifyOption;
  KTO_CMS_CTX ctx{};
  ctx.digestId = 3;
  ctx.userData = reinterpret_cast<void*>(static_cast<uintptr_t>(owner));
  if (!(opt & kNoDialog)) ctx.progress = cb_file_cms_progress;
  KTO_CMS_DATA input{};
  input.contentType = 2;
  input.path = path;
  // With a detached signature the path names the content file and the signature travels in extra;
  // without one the path names the container that holds both. The struct is copied, not the bytes,
  // so the caller's signature must outlive the job.
  if (signature) {
    input.kind = (opt & kDetachedNoZ) ? KTO_CMS_KIND_FILE_NOZ : KTO_CMS_KIND_FILE_DETACHED;
    input.extra = *signature;
  } else {
    input.kind = KTO_CMS_KIND_CONTAINER;
  }
  tarvok::OwnedBin digest;
  // The job holds pointers to this function's locals and to the caller's Signed, so it must be
  // finished before the function returns, whichever way it is run.
  FileCmsJob job{};
  job.context = &ctx;
  job.input = &input;
  job.signedData = &out.sd;
  job.signers = &out.signers;
  job.digest = digest.get();
  job.verifyFlag = 1;
  // Without dialogs the job runs right here as a plain call; otherwise _do_progress runs the same
  // job function under the owner window. Both give one result code, where -2 is kept for a cancel
  // and leaves the error fields unwritten by this function.
  int rv = (opt & kNoDialog) ? static_cast<int>(_do_verify_job(&job)) : _do_progress(owner, &job, _do_verify_job);
  if (rv == -2) return -2;
  // The toolkit's signature check answers -3 for a signature value its
  // certificate's key does not verify: said as the signature that failed.
  if (rv == -3) rv = KTO_CMS_ERR_SIGNATURE;
  if (rv != 0) return JobError(rv, errCode, errText);
  // The paths come last because they are read from the signed data that the job has just filled.
  if (int rc = _do_cert_verify(opt, &out.sd)) return FailReason(rc, errCode, errText);
  return 0;
}

// Finds a certificate by its exact subject DN and skips entries that are empty or cannot be read.
// The result points into the set, so it must not be freed and lives no longer than the set.
const KTO_BIN* BinNamed(const KTO_BIN_LIST* set, std::string_view dn) {
  for (const KTO_BIN_LIST* n = set; n; n = n->next) {
    if (!n->bin || !n->bin->data) continue;
    auto c = ReadCert({n->bin->data, n->bin->length});
    if (c && plat::FieldText(c->info->subjectDN) == dn) return n->bin;
  }
  return nullptr;
}

// FILETIME counts 100-nanosecond steps from 1601, the result seconds from 1970. The constant is
// the distance between the two, so 116444736010000000 gives 1.
int64_t FromFileTime(const FILETIME& ft) {
  int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (t - 116444736000000000LL) / 10000000LL;
}

// Save dialog for the content: never the signed file itself.
int SaveContent(FileSessionInfo* s, const char* signedPath, const std::string& stored, int* errCode, char* errText) {
  if (CheckVista(1)) qvUACInitialize();  // stays open for the session, as the bridge's other users expect
  char chosen[KTO_FILEPATH_SIZE] = {0};
  // The name is put back before each showing because the dialog writes its choice into the same
  // buffer. Choosing the signed file brings a message and the dialog again, since the content
  // would otherwise be written over the file it is read from.
  for (;;) {
    PutText(chosen, sizeof chosen, stored);
    if (!KTO_GetFilePath(s->langID, s->hwndOwner, 3, 0, "", chosen)) {
      return FileDialogFailure(errCode, errText);
    }
    if (!SamePath(chosen, signedPath)) break;
    MessageBoxA(s->hwndOwner, nimbra::texts::Load(kSameFile).c_str(), nimbra::texts::Load(kCaption).c_str(),
                MB_ICONERROR | MB_SYSTEMMODAL);
  }
  KTO_CMS_CTX ctx{};
  ctx.userData = reinterpret_cast<void*>(static_cast<uintptr_t>(s->hwndOwner));
  if (!(s->verifyOption & kNoDialog)) ctx.progress = cb_file_cms_progress;
  // Local error fields, because a failed extraction is shown to the user here and the function
  // still returns 0. The caller's errCode and errText change only when no path was obtained from
  // the dialog.
  int code = 0;
  char text[1024] = {0};
  if (ExtractOrgFile(&ctx, signedPath, chosen, &code, text) != 0) {
    char line[1200];
    std::snprintf(line, sizeof line, "[Error Code] %d\r\n%s", code, text);
    MessageBoxA(s->hwndOwner, line, nimbra::texts::Load(kCaption).c_str(), MB_ICONERROR | MB_SYSTEMMODAL);
  }
  return 0;
}

// Adds a signer to the signed file. Error 403 from Do_FileSign shows its text and asks for another
// certificate; any other signing failure ends with -3. From the choice, -1 becomes -2, -8 stays
// and the rest become -1.
int CoSign(FileSessionInfo* s, const char* signedPath, char* output, int* errCode, char* errText) {
  for (;;) {
    // Declared inside the loop so that each try starts with empty bins and the refused certificate
    // and key are released.
    tarvok::OwnedBin cert, key;
    int rc = Do_FileCertSelect(cert.get(), key.get(), 0, s, errCode, errText);
    if (rc == -1) return -2;
    if (rc == -8) return -8;
    if (rc != 0) return -1;
    char signedOut[kSignOutSize] = {0};
    if (Do_FileSign(s, signedPath, signedOut, cert.get(), key.get(), errCode, errText) == 0) {
      if (!PutText(output, kFileOutSize, signedOut))
        return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
      return 0;
    }
    if (!errCode || *errCode != 403) return -3;
    MessageBoxA(s->hwndOwner, errText ? errText : "", nimbra::texts::Load(kCaption).c_str(), MB_ICONWARNING | MB_SYSTEMMODAL);
  }
}

// Checks the signature first and then takes one of three ways out: content extracted to a folder,
// a plain "OK", or the information dialog. Nothing is extracted or shown unless VerifySteps
// returned 0.
int FileVerify(FileSessionInfo* s, const char* signedPath, char* output, const char* detached, int* errCode,
               char* errText) {
  if (!s || !signedPath || !*signedPath || !output)
    return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
  // The output buffer is also an input, as it may name the target folder for kExtractTo. It has to
  // be copied before the next line empties it.
  std::string outDir(plat::FieldText(output, kFileOutSize));
  output[0] = 0;
  int opt = s->verifyOption;
  bool isDetached = opt & (kDetachedText | kDetachedNoZ);
  KTO_FILE_CONTENT_INFO info{};
  tarvok::OwnedBin signature;
  if (!isDetached) {
    tarvok::OwnedBin blob;
    if (KTO_CMS_GetCMSFromFile(blob.get(), &info, signedPath, -1) <= 0) return -1;
    // A trial decode that refuses a malformed container before any progress window opens. Its
    // result is thrown away and VerifySteps works from the file again; what stays is info, with
    // the stored name, length and time.
    KTO_CMS_SIGNED_DATA check{};
    int rc = KTO_CMS_DecodeSigned(&check, blob.get());
    KTO_CMS_SignedData_Reset(&check);
    if (rc != 0) return FailReason(rc, errCode, errText);
  } else {
    // The bit is set in the session itself, so it outlasts this call. The local copy is read again
    // because the dialog's mode is worked out from it further down.
    s->verifyOption |= 0x10;
    opt = s->verifyOption;
    DetachedSignature(detached ? std::string_view(detached) : std::string_view(), signature.get());
  }
  Signed v;
  int rc = VerifySteps(s, s->hwndOwner, signedPath, isDetached ? signature.get() : nullptr, v, errCode, errText);
  if (rc != 0) return rc;

  std::string folder;
  // The session's temp folder wins when both extract bits are set. With kExtractTo and an empty
  // output text, folder stays empty and the call goes on as if no extraction had been asked for.
  if (opt & kExtractTemp) {
    char temp[1024] = {0};
    if (MakeFileTempPath(temp, sizeof temp, s->xaddr) != 0)
      return FailCode(ZRQV_ERR_FOLDER_CREATE, temp, errCode, errText);
    folder = temp;
  } else if ((opt & kExtractTo) && !outDir.empty()) {
    folder = outDir;
  }
  // This way returns before the signing times are stored, so signTimes stays untouched when
  // content is extracted.
  if (!folder.empty()) {
    // The name comes from the received file: one plain name inside the folder, never a path.
    auto name = StoredFileName(std::string_view(info.name, sizeof info.name));
    if (!name) return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
    std::string target = folder + "\\" + *name;
    // Checked before extracting, so no file is written whose path could not be handed back whole
    // with its closing zero.
    if (target.size() >= kFileOutSize) return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
    KTO_CMS_CTX ctx{};
    ctx.userData = reinterpret_cast<void*>(static_cast<uintptr_t>(s->hwndOwner));
    if (!(opt & kNoDialog)) ctx.progress = cb_file_cms_progress;
    if (ExtractOrgFile(&ctx, signedPath, target.c_str(), errCode, errText) != 0) return -1;
    PutText(output, kFileOutSize, target);
    return 0;
  }

  // Both lists point into v, which must stay alive while the dialog uses them. The first signer
  // node is part of v itself and may be blank, which is why nodes without a certificate are left
  // out.
  std::vector<KTO_CMS_SIGNER_INFO*> nodes;
  std::vector<int64_t*> times;
  for (KTO_CMS_SIGNER_INFO* n = &v.signers; n; n = n->next)
    if (n->certificate.data && n->certificate.length) {
      nodes.push_back(n);
      times.push_back(&n->signingTime);
    }
  // Two words a signer, within the entries the caller declared.
  if (s->signTimes && s->outCapacity && nodes.size() > s->outCapacity)
    return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
  if (s->signTimes && s->outCapacity)
    for (size_t i = 0; i < nodes.size(); ++i) {
      // The low word goes first: a time of 0x100000002 is stored as 2, then 1. Signer i takes
      // slots 2i and 2i + 1, so the array needs twice outCapacity entries.
      uint64_t t = static_cast<uint64_t>(nodes[i]->signingTime);
      s->signTimes[2 * i] = static_cast<int32_t>(t & 0xFFFFFFFFu);
      s->signTimes[2 * i + 1] = static_cast<int32_t>(t >> 32);
    }
  // The signing times are already stored here, so a caller can have them without the dialog.
  if (opt & kNoInfo) {
    PutText(output, kFileOutSize, "OK");
    return 0;
  }
  std::string stored(plat::FieldText(info.name));
  uint64_t when = static_cast<uint64_t>(info.fileTime);
  // Bits 0x10 and 0x20 move down to 1 and 2, so 0x30 gives mode 3. A detached signature has at
  // least 1, because 0x10 was set for it above.
  int mode = ((opt & 0x10) ? 1 : 0) | ((opt & 0x20) ? 2 : 0);
  int result = 0;
  // Saving returns to the dialog, so the user can save again or co-sign afterwards. Co-signing
  // ends the call with its own result; any other answer ends it with "OK" and the result of the
  // last save, so a good save replaces an earlier failed one.
  for (;;) {
    int answer = qvUtil_FileSign_Info(ZRQV_GetLanguage(), s->hwndOwner, stored.c_str(),
                                      static_cast<DWORD>(info.contentLength), static_cast<DWORD>(when & 0xFFFFFFFFu),
                                      static_cast<DWORD>(when >> 32), s->userMessage, static_cast<int>(nodes.size()),
                                      nodes.data(), times.data(), (opt & 0x4) ? 1 : 0, 0, mode);
    if (answer == 1) return CoSign(s, signedPath, output, errCode, errText);
    if (answer == 2) {
      result = SaveContent(s, signedPath, stored, errCode, errText);
      continue;
    }
    PutText(output, kFileOutSize, "OK");
    return result;
  }
}

}  // namespace

// The first character tells the encoding. A DER sequence starts with byte 0x30: in hex that is the
// text "30", and in Base64 its top six bits, 001100 or 12, are the letter M. Empty text or another
// first character leaves out empty and gives false.
bool DetachedSignature(std::string_view text, KTO_BIN* out) {
  KTO_BIN_Reset(out);
  if (text.empty()) return false;
  if (text[0] == '3') {
    unsigned char* bytes = nullptr;
    int len = 0;
    strl2bin(text.data(), static_cast<int>(text.size()), &bytes, &len);
    bool ok = bytes && KTO_BIN_Set(out, bytes, static_cast<uint32_t>(len)) == 0;
    KTO_MemFree(bytes);
    return ok;
  }
  if (text[0] == 'M') return KTO_Base64ToBin(out, text.data(), static_cast<int>(text.size())) == 0;
  return false;
}

int _do_cert_verify(int opt, KTO_CMS_SIGNED_DATA* sd) {
  // The highest of the three bits decides, so 0x5 gives flags 0x8, the same as 0x4 alone. With
  // none of them set no path is checked and the answer is 0.
  int flags = (opt & 0x4) ? 0x8 : (opt & 0x2) ? 0xC : (opt & 0x1) ? 0x1C : 0;
  if (!flags) return 0;
  if (!sd) return -1;
  // Only 0x4 and 0x2 let the message's own issuer certificate help; under 0x1 alone the path is
  // built without it.
  bool hints = opt & 0x6;
  for (const KTO_BIN_LIST* si = sd->signerInfos; si; si = si->next) {
    tarvok::OwnedBin der;
    // Each signer info is matched to its certificate in the message, and the first signer that
    // fails ends the check with its code.
    if (int rc = KTO_PKCS7_Certs_GetCert(der.get(), sd->certificates, si->bin)) return rc;
    auto cert = ReadCert(der.view());
    if (!cert) return -1;
    std::string issuer(plat::FieldText(cert->info->issuerDN));
    if (issuer.empty()) return -1;
    // The parent from the message helps build the path; a root carried in
    // the message is never made a trust anchor. Every revocation list the
    // message carries is weighed: one of them naming the signer or a CA of
    // its path revokes it, whichever comes first.
    KTO_VERIFY_OBJECTS objects{};
    // The object is borrowed from the signed data and must not be freed here. It is null when the
    // message lacks the issuer.
    if (hints) objects.object = const_cast<KTO_BIN*>(BinNamed(sd->certificates, issuer));
    int type = ZRQV_GetIssuerCAType(issuer.c_str(), der.view().data(), static_cast<int>(der.view().size()), 0);
    if (type == 0)
      flags |= 0x8020;
    else if (type == 6 || type == 7)
      flags |= 0x10C;
    else if (!ZRQV_IsRFC3280Available(der.get(), nullptr, 1))
      flags |= 0x800C;
    char* storage = ZRQV_Get_CertStorage_Root();
    char* npki = ZRQV_Get_NPKI_Root();
    int rc = KTO_VerifyCertPathWithLists(cert->pdu.get(), "any-policy", storage, npki, oskel::ValidatorFlags(flags),
                                         hints ? &objects : nullptr, sd->crls, nullptr);
    // Both folder texts are freed before rc is looked at, so the early return does not leak them.
    ZRQV_Free(storage);
    ZRQV_Free(npki);
    if (rc != 0) return rc;
  }
  return 0;
}

// Releases what each counted entry owns, then the array, which must come from KTO_calloc. The
// first signer node lies inside its entry, so the chains have to go before the array. A null array
// is accepted.
void _free_file_list(SignedFileEntry* entries, int count) {
  if (!entries) return;
  for (int i = 0; i < count; ++i) {
    KTO_BIN_Reset(&entries[i].cms);
    KTO_CMS_SignerInfo_Free(&entries[i].signers);
  }
  KTO_free(entries);
}

// Lists signed and plain files alike and verifies the signed ones. A file that fails its check
// stays in the list with its own code and text, and the call still returns 0. On 0 the caller owns
// the array and frees it with _free_file_list.
int _do_verify_file_list(int opt, const char* fileList, SignedFileEntry** entriesOut, int* countOut, int* errCode,
                         char* errText) {
  if (entriesOut) *entriesOut = nullptr;
  if (countOut) *countOut = 0;
  if (!fileList || !*fileList || !entriesOut || !countOut)
    return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
  // Reading stops at the limit, even when no closing zero has come by then.
  std::string_view list(fileList, strnlen(fileList, kMaxListText));
  std::vector<std::string> paths;
  for (size_t at = 0; at <= list.size();) {
    size_t bar = list.find('|', at);
    if (bar == std::string_view::npos) bar = list.size();
    std::string_view one = list.substr(at, bar - at);
    if (one.size() > kMaxEntryPath) return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
    if (!one.empty()) paths.emplace_back(one);
    at = bar + 1;
  }
  if (paths.empty()) return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
  // Zeroed memory matters: signerCount is counted up from 0, and plain files keep an empty cms and
  // signers that can be freed like the others.
  auto* entries = static_cast<SignedFileEntry*>(KTO_calloc(paths.size(), sizeof(SignedFileEntry)));
  if (!entries) return FailCode(ZRQV_ERR_NO_MEMORY, nullptr, errCode, errText);
  int filled = 0;
  FileSessionInfo session{};
  session.verifyOption = opt;
  for (const std::string& p : paths) {
    SignedFileEntry& e = entries[filled];
    plat::FillField(e.path, p);
    KTO_FILE_CONTENT_INFO info{};
    tarvok::OwnedBin blob;
    bool isSigned = false;
    if (KTO_CMS_GetCMSFromFile(blob.get(), &info, p.c_str(), -1) > 0) {
      KTO_CMS_SIGNED_DATA check{};
      isSigned = KTO_CMS_DecodeSigned(&check, blob.get()) == 0;
      KTO_CMS_SignedData_Reset(&check);
    }
    if (isSigned) {
      plat::FillField(e.displayName, plat::FieldText(info.name));
      e.size = static_cast<int32_t>(info.contentLength);
      e.time = info.fileTime;
      // The entry takes the container's bytes over from blob, and _free_file_list releases them.
      blob.Release(&e.cms);
    } else {
      WIN32_FIND_DATAA found{};
      HANDLE h = FindFirstFileA(p.c_str(), &found);
      if (h == INVALID_HANDLE_VALUE) {
        // The files before it stay listed.
        ZRQV_SetErrCodeMsg(ZRQV_ERR_FILE_OPEN, p.c_str(), errCode, errText);
        break;
      }
      FindClose(h);
      plat::FillField(e.displayName, FileNameOf(p));
      e.size = static_cast<int32_t>(found.nFileSizeLow);
      e.time = FromFileTime(found.ftLastWriteTime);
    }
    // Counted before the verify, so that a cancel also frees the container this entry already
    // holds.
    ++filled;
    if (!isSigned) continue;
    Signed v;
    int code = 0;
    char text[1024] = {0};
    int rc = VerifySteps(&session, GetForegroundWindow(), p.c_str(), nullptr, v, &code, text);
    // A cancel drops the whole list, including files already checked. The outputs still hold the
    // null and 0 set at the start, so the caller has nothing to free.
    if (rc == -2) {
      _free_file_list(entries, filled);
      return FailCode(ZRQV_ERR_VERIFY_CANCELLED, nullptr, errCode, errText);
    }
    e.verified = rc == 0 ? 1 : 0;
    e.errCode = rc == 0 ? 0 : code;
    plat::FillField(e.errText, plat::FieldText(text));
    // The entry takes the signer chain over.
    e.signers = v.signers;
    // Blanked so that v's destructor does not free the chain the entry now owns.
    v.signers = KTO_CMS_SIGNER_INFO{};
    for (KTO_CMS_SIGNER_INFO* n = &e.signers; n; n = n->next)
      if (n->certificate.data && n->certificate.length) ++e.signerCount;
  }
  *entriesOut = entries;
  *countOut = filled;
  return 0;
}

namespace {

// Verifies the list, lets the dialog work on the entries and then gathers the output paths that
// are set. The result is the dialog's own, whatever was gathered.
int SignAndVerifyFile(FileSessionInfo* s, const char* fileList, int* errCode, char* errText, char* outputList) {
  if (!s) return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText);
  SignedFileEntry* entries = nullptr;
  int count = 0;
  int rc = _do_verify_file_list(s->verifyOption, fileList, &entries, &count, errCode, errText);
  if (rc < 0) return rc;
  // Frees the entries on return, after their output paths have been copied into joined.
  struct Free {
    SignedFileEntry* e;
    int n;
    ~Free() { _free_file_list(e, n); }
  } free_{entries, count};
  int result = qvUtil_FileSignVerify(s, entries, count, 0, errCode, errText);
  if (outputList) {
    std::string joined;
    for (int i = 0; i < count; ++i)
      if (entries[i].outputPath[0]) {
        joined += plat::FieldText(entries[i].outputPath);
        joined += '|';
      }
    // With no output path set, outputList keeps what it held, so the caller should empty it
    // beforehand.
    if (!joined.empty()) PutText(outputList, kOutputListSize, joined);
  }
  return result;
}

}  // namespace
}  // namespace util

// On entry output must hold a terminated text, empty or a folder, and have room for kFileOutSize
// characters. On success it holds "OK", the extracted file's path or the co-signed file's path.
UTIL_API int Do_FileVerify(FileSessionInfo* session, const char* signedPath, char* output, const char* detached,
                           int* errCode, char* errText) {
  return plat::Guarded(-1, [&] { return util::FileVerify(session, signedPath, output, detached, errCode, errText); });
}

UTIL_API int Do_SignAndVerifyFile(FileSessionInfo* session, const char* fileList, int* errCode, char* errText,
                                  char* outputList) {
  return plat::Guarded(
      -1, [&] { return util::SignAndVerifyFile(session, fileList, errCode, errText, outputList); });
}
