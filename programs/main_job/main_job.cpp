// The main job: what the system sees on the machine root in force
// (NIMBRA_SYSROOT, else the per-user default, created on first use).
#include <cstdio>
#include <cstring>

#include <plat/bytes.h>
#include <plat/fs.h>
#include <plat/system.h>
#include <plat/machine.h>
#include <program_files.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "OskelPKIX_QM.h"
#include "Tarvok.h"
#include "qvUACWrapper_QM.h"

static const char* IntegrityName(DWORD rid) {
  switch (rid) {
    case 0x0000: return "untrusted";
    case 0x1000: return "low";
    case 0x2000: return "medium";
    case 0x2100: return "medium plus";
    case 0x3000: return "high";
    case 0x4000: return "system";
    default: return "other";
  }
}

namespace {

// A demo signer: a fresh RSA key and a self-signed certificate, both DER.
bool MakeDemoSigner(std::string& key_der, std::string& cert_der) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return false;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("KR"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Nimbra Demo"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Demo Signer"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return false;
  unsigned char* p = nullptr;
  int n = i2d_X509(cert.get(), &p);
  if (n <= 0) return false;
  cert_der.assign(reinterpret_cast<char*>(p), size_t(n));
  OPENSSL_free(p);
  p = nullptr;
  n = i2d_PrivateKey(key.get(), &p);  // the traditional RSAPrivateKey form
  if (n <= 0) return false;
  key_der.assign(reinterpret_cast<char*>(p), size_t(n));
  OPENSSL_clear_free(p, size_t(n));
  return true;
}

// Signs a letter, verifies it, and stores it as a signed container in the
// product's download folder; on Windows Vista and later below high integrity
// that write goes through the elevated servers.
void SignedLetter(const char* program_files) {
  printf("\n-- A signed letter --\n");
  std::string key_der, cert_der;
  if (!MakeDemoSigner(key_der, cert_der)) {
    printf("could not make the demo signer\n");
    return;
  }
  const std::string letter = "Dear reader, this letter is signed as CMS SignedData.\r\n";
  tarvok::OwnedBin key(plat::AsBytes(key_der)), cert(plat::AsBytes(cert_der)), content(plat::AsBytes(letter));
  KTO_CMS_CTX ctx{};
  ctx.digestId = KTO_DIGEST_SHA256;
  KTO_CMS_DATA in{};
  in.kind = KTO_CMS_KIND_MEMORY;
  in.contentType = KTO_CMS_TYPE_DATA;
  in.data = *content.get();
  KTO_CMS_DATA out{};
  out.kind = KTO_CMS_KIND_MEMORY;
  int rc = KTO_SignData(&out, &ctx, key.get(), cert.get(), nullptr, nullptr, nullptr, nullptr, &in, 0, KTO_CMS_SIGN_ATTRIBUTES);
  printf("KTO_SignData      : %d, %u bytes of SignedData\n", rc, rc == 0 ? unsigned(out.data.length) : 0u);
  if (rc != 0) return;

  KTO_CMS_DATA msg{};
  msg.kind = KTO_CMS_KIND_MEMORY;
  msg.contentType = KTO_CMS_TYPE_DATA;
  msg.data = out.data;
  KTO_CMS_SIGNED_DATA sd{};
  KTO_CMS_SIGNER_INFO signer{};
  rc = KTO_VerifySignData(0, &ctx, &sd, &signer, nullptr, nullptr, &msg, 1);
  printf("KTO_VerifySignData: %d, signer \"%s\"\n", rc, signer.subject);
  KTO_CMS_SignedData_Reset(&sd);
  KTO_CMS_SignerInfo_Free(&signer);

  // The letter as a file, then as a signed container in the download folder.
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  std::string source = std::string(temp) + "letter.txt";
  HANDLE f = CreateFileA(source.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
  DWORD written = 0;
  if (f != INVALID_HANDLE_VALUE) {
    WriteFile(f, letter.data(), DWORD(letter.size()), &written, nullptr);
    CloseHandle(f);
  }
  std::string folder = zrqv::ProductDir(program_files) + "Download";
  std::string target = folder + "\\letter.p7";
  // The product folders are the setup program's to make; make the one we need,
  // through the elevated servers where this process may not.
  for (const std::string& dir : {std::string(program_files) + "\\Brenmoor", std::string(program_files) + "\\Brenmoor\\TarvokWeb",
                                 std::string(program_files) + "\\Brenmoor\\TarvokWeb\\ActiveX", folder}) {
    if (GetFileAttributesA(dir.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    qvuac::BridgeSession broker;
    if (CheckVista(1) && broker.Ensure()) {
      KTO_Directory_Create4Vista(dir.c_str());
    } else {
      CreateDirectoryA(dir.c_str(), nullptr);
    }
  }
  rc = KTO_CMS_SaveData(&ctx, target.c_str(), source.c_str(), &out.data, nullptr, nullptr, 0, KTO_CMS_CF_HEADER | KTO_CMS_CF_SIGN);
  printf("KTO_CMS_SaveData  : %d -> %s%s\n", rc, target.c_str(), CheckVista(1) ? "  (through the elevated servers)" : "");
  if (rc == 0) {
    tarvok::OwnedBin back;
    KTO_FILE_CONTENT_INFO info{};
    rc = KTO_CMS_GetCMSFromFile(back.get(), &info, target.c_str(), -1);
    printf("KTO_CMS_GetCMSFromFile: %d bytes of SignedData back, stored name \"%s\", %lld bytes of content\n", rc, info.name, (long long)info.contentLength);
  } else if (CheckVista(1)) {
    printf("(the elevated servers answer once they are registered: run uacsvr --register, as make run does)\n");
  }
  KTO_BIN_Reset(&out.data);
}

}  // namespace

int main() {
  printf("Machine root      : %s\n", plat::MachineRoot().c_str());
  OSVERSIONINFOEXA v;
  memset(&v, 0, sizeof v);
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&v))) {
    v.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&v));
  }
  printf("Windows version   : %lu.%lu build %lu, platform %lu, \"%s\"\n", (unsigned long)v.dwMajorVersion, (unsigned long)v.dwMinorVersion,
         (unsigned long)v.dwBuildNumber, (unsigned long)v.dwPlatformId, v.szCSDVersion);
  printf("Integrity         : %s (0x%04X)\n", IntegrityName(plat::ProcessIntegrity()), (unsigned)plat::ProcessIntegrity());
  printf("Language          : %u\n", (unsigned)GetSystemDefaultLangID());
  char pf[MAX_PATH] = {0};
  if (!GetEnvironmentVariableA("ProgramFiles", pf, sizeof pf)) strcpy(pf, "(unset)");
  printf("Program files     : %s\n", pf);
  const char* products[] = {"Brenmoor\\TarvokWeb\\ActiveX", "Brenmoor\\TarvokVelmora", "Brenmoor\\QMJ", "Brenmoor\\CertStorage"};
  for (const char* p : products) printf("Product folder    : %s\\%s\n", pf, p);
  char profile[MAX_PATH] = {0};
  if (qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, profile)) printf("Profile           : %s\n", profile);
  if (CheckVista(0)) printf("Per-user folder   : %s\\AppData\\LocalLow\\Brenmoor\n", profile);
  printf("CheckVista(0)     : %d  (per-user paths %s)\n", CheckVista(0), CheckVista(0) ? "apply" : "do not apply");
  printf("CheckVista(1)     : %d  (privileged writes %s)\n", CheckVista(1), CheckVista(1) ? "go through the elevated servers" : "are direct");
  char probe[MAX_PATH * 2];
  snprintf(probe, sizeof probe, "%s\\AppData\\LocalLow\\Brenmoor", profile);
  printf("Writable LocalLow : %d  for %s\n", CheckVistaWritablePath(probe), probe);
  SignedLetter(pf);
  return 0;
}
