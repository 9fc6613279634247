#include "keydb_methods.h"

#include <NimbraCertMng_QM.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/certinfo.h>
#include <tarvok/common.h>

#include <cstring>
#include <memory>
#include <vector>

#include "confined.h"
#include "paths.h"

namespace uac::keydb {
namespace {

constexpr char kRefused[] = "The path lies outside the product folders and stores.";
constexpr char kBadKeyId[] = "The key identifier is not the 16 bytes of a key's digest.";
constexpr size_t kDriveRootMax = 9;
// The certificate manager's directory buffer, terminator included.
constexpr size_t kFolderMax = 1024;

std::mutex& FolderCalls() {
  static std::mutex m;
  return m;
}

// The key database's record files in the directory set for this call (the
// certificate manager's default when the caller's is empty): what its
// operations open by name.
std::string Directory() {
  const char* d = ZRQV30_Get_Key_DB_Directory();
  return d ? d : "";
}
std::optional<std::string> CertFile(long type, long bank) {
  switch (type) {
    case 1: return Directory() + "ca.db";
    case 2:
    case 5: return Directory() + (bank == 1 ? "ZiraVezo.di" : "user.db");
    case 3: return Directory() + "server.db";
    case 4: return Directory() + "people.db";
    default: return std::nullopt;
  }
}
std::string KeyFile(long bank) { return Directory() + (bank == 1 ? "ZiviKey.db" : "key.db"); }

// Every path is one the broker may act on, and no file there has another name.
bool Allowed(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    auto c = ConfinePath(p);
    if (!c || !ChangeableOrAbsent(*c)) return false;
  }
  return true;
}

// Every key-database file lies where the caller could write it itself, and
// no file there has another name.
bool CallersOwn(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    auto c = CallersOwnPath(p);
    if (!c || !ChangeableOrAbsent(*c)) return false;
  }
  return true;
}

// A folder text the file names are appended to: empty (the default folder) or
// ending with a separator, so no text makes a prefix of the file's name.
bool FolderText(const std::string& folder) {
  if (folder.empty()) return true;
  const char* s = folder.c_str();
  const char* last = CharPrevA(s, s + folder.size());
  return last == s + folder.size() - 1 && (*last == '\\' || *last == '/');
}

Answer Refused() { return {-1, kRefused}; }
// A record the broker cannot act on says so, not that a path was refused.
Answer BadKeyId() { return {-1, kBadKeyId}; }

// Runs an operation with its own code and text slots.
template <class Op>
Answer Run(Op&& op) {
  int code = 0;
  char text[1024] = "";
  long r = op(&code, text);
  return {r, std::string(text, strnlen(text, sizeof text))};
}

KTO_BIN View(std::span<const uint8_t> b) { return {uint32_t(b.size()), const_cast<uint8_t*>(b.data())}; }

// Text bytes the bridge sent, as a terminated string.
std::string AsText(std::span<const uint8_t> b) {
  std::string s(reinterpret_cast<const char*>(b.data()), b.size());
  return s.substr(0, strnlen(s.c_str(), s.size()));
}

std::optional<std::string> SubjectOf(std::span<const uint8_t> der) {
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, der.data(), int(der.size()), 1, info.get()) != 0) return std::nullopt;
  return std::string(info->subjectDN, strnlen(info->subjectDN, sizeof info->subjectDN));
}

// The drive root the broker acts on: given (never asked for here), within its width.
bool DriveGiven(const std::string& drive) { return !drive.empty() && drive.size() <= kDriveRootMax; }

// Runs op in the caller's folder; a folder text that cannot be held is refused.
template <class Op>
Answer InFolder(const std::string& folder, Op&& op) {
  return plat::Guarded(Refused(), [&] {
    CallersFolder in(folder);
    return in.ok() ? op() : Refused();
  });
}

}  // namespace

CallersFolder::CallersFolder(const std::string& folder) : hold_(FolderCalls()) {
  ok_ = folder.size() < kFolderMax && folder.find('\0') == std::string::npos && FolderText(folder) &&
        ZRQV30_Set_Key_DB_Directory(folder.c_str()) == 0;
}

CallersFolder::~CallersFolder() { ZRQV30_Set_Key_DB_Directory(""); }

Answer DeleteCertKeyFromHard(long dbType, const std::string& subject, const std::string& folder) {
  return InFolder(folder, [&] {
    auto cert = CertFile(dbType, 0);
    if (cert && !CallersOwn({*cert, KeyFile(0)})) return Refused();
    return Run([&](int* c, char* t) { return ZRQV30_DeleteCertKeyFromHard(int(dbType), subject.c_str(), c, t); });
  });
}

Answer DeleteCert(long dbType, const std::string& nick, long bank, const std::string& folder) {
  return InFolder(folder, [&] {
    auto cert = CertFile(dbType, bank);
    if (cert && !CallersOwn({*cert})) return Refused();
    return Run([&](int* c, char* t) { return ZRQV30_Delete_Cert(int(dbType), nick.c_str(), int(bank), c, t); });
  });
}

Answer DeleteKey(const std::string& nick, long bank, const std::string& folder) {
  return InFolder(folder, [&] {
    if (!CallersOwn({KeyFile(bank)})) return Refused();
    return Run([&](int* c, char* t) { return ZRQV30_Delete_Key(nick.c_str(), int(bank), c, t); });
  });
}

Answer WriteCertBlock(long dbType, std::span<const uint8_t> record, long bank, const std::string& folder) {
  return InFolder(folder, [&] {
    auto cert = CertFile(dbType, bank);
    if (record.size() != sizeof(KeyDBCertRecord) || (cert && !CallersOwn({*cert}))) return Refused();
    KeyDBCertRecord rec;
    std::memcpy(&rec, record.data(), sizeof rec);
    return Run([&](int* c, char* t) { return ZRQV30_Write_Cert_Block(int(dbType), &rec, int(bank), c, t); });
  });
}

Answer WriteKeyBlock(std::span<const uint8_t> record, long bank, const std::string& folder) {
  return InFolder(folder, [&] {
    if (record.size() != sizeof(KeyDBKeyRecord) || !CallersOwn({KeyFile(bank)})) return Refused();
    KeyDBKeyRecord rec;
    std::memcpy(&rec, record.data(), sizeof rec);
    Answer a = Run([&](int* c, char* t) { return ZRQV30_Write_Key_Block(&rec, int(bank), c, t); });
    plat::Wipe(&rec, sizeof rec);
    return a;
  });
}

Answer WritePairBlock(std::span<const uint8_t> cert, std::span<const uint8_t> key, long flags, long bank,
                      const std::string& folder) {
  return InFolder(folder, [&] {
    if ((!cert.empty() && cert.size() != sizeof(KeyDBCertRecord)) || key.size() != sizeof(KeyDBKeyRecord))
      return Refused();
    if (!CallersOwn({*CertFile(2, bank), KeyFile(bank)})) return Refused();
    auto c = std::make_unique<KeyDBCertRecord>();
    KeyDBKeyRecord k;
    if (!cert.empty()) std::memcpy(c.get(), cert.data(), sizeof *c);
    std::memcpy(&k, key.data(), sizeof k);
    Answer a = Run([&](int* code, char* t) {
      return ZRQV30_Write_Pair_Block(cert.empty() ? nullptr : c.get(), &k, int(flags), int(bank), code, t);
    });
    plat::Wipe(&k, sizeof k);
    return a;
  });
}

Answer DeleteCertKeyFromFile(const std::string& drive, const std::string& folder) {
  return plat::Guarded(Refused(), [&] {
    if (!DriveGiven(drive) || folder.empty()) return Refused();
    std::string dir = drive + "zrca\\" + folder;
    auto confined = ConfinePath(dir);
    if (!confined) return Refused();
    // The files the delete overwrites: each must be the one name of its content.
    std::vector<std::string> files;
    WIN32_FIND_DATAA d{};
    HANDLE h = FindFirstFileA((*confined + "\\*").c_str(), &d);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        if (!(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) files.push_back(*confined + "\\" + d.cFileName);
      } while (FindNextFileA(h, &d));
      FindClose(h);
    }
    if (!Allowed(files)) return Refused();
    return Run([&](int* c, char* t) { return ZRQV30_DeleteCertKeyFromFile(drive.c_str(), folder.c_str(), c, t); });
  });
}

Answer PutCertKeyToFile2(const std::string& drive, std::span<const uint8_t> cert, std::span<const uint8_t> key,
                         Text password, long overwrite) {
  return plat::Guarded(Refused(), [&] {
    auto subject = SubjectOf(cert);
    // No drive is asked for in the broker: the caller chose it.
    if (!DriveGiven(drive) || !subject) return Refused();
    if (!Allowed({drive + "zrca\\" + *subject + "\\certkey.rzb"})) return Refused();
    KTO_BIN c = View(cert), k = View(key);
    return Run([&](int* code, char* t) {
      return ZRQV30_PutCertKeyToFile2(drive.c_str(), &c, &k, password, int(overwrite), code, t);
    });
  });
}

Answer PutCertKeyToHard(std::span<const uint8_t> cert, std::span<const uint8_t> key, Text password, long overwrite,
                        const std::string& folder) {
  return InFolder(folder, [&] {
    if (!CallersOwn({*CertFile(2, 0), KeyFile(0)})) return Refused();
    KTO_BIN c = View(cert), k = View(key);
    return Run([&](int* code, char* t) { return ZRQV30_PutCertKeyToHard(&c, &k, password, int(overwrite), code, t); });
  });
}

Answer WriteKey(std::span<const uint8_t> keyId, std::span<const uint8_t> pem, Text nick, long bank,
                const std::string& folder) {
  return InFolder(folder, [&] {
    if (keyId.size() != 16) return BadKeyId();
    if (!CallersOwn({KeyFile(bank)})) return Refused();
    std::string text = AsText(pem);
    Answer a = Run([&](int* c, char* t) { return ZRQV30_Write_Key(keyId.data(), text.c_str(), nick, int(bank), c, t); });
    plat::Wipe(text.data(), text.size());
    return a;
  });
}

Answer WriteCert(long dbType, Text nick, std::span<const uint8_t> pem, long overwrite, Text password, long bank,
                 const std::string& folder) {
  return InFolder(folder, [&] {
    auto cert = CertFile(dbType, bank);
    if (cert && !CallersOwn({*cert})) return Refused();
    std::string text = AsText(pem);
    return Run([&](int* c, char* t) {
      return ZRQV30_Write_Cert(int(dbType), nick, text.c_str(), int(overwrite), password, int(bank), c, t);
    });
  });
}

Answer LinkKeyCert(std::span<const uint8_t> keyId, const std::string& nick, long bank, const std::string& folder) {
  return InFolder(folder, [&] {
    if (keyId.size() != 16) return BadKeyId();
    if (!CallersOwn({KeyFile(bank)})) return Refused();
    return Run([&](int* c, char* t) { return ZRQV30_Link_Key_Cert(keyId.data(), nick.c_str(), int(bank), c, t); });
  });
}

}  // namespace uac::keydb
