// The check that a PKCS#11 token module's files are the ones its signed
// signature token lists, under the national root CA certificate.
#include <string>
#include <string_view>
#include <vector>

#include <NimbraUtil_QM.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/digest.h>
#include <tarvok/st.h>

#include "token_trust.h"

namespace util::trust {
namespace {

// The SHA-256 of a module file, hashed as it is read: modules of any size
// are checked without holding them whole.
bool ModuleDigest(const std::string& path, tarvok::OwnedBin& out) {
  // Sharing for reading only keeps other programs from writing to the module while it is being
  // hashed.
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  if (f == INVALID_HANDLE_VALUE) return false;
  KTO_HASH_CTX* ctx = nullptr;
  bool ok = KTO_CSP_HashInit(&ctx, KTO_DIGEST_SHA256) == 0;
  std::vector<unsigned char> block(64 * 1024);
  for (DWORD n = 0; ok; ) {
    ok = ReadFile(f, block.data(), DWORD(block.size()), &n, nullptr) != FALSE;
    // A read of 0 bytes is the end of the file and leaves ok true; a failed read leaves it false,
    // so a partly read file never yields a digest.
    if (!ok || n == 0) break;
    KTO_BIN part{n, block.data()};
    ok = KTO_CSP_HashUpdate(ctx, &part) == 0;
  }
  CloseHandle(f);
  if (!ok) {
    KTO_CSP_HashFree(ctx);
    return false;
  }
  return KTO_CSP_HashFinal(ctx, out.get()) == 0;
}

// The token is asked about the bare file name: "C:\dir\mod.dll" is checked as "mod.dll", so the
// directory plays no part. An empty path or an unreadable file is a read error.
int CheckFile(const std::string& path, const KTO_BIN& token, const KTO_BIN& root) {
  tarvok::OwnedBin digest;
  if (path.empty() || !ModuleDigest(path, digest)) return ZRQV_ERR_HSM_READ;
  size_t slash = path.find_last_of('\\');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return KTO_ST_VerifySignToken_Digest(base.c_str(), digest.get(), &token, &root);
}

// The root is read first, so a missing root is reported even when the provider is null. The
// signature token is read once and serves for the module and each of its programs.
int VerifyTokenId(const KTO_PKCS11_PROVIDER* provider) {
  tarvok::OwnedBin root;
  if (!ReadNationalRoot(root)) return ZRQV_ERR_HSM_ROOT_CERT;
  const KTO_PKCS11_PROVIDER_INFO* info = provider ? provider->info : nullptr;
  std::string name = info ? std::string(plat::FieldText(info->szName)) : "";
  std::string tokenPath = info ? std::string(plat::FieldText(info->szSignatureToken)) : "";
  std::string programs = info ? std::string(plat::FieldText(info->szPrograms)) : "";
  if (name.empty() || tokenPath.empty()) return ZRQV_ERR_HSM_PROVIDER;
  tarvok::OwnedBin token;
  if (!ReadSmallFile(tokenPath, token)) return ZRQV_ERR_HSM_READ;
  if (int rc = CheckFile(name, *token.get(), *root.get())) return rc;
  // Programs are separated by commas and empty pieces are skipped, so "a.dll,,b.dll" checks two
  // files. Blanks are not trimmed and count as part of the path. The first file that fails ends
  // the check with its code.
  size_t start = 0;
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
  return plat::Guarded(ZRQV_ERR_HSM_READ, [&] { return util::trust::VerifyTokenId(provider); });
}
