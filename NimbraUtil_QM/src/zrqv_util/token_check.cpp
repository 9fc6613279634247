// The check that a PKCS#11 token module's files are the ones its signed
// signature token lists, under the national root CA certificate.
#include <string>
#include <string_view>

#include <NimbraUtil_QM.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <tarvok/bin.h>
#include <tarvok/st.h>

#include "token_trust.h"

namespace util::trust {
namespace {

// Checks a provider's module file, then each file in its comma-separated program list, against one
// signature token and the national root. VerifyTokenId loads the root and the token once and
// passes both to CheckFile for each file. The first nonzero result ends the run, so a return of 0
// means that no file was refused.
constexpr int kErrRootCert = 5008, kErrProvider = 5009, kErrRead = 5010;

int CheckFile(const std::string& path, const KTO_BIN& token, const KTO_BIN& root) {
  tarvok::OwnedBin bytes;
  if (!ReadSmallFile(path, bytes)) return kErrRead;
  // The token is asked about the bare file name: "C:\\x\\a.dll" is checked as "a.dll", and a path
  // without a backslash is used whole.
  size_t slash = path.find_last_of('\\');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  KTO_ST_FILE file{base.c_str(), *bytes.get()};
  return KTO_ST_VerifySignToken_SignValue(&file, &token, &root);
}

int VerifyTokenId(const KTO_PKCS11_PROVIDER* provider) {
  tarvok::OwnedBin root;
  if (!ReadNationalRoot(root)) return kErrRootCert;
  const KTO_PKCS11_PROVIDER_INFO* info = provider ? provider->info : nullptr;
  std::string name = info ? std::string(plat::FieldText(info->szName)) : "";
  std::string tokenPath = info ? std::string(plat::FieldText(info->szSignatureToken)) : "";
  std::string programs = info ? std::string(plat::FieldText(info->szPrograms)) : "";
  if (name.empty() || tokenPath.empty()) return kErrProvider;
  tarvok::OwnedBin token;
  if (!ReadSmallFile(tokenPath, token)) return kErrRead;
  if (int rc = CheckFile(name, *token.get(), *root.get())) return rc;
  size_t start = 0;
  // Empty pieces are skipped, so "a.dll,,b.dll" checks two files and an empty list checks none.
  // Blanks around a comma stay part of the path.
  while (start < programs.size()) {
    size_t comma = programs.find(',', start);
    std::string file = programs.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!file.empty())
      if (int rc = CheckFile(file, *token.get(), *root.get())) return rc;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return 0;
}

}  // namespace
}  // namespace util::trust

UTIL_API int ZRQV_VerifyTokenID(const KTO_PKCS11_PROVIDER* provider) {
  return plat::Guarded(5010, [&] { return util::trust::VerifyTokenId(provider); });
}
