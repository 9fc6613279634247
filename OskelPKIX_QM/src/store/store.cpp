// The certificate and CRL store: reads, writes and deletes of single objects.
#include <OskelPKIX_QM.h>
#include <plat/files_together.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <program_files.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/constants.h>
#include <tarvok/errors.h>
#include <tarvok/hex.h>
#include <tarvok/io.h>

#include <strings.h>

#include <cstdio>
#include <memory>
#include <string>

#include "frame/frame.h"
#include "store_layout.h"
#include "store/store_internal.h"
#include "store/walk.h"

namespace oskel::store {
using namespace tarvok::store;

bool IsDirectory(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set and would pass the directory test, so it is ruled
  // out first.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool EnsureDirectory(const std::string& path) {
  if (IsDirectory(path)) return true;
  // Creating fails when another process made the folder since the first test; the second look
  // counts that as success. Only the last level is created, so the parent must exist.
  return CreateDirectoryA(path.c_str(), nullptr) || IsDirectory(path);
}

// Deletes the files in dir and then dir itself. It is not recursive: a subfolder makes DeleteFileA
// fail, which ends the call with the files before it already gone. The inner block ends the walk
// before the folder is removed.
int DeleteDirectory(const std::string& dir) {
  {
    DirWalk walk(dir);
    while (auto name = walk.Next())
      if (!DeleteFileA((dir + "\\" + *name).c_str())) return KTO_STORE_ERR_DELETE;
  }
  return RemoveDirectoryA(dir.c_str()) ? 0 : KTO_STORE_ERR_DELETE_DIRECTORY;
}

namespace {

int Encode(KTO_BIN* out, const void* pdu, int type) { return KTO_ASN_EncodePDU(out, pdu, type); }

// <base>\<type folder>\<DN hash>, or a store code.
int DnFolder(const char* base, int type, const char* dn, std::string& out, size_t limit = SIZE_MAX) {
  // The checks run in a fixed order: arguments, type, hash, length. Reads and deletes leave the
  // limit at SIZE_MAX, while the functions that write pass kMaxPath.
  if (!base || !dn) return KTO_STORE_ERR_ARGUMENT;
  std::string_view typeDir = TypeDirectory(type);
  if (typeDir.empty()) return KTO_STORE_ERR_TYPE;
  auto hash = DnHash(dn);
  if (!hash) return KTO_STORE_ERR_HASH;
  auto path = Join({base, typeDir, *hash}, limit);
  if (!path) return KTO_STORE_ERR_MEMORY;
  out = *path;
  return 0;
}

// A store file whole. Certificate files are read no further than a
// certificate of the stores can be (an oversized one is not held and reads
// as too large); an empty one reads as empty, as it always has.
int ReadFile(const std::string& path, KTO_BIN* out, bool certificate = true) {
  // Keys and CRLs come this way and are read without the certificate size limit.
  if (!certificate) return KTO_File_ReadBin(out, path.c_str());
  const int rc = KTO_File_ReadBinAtMost(out, path.c_str(), zrqv::kCertFileMax);
  // The bounded read reports an empty file as end of file. It is turned into success here, so
  // callers that need content must test for empty bytes themselves.
  return rc == KTO_ERR_IO_EOF ? 0 : rc;
}

// A certificate and key whose writer was killed between the two, or whose
// second rename failed, are put back as they were before the folder is read or
// deleted from: never the new certificate beside the old key, and never a
// delete that the next settle would undo.
void Settle(const std::string& folder) { PlatSettleFilesA((folder + "\\cert.der").c_str()); }

// A serial "01AF" gives "cert_01AF.der". The text goes into the name as it is, so functions that
// take a serial from their caller run SafeName on it first.
std::string SerialFile(std::string_view serial) { return "cert_" + std::string(serial) + ".der"; }

// "<name>_<number>.der": the number is the caller's hex serial as a 32-bit int.
std::string RootCaFile(const char* name, const char* hexSerial) {
  // The longest number, "-2147483648", takes 11 characters and a closing zero, so 16 bytes are
  // enough.
  char number[16];
  // The name holds the signed decimal form: "1F" with the name "root" gives "root_31.der", and a
  // value of 0xFFFFFFFF prints as -1. Reading and deleting both build the name here, so they agree
  // on the file.
  std::snprintf(number, sizeof number, "%d", static_cast<int32_t>(KTO_HexToNum(hexSerial)));
  return std::string(name) + "_" + number + ".der";
}

// The first DER entry of dir whose key identifier (or subject DN) is want; null want takes the first.
int Search(const std::string& dir, const char* want, bool bySubject, KTO_BIN* out) {
  // Has to come before the walk, so that an interrupted certificate and key write is undone before
  // any file is looked at.
  Settle(dir);
  DirWalk walk(dir);
  while (auto name = walk.Next()) {
    tarvok::OwnedBin bytes;
    // 0x30 is the DER tag of a SEQUENCE, with which a certificate starts. The test for empty bytes
    // must stand before it, since it reads the first byte.
    if (ReadFile(dir + "\\" + *name, bytes.get()) != 0 || bytes.view().empty() || bytes.view()[0] != 0x30) continue;
    if (want) {
      auto info = std::make_unique<KTO_CERT_INFO>();
      if (KTO_ExtractCertInfo(0, nullptr, bytes.view().data(), int(bytes.view().size()), 1, info.get()) != 0)
        continue;
      // An exact comparison, so a difference in case or spacing is no match.
      if (std::string_view(bySubject ? info->subjectDN : info->subjectKeyId) != want) continue;
    }
    // Hands the bytes over to the caller; without this the OwnedBin would free them at the end of
    // the loop body.
    bytes.Release(out);
    return 0;
  }
  // Also the answer when entries exist but could not be read or parsed, as those are skipped
  // above.
  return KTO_STORE_ERR_NO_ENTRY;
}

// Has the broker write the certificate instead of this process. The result stays -1 when the
// broker session cannot be set up; otherwise it is the encoding's code, a missing serial's code,
// or the broker call's own result.
int Elevated(const char* base, const std::string& dn, int type, const KTO_Certificate* cert, bool ex) {
  int rc = -1;
  qvuac::BridgeSession broker;
  if (broker.Ensure()) {
    std::optional<std::string> serial;
    if (ex) serial = SerialText(*cert);
    tarvok::OwnedBin der;
    rc = Encode(der.get(), cert, KTO_PDU_CERTIFICATE);
    // An encoding error is reported ahead of a missing serial. The serial is dereferenced below
    // only while rc is 0, which this line makes certain.
    if (rc == 0 && ex && !serial) rc = KTO_STORE_ERR_ARGUMENT;
    if (rc == 0)
      rc = ex ? KTO_PutCertificateToStorageEx4Vista(base, dn.c_str(), type, serial->c_str(), der.get())
              : KTO_PutCertificateToStorage4Vista(base, dn.c_str(), type, der.get());
  }
  return rc;
}

// Creates base, base\type and base\type\hash where missing.
int MakeFolders(const char* base, int /*type*/, const std::string& dnFolder, bool checkLast) {
  // Cuts off the hash: "C:\store\type\hash" gives "C:\store\type". The folders are then made from
  // the top down, because each call creates a single level.
  std::string typeFolder = dnFolder.substr(0, dnFolder.rfind('\\'));
  if (!EnsureDirectory(*Join({base})) || !EnsureDirectory(typeFolder)) return KTO_STORE_ERR_DIRECTORY;
  // The last folder is attempted in either case; checkLast only decides whether a failure is
  // reported here or left for the file write to show.
  if (!EnsureDirectory(dnFolder) && checkLast) return KTO_STORE_ERR_DIRECTORY;
  return 0;
}

// Files the certificate under the hash of its own subject, either directly or through the broker
// when CheckVista(1) returns 1. With ex set, types 1 and 2 get one file per serial.
int PutCertificate(const char* base, int type, const KTO_Certificate* cert, bool ex) {
  if (!base || !cert) return KTO_STORE_ERR_ARGUMENT;
  auto dn = SubjectDn(*cert);
  if (!dn) return KTO_STORE_ERR_DN;
  // The ex form goes to the broker before the type and the path length are looked at. The plain
  // form below checks both first, so an unknown type fails there without starting a broker
  // session.
  if (ex && CheckVista(1) == 1) return Elevated(base, *dn, type, cert, true);
  std::string folder;
  if (int rc = DnFolder(base, type, dn->c_str(), folder, kMaxPath)) return rc;
  if (!ex && CheckVista(1) == 1) return Elevated(base, *dn, type, cert, false);
  std::string file(CertFileName(type));
  // Types 1 and 2 can hold several certificates with the same subject, so the serial goes into the
  // file name. Other types keep one fixed name per subject.
  if (ex && (type == 1 || type == 2)) {
    auto serial = SerialText(*cert);
    if (!serial) return KTO_STORE_ERR_ARGUMENT;
    file = SerialFile(*serial);
  }
  auto path = Join({folder, file});
  if (!path) return KTO_STORE_ERR_MEMORY;
  if (int rc = MakeFolders(base, type, folder, !ex)) return rc;
  tarvok::OwnedBin der;
  if (int rc = Encode(der.get(), cert, KTO_PDU_CERTIFICATE)) return rc;
  return KTO_File_WriteBin(path->c_str(), der.get());
}

int PutCertKey(const char* base, int type, const KTO_Certificate* cert, const KTO_BIN* key) {
  if (!base || !cert || !key) return KTO_STORE_ERR_ARGUMENT;
  auto dn = SubjectDn(*cert);
  if (!dn) return KTO_STORE_ERR_DN;
  std::string folder;
  if (int rc = DnFolder(base, type, dn->c_str(), folder, kMaxPath)) return rc;
  auto certPath = Join({folder, CertFileName(type)});
  auto keyPath = Join({folder, KeyFileName(type)});
  // Both paths are checked before a folder is made, so a path that is too long leaves nothing on
  // disk.
  if (!certPath || !keyPath) return KTO_STORE_ERR_MEMORY;
  if (int rc = MakeFolders(base, type, folder, true)) return rc;
  tarvok::OwnedBin der;
  if (int rc = Encode(der.get(), cert, KTO_PDU_CERTIFICATE)) return rc;
  // One entry: both files are written and flushed beside their targets before
  // either is swapped in, so a failure never leaves a new key beside an old
  // certificate, and a crash or a failing rename between the two is undone at
  // the next read (Settle); the key is the user's alone when it is made.
  const PLAT_WHOLE_FILE files[2] = {
      {certPath->c_str(), der.get()->data, der.get()->length, 0},
      {keyPath->c_str(), key->data, key->length, PLAT_WHOLE_FILE_SECRET},
  };
  if (PlatWriteFilesTogetherA(files, 2, nullptr)) return 0;
  // Read straight after the failure, before another system call can replace it.
  const DWORD error = GetLastError();
  // A full disk or a write fault is reported as a write error, and any other cause as an error on
  // opening.
  return error == ERROR_DISK_FULL || error == ERROR_WRITE_FAULT ? KTO_ERR_IO_WRITE : KTO_ERR_IO_OPEN;
}

// The common read for certificates, keys and CRLs. Settling comes before the read, so an
// interrupted pair is put back first and the certificate and key read here belong together.
int GetObject(const char* base, int type, const char* dn, std::string_view file, KTO_BIN* out,
              bool certificate = true) {
  if (!out) return KTO_STORE_ERR_ARGUMENT;
  std::string folder;
  if (int rc = DnFolder(base, type, dn, folder)) return rc;
  Settle(folder);
  return ReadFile(*Join({folder, file}, SIZE_MAX), out, certificate);
}

int GetEx(const char* base, int type, const char* dn, const char* serial, KTO_BIN* out) {
  // A serial is required even for the types that ignore it when the file name is chosen.
  if (!serial) return KTO_STORE_ERR_ARGUMENT;
  // For types 1 and 2 the serial becomes part of a file name, so it is checked before a path is
  // built from it.
  if ((type == 1 || type == 2) && !SafeName(serial)) return KTO_STORE_ERR_ARGUMENT;
  return GetObject(base, type, dn, (type == 1 || type == 2) ? SerialFile(serial) : std::string(CertFileName(type)),
                   out);
}

int GetEx2(const char* base, int type, const char* dn, const char* serial, const char* keyId, KTO_BIN* out) {
  // A serial settles the matter and the key identifier is then ignored. Without one the folder is
  // searched, which is allowed only for types 1 and 2.
  if (serial && *serial) return GetEx(base, type, dn, serial, out);
  if (!out) return KTO_STORE_ERR_ARGUMENT;
  if (type != 1 && type != 2) return KTO_STORE_ERR_TYPE;
  std::string folder;
  if (int rc = DnFolder(base, type, dn, folder)) return rc;
  // A null keyId takes the first DER entry the walk meets, whichever certificate that is.
  return Search(folder, keyId, false, out);
}

// <base>\<directory> for the root-CA operations, the directory checked.
int RootFolder(const char* base, const char* directory, std::string& out) {
  // The directory is the caller's text and becomes part of the path, so it is checked before the
  // join.
  if (!base || !directory || !SafeRelative(directory)) return KTO_STORE_ERR_ARGUMENT;
  auto p = Join({base, directory});
  if (!p) return KTO_STORE_ERR_MEMORY;
  out = *p;
  return 0;
}

int GetRootCa(const char* base, const char* directory, const char* hexSerial, const char* name, KTO_BIN* out) {
  if (!out || !hexSerial || !*hexSerial || !name || !SafeName(name)) return KTO_STORE_ERR_ARGUMENT;
  std::string folder;
  if (int rc = RootFolder(base, directory, folder)) return rc;
  auto path = Join({folder, RootCaFile(name, hexSerial)});
  if (!path) return KTO_STORE_ERR_MEMORY;
  return ReadFile(*path, out);
}

int SearchRootCa(const char* base, const char* directory, const char* want, bool bySubject, KTO_BIN* out) {
  // want must not be null here, because Search would take null to mean the first entry and return
  // an arbitrary certificate.
  if (!out || !want) return KTO_STORE_ERR_ARGUMENT;
  std::string folder;
  if (int rc = RootFolder(base, directory, folder)) return rc;
  return Search(folder, want, bySubject, out);
}

// Removes the certificate with this serial from the subject's folder, whether it is stored under
// its serial name or as "cert.der", and removes the folder once nothing remains. A serial that
// matches nothing still returns 0 when other entries are there.
int DeleteEx(const char* base, int type, const char* dn, const char* serial) {
  // Tested ahead of the serial, so an unknown type is reported even when the serial is bad too.
  if (TypeDirectory(type).empty()) return KTO_STORE_ERR_TYPE;
  if (!serial || !*serial || !SafeName(serial)) return KTO_STORE_ERR_ARGUMENT;
  std::string folder;
  if (int rc = DnFolder(base, type, dn, folder)) return rc;
  const std::string byName = SerialFile(serial);
  Settle(folder);
  int remaining = 0;
  {
    DirWalk walk(folder);
    while (auto name = walk.Next()) {
      // Each entry is counted and taken off again when it is deleted. With "cert_01.der" and
      // "cert_02.der" and the serial "01" the count ends at 1 and the folder stays; without the
      // second file it ends at 0.
      ++remaining;
      std::string path = folder + "\\" + *name;
      bool match = *name == byName;
      // "cert.der" does not carry its serial in the name, so the file itself is parsed and its
      // serial compared.
      if (!match && *name == "cert.der") {
        auto info = std::make_unique<KTO_CERT_INFO>();
        match = KTO_ExtractCertInfo(0, path.c_str(), nullptr, 0, 1, info.get()) == 0 &&
                std::string_view(info->serial) == serial;
      }
      // A match that cannot be deleted stays counted, which keeps the folder.
      if (match && DeleteFileA(path.c_str())) --remaining;
    }
  }
  return remaining == 0 ? DeleteDirectory(folder) : 0;
}

// Deletes the entries named file (without regard to case) in folder, then the folder when nothing else is left.
int DeleteNamed(const std::string& folder, const std::string& file) {
  int others = 0;
  {
    DirWalk walk(folder);
    while (auto name = walk.Next()) {
      // Windows file names ignore case, so the comparison does too. An entry that matches but
      // cannot be deleted falls through and counts as another file, so the folder is kept.
      if (strcasecmp(name->c_str(), file.c_str()) == 0 && DeleteFileA((folder + "\\" + *name).c_str())) continue;
      ++others;
    }
  }
  return others == 0 ? DeleteDirectory(folder) : 0;
}

int DeleteRootCa(const char* base, const char* directory, const char* hexSerial, const char* name) {
  if (!hexSerial || !*hexSerial || !name || !SafeName(name)) return KTO_STORE_ERR_ARGUMENT;
  std::string folder;
  if (int rc = RootFolder(base, directory, folder)) return rc;
  std::string file = RootCaFile(name, hexSerial);
  // Joined only to test the length; DeleteNamed puts its own path together from the names it
  // finds.
  if (!Join({folder, file})) return KTO_STORE_ERR_MEMORY;
  return DeleteNamed(folder, file);
}

// The hash folder is named by the caller and not worked out from a DN, so it gets the same name
// check as the serial. Only that subfolder is removed when it becomes empty, not the directory
// above it.
int DeleteGpkiRootCa(const char* base, const char* directory, const char* hashDir, const char* serial) {
  if (!serial || !*serial || !SafeName(serial) || !hashDir || !SafeName(hashDir)) return KTO_STORE_ERR_ARGUMENT;
  std::string folder;
  if (int rc = RootFolder(base, directory, folder)) return rc;
  auto sub = Join({folder, hashDir});
  if (!sub || !Join({*sub, SerialFile(serial)})) return KTO_STORE_ERR_MEMORY;
  return DeleteNamed(*sub, SerialFile(serial));
}

// The end is traced after a failure as well, so each start line in the trace gets its partner.
int TraceFailureAndEnd(const char* name, int rc) {
  if (rc != 0) OSKEL_TRACE(0, "[%s] failed: %d", name, rc);
  OSKEL_TRACE(2, "[%s] End", name);
  return rc;
}

}  // namespace
}  // namespace oskel::store

using namespace oskel::store;

// The body is evaluated inside the lambda given to plat::Guarded, not before it. The name must be
// a string literal, as it is pasted into the trace text. A comma in the body outside parentheses
// would split the macro argument, and the two statements need a function body of their own.
#define STORE_EXPORT(name, body)      \
  OSKEL_TRACE(2, "[" name "] Start"); \
  return TraceFailureAndEnd(name, plat::Guarded(KTO_STORE_ERR_MEMORY, [&] { return body; }))

OSKEL_API int KTO_GetCertificateFromStorage(const char* base, int type, const char* dn, KTO_BIN* out) {
  STORE_EXPORT("KTO_GetCertificateFromStorage", GetObject(base, type, dn, CertFileName(type), out));
}
OSKEL_API int KTO_GetCertificateFromStorageEx(const char* base, int type, const char* dn, const char* serial,
                                              KTO_BIN* out) {
  STORE_EXPORT("KTO_GetCertificateFromStorageEx", GetEx(base, type, dn, serial, out));
}
OSKEL_API int KTO_GetCertificateFromStorageEx2(const char* base, int type, const char* dn, const char* serial,
                                               const char* keyId, KTO_BIN* out) {
  STORE_EXPORT("KTO_GetCertificateFromStorageEx2", GetEx2(base, type, dn, serial, keyId, out));
}
OSKEL_API int KTO_GetCertificateFromStorage_forRootCA(const char* base, const char* directory, const char* hexSerial,
                                                      const char* name, KTO_BIN* out) {
  STORE_EXPORT("KTO_GetCertificateFromStorage_forRootCA", GetRootCa(base, directory, hexSerial, name, out));
}
// The unnamed third argument is ignored; the certificate is found by its key identifier alone.
OSKEL_API int KTO_GetCertificateFromStorage_forRootCA2(const char* base, const char* directory, const char*,
                                                       const char* keyId, KTO_BIN* out) {
  STORE_EXPORT("KTO_GetCertificateFromStorage_forRootCA2", SearchRootCa(base, directory, keyId, false, out));
}
OSKEL_API int KTO_GetCertificateFromStorage_forRootCA3(const char* base, const char* directory,
                                                       const char* subjectDn, KTO_BIN* out) {
  STORE_EXPORT("KTO_GetCertificateFromStorage_forRootCA3", SearchRootCa(base, directory, subjectDn, true, out));
}
OSKEL_API int KTO_PutCertificateToStorage(const char* base, int type, const KTO_Certificate* cert) {
  STORE_EXPORT("KTO_PutCertificateToStorage", PutCertificate(base, type, cert, false));
}
OSKEL_API int KTO_PutCertificateToStorageEx(const char* base, int type, const KTO_Certificate* cert) {
  STORE_EXPORT("KTO_PutCertificateToStorageEx", PutCertificate(base, type, cert, true));
}
// Removes the subject's whole folder with the files in it, so a key stored beside the certificate
// goes too.
OSKEL_API int KTO_DeleteCertificateFromStorage(const char* base, int type, const char* dn) {
  // The lambda is called on the spot, so a body with several statements and returns still fits the
  // macro as one expression.
  STORE_EXPORT("KTO_DeleteCertificateFromStorage", [&] {
    std::string folder;
    int rc = DnFolder(base, type, dn, folder);
    return rc ? rc : DeleteDirectory(folder);
  }());
}
OSKEL_API int KTO_DeleteCertificateFromStorageEx(const char* base, int type, const char* dn, const char* serial) {
  STORE_EXPORT("KTO_DeleteCertificateFromStorageEx", DeleteEx(base, type, dn, serial));
}
OSKEL_API int KTO_DeleteCertificateFromStorage_forRootCA(const char* base, const char* directory,
                                                         const char* hexSerial, const char* name) {
  STORE_EXPORT("KTO_DeleteCertificateFromStorage_forRootCA", DeleteRootCa(base, directory, hexSerial, name));
}
OSKEL_API int KTO_DeleteCertificateFromStorage_forGPKIRootCA(const char* base, const char* directory,
                                                             const char* dnHashDirectory, const char* serial) {
  STORE_EXPORT("KTO_DeleteCertificateFromStorage_forGPKIRootCA",
               DeleteGpkiRootCa(base, directory, dnHashDirectory, serial));
}
OSKEL_API int KTO_GetCrlFromStorage(const char* base, const char* dn, KTO_BIN* out) {
  // Type 6 selects the folder for CRLs, and false reads the file without the certificate size
  // limit, which a CRL may exceed.
  STORE_EXPORT("KTO_GetCrlFromStorage", GetObject(base, 6, dn, "cert.crl", out, false));
}
// The folder comes from the caller's dn and not from the CRL's issuer, so the same dn has to be
// given again to read it back.
OSKEL_API int KTO_PutCrlToStorage(const char* base, const char* dn, const KTO_CertificateList* crl) {
  STORE_EXPORT("KTO_PutCrlToStorage", [&] {
    if (!crl) return KTO_STORE_ERR_ARGUMENT;
    std::string folder;
    if (int rc = DnFolder(base, 6, dn, folder, kMaxPath)) return rc;
    auto path = Join({folder, "cert.crl"});
    if (!path) return KTO_STORE_ERR_MEMORY;
    if (int rc = MakeFolders(base, 6, folder, true)) return rc;
    tarvok::OwnedBin der;
    if (int rc = Encode(der.get(), crl, KTO_PDU_CERTIFICATE_LIST)) return rc;
    return KTO_File_WriteBin(path->c_str(), der.get());
  }());
}
OSKEL_API int KTO_GetCertKeyFromStorage(const char* base, int type, const char* dn, KTO_BIN* cert, KTO_BIN* key) {
  STORE_EXPORT("KTO_GetCertKeyFromStorage", [&] {
    if (!cert || !key) return KTO_STORE_ERR_ARGUMENT;
    int rc = GetObject(base, type, dn, CertFileName(type), cert);
    if (rc != 0) return rc;
    rc = GetObject(base, type, dn, KeyFileName(type), key, false);
    // Drops the certificate when its key cannot be read, so the caller gets both or neither.
    if (rc != 0) KTO_BIN_Reset(cert);
    return rc;
  }());
}
OSKEL_API int KTO_PutCertKeyToStorage(const char* base, int type, const KTO_Certificate* cert, const KTO_BIN* key) {
  STORE_EXPORT("KTO_PutCertKeyToStorage", PutCertKey(base, type, cert, key));
}
