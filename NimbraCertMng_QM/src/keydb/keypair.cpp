// Key-pair files on removable drives: listings (all, or by acceptable CA),
// the two writers and the wiping delete.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>

#include <cstring>
#include <memory>

#include "binding/binding.h"
#include "helpers/folder_name.h"
#include "helpers/helpers.h"
#include "keydb/db.h"
#include "keydb/keypair_file.h"
#include "keydb/protect.h"
#include "keydb/records.h"
#include "npki/core.h"

namespace certmng::keydb {

namespace {

constexpr int kListDrives = 2, kAnyDrive = 1;

// The caller's drive root, or the one the user picks; none when neither gives one.
std::optional<std::string> Drive(const char* given, int kind) {
  // One character more than the limit is kept on purpose: an overlong root then still fails the
  // size checks of the callers, where a cut to exactly kDriveRootMax would pass as a different
  // path.
  if (given && *given) return std::string(given, strnlen(given, kDriveRootMax + 1));
  char drive[256] = "";
  if (qvCertMng_Get_RemovableDrive_PRI(kind, drive) == 0 || !*drive) return std::nullopt;
  return std::string(drive, strnlen(drive, sizeof drive));
}

// Appends one entry at nCount and raises the count last. The caller must have checked that nCount
// is below nMaxCount, as List does. The issuer length needs no check here because ParsePair has
// already refused one above kIssuerField.
void Fill(FileCertPEMList* list, const PairFields& p, const std::string& label) {
  int i = list->nCount;
  plat::FillField({list->ppNameArr[i], kNarrow}, NickPart(0, p.nick));
  plat::FillField({list->ppIssuerNameArr[i], kNarrow}, NickPart(1, p.nick));
  plat::FillField({list->ppCertPEMArr[i], kCertPemField}, p.certPem);
  plat::FillField({list->ppKeyPEMArr[i], kKeyPemField}, p.keyPem);
  plat::FillField({list->ppLabelArr[i], kWide}, label);
  plat::FillField({list->ppNickNameArr[i], kNarrow}, p.nick);
  std::memcpy(list->ppIssuerDERArr[i], p.issuer.data(), p.issuer.size());
  list->pIssuerDERLen[i] = static_cast<int16_t>(p.issuer.size());
  // The list's id field is cleared over its full width first, so whatever lies beyond the
  // kKeyIdSize bytes copied next is zero.
  std::memset(list->ppKeyIdArr[i], 0, kKeyIdField);
  std::memcpy(list->ppKeyIdArr[i], p.keyId.data(), kKeyIdSize);
  // An encrypted certificate cannot be parsed without its password, so the expiry date becomes a
  // placeholder and the serial stays blank.
  if (p.certPem.starts_with(kEncryptedCertBegin)) {
    plat::FillField({list->ppExpireDateArr[i], kNarrow}, "****-**-**");
    plat::FillField({list->ppSerialArr[i], kNarrow}, "");
  } else {
    auto info = std::make_unique<KTO_CERT_INFO>();
    // certPem is a view into the file's bytes; the temporary string gives the parser a terminated
    // copy. If parsing fails, the entry is still counted, with date and serial left as the list's
    // allocation made them.
    if (qvCertMng_GetCertInfoFromPEM(std::string(p.certPem).c_str(), info.get()) == 0) {
      // Only the part before the first blank is kept: "2030-01-31 12:00:00" becomes "2030-01-31".
      // Without a blank, find gives npos and the whole text stays.
      std::string_view after(info->notAfter, strnlen(info->notAfter, sizeof info->notAfter));
      plat::FillField({list->ppExpireDateArr[i], kNarrow}, after.substr(0, after.find(' ')));
      plat::FillField({list->ppSerialArr[i], kNarrow}, plat::FieldText(info->serial));
    }
  }
  ++list->nCount;
}

// Both listings: count the files that pass, allocate for them, fill in order.
template <class Keep>
int List(const char* root, FileCertPEMList** out, int* code, char* text, Keep keep) {
  // Every failure returns before out is assigned, so the caller's pointer changes only on success.
  auto drive = Drive(root, kListDrives);
  if (!drive) return Fail(CERTMNG_ERR_NO_DRIVE, {}, code, text);
  if (drive->size() > kDriveRootMax) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
  std::vector<std::string> files;
  // The first pass keeps just the paths of matching files; their contents, private keys included,
  // are read again in the second pass instead of being held for all files at once.
  for (auto& f : FindPairs(*drive)) {
    auto p = ReadPair(f);
    if (p && keep(p->f)) files.push_back(std::move(f));
  }
  FileCertPEMList* list = nullptr;
  if (ZRQV_InitFileCertPEMList(static_cast<int>(files.size()), &list) != 0 || !list)
    return Fail(CERTMNG_ERR_NO_MEMORY, {}, code, text);
  std::string label = nimbra::texts::Load(kMediumLabel);
  // A file may change between the passes: the fill checks it again and never passes the capacity.
  for (const auto& f : files) {
    // Callers must go by nCount, not nMaxCount: if three files passed and one vanished before this
    // pass, the list has room for three and holds two.
    if (list->nCount >= list->nMaxCount) break;
    auto p = ReadPair(f);
    if (p && keep(p->f)) Fill(list, p->f, label);
  }
  *out = list;
  return 0;
}

// "<root>zrca\<folder>", checked: the root's width and the folder-name rule.
std::optional<std::string> PairFolder(const std::string& root, const char* folder) {
  // The root is joined without a separator, so it must end in one: "E:\" and "abc" give
  // "E:\zrca\abc". The name is checked before it becomes part of a path.
  if (root.size() > kDriveRootMax || !folder || !IsFolderName(folder)) return std::nullopt;
  return root + "zrca\\" + folder;
}

// An existing folder counts as success, while a plain file of that name is a failure.
// CreateDirectoryA makes only the last level, which is why PutFile creates zrca before the folder
// inside it.
bool MakeFolder(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) return a & FILE_ATTRIBUTE_DIRECTORY;
  return CreateDirectoryA(path.c_str(), nullptr);
}

// Arguments are checked before anything is created on the drive. The overwrite question comes
// after the folders are made, so a refusal can leave an empty folder chain only if no file was
// there to ask about.
int PutFile(const char* root, const char* folder, std::span<const uint8_t> cert, std::span<const uint8_t> key,
            int overwrite, int* code, char* text) {
  if (!root) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
  std::string r(root, strnlen(root, kDriveRootMax + 1));
  auto dir = PairFolder(r, folder);
  if (!dir) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, folder ? folder : "", code, text);
  if (!MakeFolder(r + "zrca")) return Fail(CERTMNG_ERR_FOLDER_CREATE, r + "zrca", code, text);
  if (!MakeFolder(*dir)) return Fail(CERTMNG_ERR_FOLDER_CREATE, *dir, code, text);
  std::string file = *dir + "\\" + kPairFileName;
  // The user is asked only when overwrite is zero and the file already exists.
  if (!overwrite && GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES &&
      !AskYesNo(nimbra::texts::Load(kQuestionText), kQuestionCaption))
    return Fail(CERTMNG_ERR_OVERWRITE_REFUSED, {}, code, text);
  switch (WritePairFile(*dir, cert, key)) {
    case WriteResult::Ok: return 0;
    case WriteResult::CreateFailed: return Fail(CERTMNG_ERR_FILE_OPEN, file, code, text);
    default: return Fail(CERTMNG_ERR_FILE_WRITE, file, code, text);
  }
}

// Builds both records from a DER certificate and a key, then hands them to PutFile. Where a step
// returns a bare -1, code and text stay as the caller set them.
int PutFile2(const char* root, const KTO_BIN* cert, const KTO_BIN* key, const char* password, int overwrite,
             int* code, char* text) {
  if (!cert || !cert->data || !key || !key->data) return -1;
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, cert->data, static_cast<int>(cert->length), 1, info.get()) != 0) return -1;
  // The nick name joins both common names, so "Unit A" issued by "Root CA" becomes "Unit A - Root
  // CA" before CutNick; Fill later takes the two parts out again with NickPart.
  std::string nick = CutNick(FirstCn(info->subjectDN) + " - " + FirstCn(info->issuerDN));
  std::string keyText = KeyText(*key, password);
  if (keyText.empty()) return -1;
  if (keyText.size() >= kKeyPemField) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
  tarvok::OwnedBin pem;
  if (KTO_BinToPem(cert, "CERTIFICATE", pem.get()) != 0 || pem.empty()) return -1;
  std::string certPem(reinterpret_cast<const char*>(pem.view().data()), pem.view().size());
  if (certPem.size() >= kCertPemField) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
  plat::SecureBytes issuer;
  if (!IssuerField(certPem, issuer)) return -1;
  // The key id is derived from the certificate, not from the key, and goes into the key record.
  auto id = KeyIdOf(certPem);
  if (!id) return -1;
  // The drive is settled last, so the user is not asked to pick one for input that cannot be
  // stored.
  auto drive = Drive(root, kAnyDrive);
  if (!drive) return -1;
  Record certRec = BuildCert(nick, issuer, certPem), keyRec = BuildKey(id->data(), nick, keyText);
  std::string subject(info->subjectDN, strnlen(info->subjectDN, sizeof info->subjectDN));
  // The subject DN serves as the folder name and must therefore pass the folder-name rule in
  // PairFolder.
  return PutFile(drive->c_str(), subject.c_str(), certRec, keyRec, overwrite, code, text);
}

int DeleteFolder(const char* root, const char* folder, int* code, char* text) {
  auto drive = Drive(root, kListDrives);
  if (!drive) return Fail(CERTMNG_ERR_NO_DRIVE, {}, code, text);
  if (drive->size() > kDriveRootMax) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
  auto dir = PairFolder(*drive, folder);
  if (!dir) return Fail(CERTMNG_ERR_DELETE_FAILED, folder ? folder : "", code, text);
  WIN32_FIND_DATAA d{};
  HANDLE h = FindFirstFileA((*dir + "\\*").c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return Fail(CERTMNG_ERR_DELETE_FAILED, folder, code, text);
  std::vector<std::string> files;
  do {
    // Names are collected first and the search handle is closed before deleting, since an open
    // search can keep the folder from being removed. The directory test also drops "." and "..".
    if (!(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) files.push_back(*dir + "\\" + d.cFileName);
  } while (FindNextFileA(h, &d));
  FindClose(h);
  for (const auto& f : files) {
    // The overwrite needs the file to exist still, so it comes before DeleteFileA. The first file
    // that cannot be deleted ends the loop and leaves the later ones in place.
    qvCertMng_Cert_FileWriteEx(f.c_str());
    if (!DeleteFileA(f.c_str())) return Fail(CERTMNG_ERR_FILE_DELETE, f, code, text);
  }
  // Windows removes only an empty folder, so one with subfolders stays; the result is not part of
  // the return value, and 0 means that the listed files were deleted.
  RemoveDirectoryA(dir->c_str());
  return 0;
}

}  // namespace

}  // namespace certmng::keydb

using namespace certmng::keydb;

CERTMNG_API int ZRQV30_GetCertKeyFromFile(const char* root, FileCertPEMList** out, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (!out) return -1;
    return List(root, out, code, text, [](const PairFields&) { return true; });
  });
}

// The filter sees only the issuer field and runs in both passes of List, so names and caText must
// stay unchanged during the call.
CERTMNG_API int ZRQV30_GetAcceptableCertKeyFromFile(int mode, CANameNode* names, const char* caText, const char* root,
                                                    FileCertPEMList** out, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (!out) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
    return List(root, out, code, text,
                [&](const PairFields& p) { return PassesCaFilter(mode, names, caText, p.issuer); });
  });
}

// The two structures are written as raw bytes, certificate first, the layout ParsePair expects. A
// null root is an error here, whereas ZRQV30_PutCertKeyToFile2 lets the user pick a drive.
CERTMNG_API int ZRQV30_PutCertKeyToFile(const char* root, const char* folder, const KeyDBCertRecord* cert,
                                        const KeyDBKeyRecord* key, int overwrite, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (!cert || !key) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
    return PutFile(root, folder, {reinterpret_cast<const uint8_t*>(cert), sizeof *cert},
                   {reinterpret_cast<const uint8_t*>(key), sizeof *key}, overwrite, code, text);
  });
}

CERTMNG_API int ZRQV30_PutCertKeyToFile2(const char* root, const KTO_BIN* cert, const KTO_BIN* key,
                                         const char* password, int overwrite, int* code, char* text) {
  return plat::Guarded(-1, [&] { return PutFile2(root, cert, key, password, overwrite, code, text); });
}

CERTMNG_API int ZRQV30_DeleteCertKeyFromFile(const char* root, const char* folder, int* code, char* text) {
  return plat::Guarded(-1, [&] { return DeleteFolder(root, folder, code, text); });
}
