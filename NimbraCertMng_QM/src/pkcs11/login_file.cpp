// p11LogIn.inf: per web session, the provider the user logged in with.
#include <plat/fs.h>
#include <plat/guard.h>
#include <program_files.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "binding/binding.h"
#include "helpers/helpers.h"
#include "pkcs11/front.h"

namespace certmng::p11 {
namespace {

// Stores and reads back the provider record of a web session in an ini file, one section per
// session and one key per record field. A single table of keys drives both directions, so the
// writer and the two readers agree on names and widths. Session names are checked before they are
// used as section names, on writing and on reading alike.
constexpr size_t kMaxSession = 260;

std::string LogInFile() {
  char pf[MAX_PATH] = {};
  zrqv::ProgramFilesPath(pf);
  return zrqv::ProductDir(pf) + "conf\\p11LogIn.inf";
}

// Session keys and values come from pages: nothing in them may start another
// section or line of the file.
bool Clean(const char* text) { return !strpbrk(text, "[]\r\n"); }
// Brackets are allowed here, unlike in a session name: a value stands after "name=" on its line,
// so only a line break could start something new.
bool CleanValue(const char* text) { return !strpbrk(text, "\r\n"); }

// Links an ini key to its record field; limit counts characters without the terminator, so the
// field needs limit + 1 bytes.
struct Key {
  const char* name;
  size_t offset, limit;
};
const Key kKeys[] = {{"Info", offsetof(KTO_PKCS11_PROVIDER_INFO, szInfo), 255},
                     {"Name", offsetof(KTO_PKCS11_PROVIDER_INFO, szName), 259},
                     {"Programs", offsetof(KTO_PKCS11_PROVIDER_INFO, szPrograms), 1023},
                     {"SignatureToken", offsetof(KTO_PKCS11_PROVIDER_INFO, szSignatureToken), 259}};

char* FieldOf(KTO_PKCS11_PROVIDER_INFO* rec, const Key& k) { return reinterpret_cast<char*>(rec) + k.offset; }

int ReadLoginSection(const std::string& section, KTO_PKCS11_PROVIDER_INFO* rec) {
  if (section.size() > kMaxSession || !Clean(section.c_str())) return -1;
  std::string file = LogInFile();
  // A missing section or key yields an empty field, not an error, so callers must look at the
  // fields to tell whether a login was stored.
  for (const Key& k : kKeys)
    GetPrivateProfileStringA(section.c_str(), k.name, "", FieldOf(rec, k), static_cast<DWORD>(k.limit + 1),
                             file.c_str());
  return 0;
}

}  // namespace
}  // namespace certmng::p11

using namespace certmng::p11;

CERTMNG_API int ZRQV_SetLogInPKCS11Provider(const char* session, const KTO_PKCS11_PROVIDER_INFO* record) {
  return plat::Guarded(-1, [&] {
    std::string file = LogInFile();
    if (!session) {
      if (DeleteFileA(file.c_str())) return 0;
      // A file or folder that does not exist counts as deleted.
      return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND ? 0 : -1;
    }
    if (strlen(session) > kMaxSession || !Clean(session)) return -1;
    bool ok = true;
    if (!record) {
      // Blanks only these two keys; Programs and SignatureToken keep their stored values.
      ok = WritePrivateProfileStringA(session, "Info", "", file.c_str()) &&
           WritePrivateProfileStringA(session, "Name", "", file.c_str());
      return ok ? 0 : -1;
    }
    // Works on a copy because the loop cuts fields at their limit. All values are checked before
    // the first is written, so a refused one leaves the file unchanged.
    KTO_PKCS11_PROVIDER_INFO copy = *record;
    for (const Key& k : kKeys) {
      char* value = FieldOf(&copy, k);
      value[k.limit] = 0;
      if (!CleanValue(value)) return -1;
    }
    for (const Key& k : kKeys) ok = ok && WritePrivateProfileStringA(session, k.name, FieldOf(&copy, k), file.c_str());
    return ok ? 0 : -1;
  });
}

CERTMNG_API int ZRQV_GetLogInPKCS11Provider(const char* session, KTO_PKCS11_PROVIDER_INFO* record) {
  if (!session || !record) return -1;
  return plat::Guarded(-1, [&] { return ReadLoginSection(session, record); });
}

CERTMNG_API int ZRQV_GetLogInPKCS11ProviderPID(const char* session, KTO_PKCS11_PROVIDER_INFO* record, int usePid) {
  if (!session || !record) return -1;
  return plat::Guarded(-1, [&] {
    // With process id 5120, "host:443:1" is looked up as "host:443:1:5120". The setter appends
    // nothing, so a per-process login must be stored under the full name. The length check in
    // ReadLoginSection covers the added id.
    std::string section = session;
    // "host:port:n" is per browser process: its id follows.
    if (usePid == 1 && std::count(section.begin(), section.end(), ':') == 2)
      section += ":" + std::to_string(certmng::qvCertMng_GetCurrentProcessId());
    return ReadLoginSection(section, record);
  });
}
