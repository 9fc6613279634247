// The main job: registers the elevated servers on the machine root in force
// (NIMBRA_SYSROOT, else the per-user default, created on first use), tells
// what the system sees there, and signs, verifies and stores a letter.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <plat/bytes.h>
#include <plat/child_env.h>
#include <plat/fs.h>
#include <plat/system.h>
#include <plat/machine.h>
#include <plat/winpath.h>
#include <program_files.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "OskelPKIX_QM.h"
#include "Tarvok.h"
#include "qvUACWrapper_QM.h"

// Matches exact values, not ranges: 0x2000 gives "medium", but a level in between, such as 0x2800,
// gives "other".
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

// Platform 1 is the Windows 95 family, where the minor version alone tells the members apart: 0,
// 10 and 90.
static const char* WindowsName(DWORD platform, DWORD major, DWORD minor) {
  if (platform == 1) return minor >= 90 ? "Windows Me" : minor >= 10 ? "Windows 98" : "Windows 95";
  // Folds both numbers into one key, so 6.1 becomes 61 and 10.0 becomes 100. Systems that share a
  // version number share a name here, and one without a case, such as 4.0, is plain "Windows".
  switch (major * 10 + minor) {
    case 50: return "Windows 2000";
    case 51: return "Windows XP";
    case 52: return "Windows Server 2003";
    case 60: return "Windows Vista";
    case 61: return "Windows 7";
    case 62: return "Windows 8";
    case 63: return "Windows 8.1";
    case 100: return "Windows 10";
    default: return "Windows";
  }
}

namespace {

// The elevated servers are the program uacsvr beside this one: "--register"
// writes their classes into the machine root's class registry, as an
// installer would on Windows, and like an installer it runs elevated: on NT 6
// below high integrity the class registry is the machine's own, so the
// registration starts at high integrity where the machine consents to
// elevation. Registering again only rewrites the same keys.
bool RegisterElevatedServers() {
  std::error_code ec;
  // The link names the running binary whatever the current directory is, so uacsvr is found beside
  // it. With ec passed, a failure returns false instead of throwing.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  const std::string server = (self.parent_path() / "uacsvr").string();
  const bool elevate = plat::IsNT6OrLater() && plat::ProcessIntegrity() < plat::kIntegrityHigh;
  // Checked before the child starts; an answer other than "grant" counts as a refusal.
  if (elevate && plat::Machine().elevation != "grant") {
    printf("The elevated servers could not be registered: this machine refuses elevation to its installer.\n");
    return false;
  }
  // The child's integrity level travels in this environment, so env must stay alive until
  // posix_spawn has used envp().
  plat::ChildEnvironment env(elevate ? plat::kIntegrityHigh : plat::ProcessIntegrity());
  char* argv[] = {const_cast<char*>(server.c_str()), const_cast<char*>("--register"), nullptr};
  pid_t pid = -1;
  // posix_spawn takes the path as given, without a PATH search, and returns the error number
  // instead of setting errno.
  if (posix_spawn(&pid, server.c_str(), nullptr, nullptr, argv, env.envp()) != 0) {
    printf("The elevated servers could not be registered: %s was not found.\n", server.c_str());
    return false;
  }
  int status = 0;
  // A signal can interrupt the wait. Without the retry, status would still hold its initial 0 and
  // read as a successful exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit code, so WIFEXITED is tested first and such an end
  // counts as failure.
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (ok) printf("Registered the elevated servers (%s) on this machine.\n", server.c_str());
  else printf("Registering the elevated servers (%s --register) failed.\n", server.c_str());
  return ok;
}

// A demo signer: a fresh RSA key and a self-signed certificate, both DER.
bool MakeDemoSigner(std::string& key_der, std::string& cert_der) {
  // Both objects are freed by their owners on each early return below.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return false;
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  // This pointer belongs to the certificate: the entries added below change its subject directly,
  // and name must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("KR"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Nimbra Demo"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Demo Signer"), -1, -1, 0);
  // Copies the subject as it is now, so it has to follow the entries. Equal issuer and subject
  // make the certificate self-issued.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return false;
  unsigned char* p = nullptr;
  // With p null, i2d_X509 allocates the buffer and returns its length, so the bytes are copied out
  // and the buffer is freed here.
  int n = i2d_X509(cert.get(), &p);
  if (n <= 0) return false;
  cert_der.assign(reinterpret_cast<char*>(p), size_t(n));
  OPENSSL_free(p);
  // Must be null again, or i2d_PrivateKey would write into the buffer just freed.
  p = nullptr;
  n = i2d_PrivateKey(key.get(), &p);  // the traditional RSAPrivateKey form
  if (n <= 0) return false;
  key_der.assign(reinterpret_cast<char*>(p), size_t(n));
  // Wipes the private key bytes before freeing them; the copy in key_der stays with the caller.
  OPENSSL_clear_free(p, size_t(n));
  return true;
}

// Signs a letter, verifies it, and stores it as a signed container in the
// product's download folder; on Windows Vista and later below high integrity
// that write goes through the elevated servers.
bool SignedLetter(const char* program_files) {
  printf("\nA signed letter\n");
  std::string key_der, cert_der;
  if (!MakeDemoSigner(key_der, cert_der)) {
    printf("  Could not make the demo signer's key and certificate.\n");
    return false;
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
  if (rc != 0) {
    printf("  Signing the letter failed (code %d).\n", rc);
    return false;
  }
  printf("  Signed the letter with a fresh demo key: %u bytes of CMS SignedData.\n", unsigned(out.data.length));

  KTO_CMS_DATA msg{};
  msg.kind = KTO_CMS_KIND_MEMORY;
  msg.contentType = KTO_CMS_TYPE_DATA;
  // A plain assignment: msg is not reset on its own, and the one reset of out.data at the end
  // comes after the last use.
  msg.data = out.data;
  KTO_CMS_SIGNED_DATA sd{};
  KTO_CMS_SIGNER_INFO signer{};
  rc = KTO_VerifySignData(0, &ctx, &sd, &signer, nullptr, nullptr, &msg, 1);
  if (rc == 0) printf("  Verified the signature: signed by \"%s\".\n", signer.subject);
  else printf("  Verifying the signature failed (code %d).\n", rc);
  // Kept apart because rc is reused below. A failed verification doesn't stop the storing, but it
  // does make the final result false.
  const bool verified = rc == 0;
  // Released only after signer.subject has been printed.
  KTO_CMS_SignedData_Reset(&sd);
  KTO_CMS_SignerInfo_Free(&signer);

  // The letter as a file, then as a signed container in the download folder.
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  // GetTempPathA ends its path with a backslash, so the name is appended directly.
  std::string source = std::string(temp) + "letter.txt";
  HANDLE f = CreateFileA(source.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
  DWORD written = 0;
  if (f != INVALID_HANDLE_VALUE) {
    WriteFile(f, letter.data(), DWORD(letter.size()), &written, nullptr);
    // Closed before the save, because a file opened with share mode 0 can't be opened again while
    // this handle lives.
    CloseHandle(f);
  }
  std::string folder = zrqv::ProductDir(program_files) + "Download";
  std::string target = folder + "\\letter.p7";
  // The product folders are the setup program's to make; make the one we need,
  // through the elevated servers where this process may not.
  for (const std::string& dir : {std::string(program_files) + "\\Brenmoor", std::string(program_files) + "\\Brenmoor\\TarvokWeb",
                                 std::string(program_files) + "\\Brenmoor\\TarvokWeb\\ActiveX", folder}) {
    // Folders already there are skipped. The list runs from parent to child because
    // CreateDirectoryA makes just the last part of a path.
    if (GetFileAttributesA(dir.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    qvuac::BridgeSession broker;
    // The session is started only where direct writes are barred. If it can't be had, the direct
    // attempt follows; its result isn't checked, so a folder still missing shows up in the save's
    // code.
    if (CheckVista(1) && broker.Ensure()) {
      KTO_Directory_Create4Vista(dir.c_str());
    } else {
      CreateDirectoryA(dir.c_str(), nullptr);
    }
  }
  rc = KTO_CMS_SaveData(&ctx, target.c_str(), source.c_str(), &out.data, nullptr, nullptr, 0, KTO_CMS_CF_HEADER | KTO_CMS_CF_SIGN);
  bool stored = rc == 0;
  if (stored) {
    printf("  Stored it as a signed container at %s%s.\n", target.c_str(),
           CheckVista(1) ? " (written by the elevated servers: this process may not write under Program Files)" : "");
    // Printed only when the Windows path has a counterpart on the host.
    if (auto host = plat::HostPath(target)) printf("  On this host that file is %s\n", host->c_str());
    tarvok::OwnedBin back;
    KTO_FILE_CONTENT_INFO info{};
    rc = KTO_CMS_GetCMSFromFile(back.get(), &info, target.c_str(), -1);
    // Success here is zero or more, unlike the calls above, where it is exactly 0.
    if (rc >= 0)
      printf("  Read it back: %u bytes of SignedData, holding \"%s\" (%lld bytes).\n", unsigned(back.get()->length),
             info.name, (long long)info.contentLength);
    else
      printf("  Reading it back failed.\n");
    // Storing counts only if the container could also be read back.
    stored = rc >= 0;
  } else {
    printf("  Storing it at %s failed (code %d)%s.\n", target.c_str(), rc,
           CheckVista(1) ? ": the write goes through the elevated servers, which did not answer" : "");
  }
  KTO_BIN_Reset(&out.data);
  return verified && stored;
}

}  // namespace

int main() {
  printf("The machine root in force is %s\n", plat::MachineRoot().c_str());
  OSVERSIONINFOEXA v;
  memset(&v, 0, sizeof v);
  // GetVersionExA tells the two structure forms apart by this size, so it must be set before the
  // call. A system that refuses the longer form is asked again with the shorter one; the fields
  // that one lacks stay zero from the memset.
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&v))) {
    v.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&v));
  }
  printf("It is %s (version %lu.%lu build %lu%s%s), language %u; this process runs at %s integrity (0x%04X).\n",
         WindowsName(v.dwPlatformId, v.dwMajorVersion, v.dwMinorVersion), (unsigned long)v.dwMajorVersion,
         (unsigned long)v.dwMinorVersion, (unsigned long)v.dwBuildNumber, v.szCSDVersion[0] ? ", " : "", v.szCSDVersion,
         (unsigned)GetSystemDefaultLangID(), IntegrityName(plat::ProcessIntegrity()), (unsigned)plat::ProcessIntegrity());
  // Comes before the letter, whose folders and container may have to be written through these
  // servers. Without them the job ends with exit code 1.
  if (!RegisterElevatedServers()) return 1;
  char pf[MAX_PATH] = {0};
  if (!GetEnvironmentVariableA("ProgramFiles", pf, sizeof pf)) strcpy(pf, "(unset)");
  printf("Program files are in %s; the product's folders there:\n", pf);
  const char* products[] = {"Brenmoor\\TarvokWeb\\ActiveX", "Brenmoor\\TarvokVelmora", "Brenmoor\\QMJ", "Brenmoor\\CertStorage"};
  for (const char* p : products) printf("  %s\\%s\n", pf, p);
  char profile[MAX_PATH] = {0};
  // On failure profile stays the empty string it was initialised to.
  if (qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, profile)) printf("The user's profile is %s\n", profile);
  if (CheckVista(0))
    printf("Per-user files go to %s\\AppData\\LocalLow\\Brenmoor, which this process may%s write.\n", profile,
           CheckVistaWritablePath((std::string(profile) + "\\AppData\\LocalLow\\Brenmoor").c_str()) ? "" : " not");
  else
    printf("Per-user paths of Windows Vista and later do not apply here.\n");
  printf("Writes under Program Files %s.\n",
         CheckVista(1) ? "go through the elevated servers, as on Windows Vista and later below high integrity"
                       : "are made directly by this process");
  // Exit code 0 needs the letter to be verified, stored and read back.
  return SignedLetter(pf) ? 0 : 1;
}
