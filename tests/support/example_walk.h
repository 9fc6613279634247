// The examples' walk (examples/README.md) as the tests take it: the script's
// command for a machine root, run as the README writes it on the test's own
// machine, and the script's CA made a root that machine trusts for signatures.
#pragma once
#include <oskel/store.h>
#include <plat/fs.h>
#include <plat/module.h>
#include <plat/system.h>
#include <tarvok/asn1.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "test_pki.h"

namespace nimbra::test {

// What examples/make_test_pki.sh left: its folder of mails, what it printed,
// and the README's command as run; folder empty when the README names no
// command for that root or the script failed (the reason in log).
struct ExampleMails {
  std::filesystem::path folder;
  std::string log, command;
};

// Runs the README's make_test_pki.sh line of the machine root it names
// (`NIMBRA_SYSROOT=~/nimbra/<root> examples/make_test_pki.sh ~/nimbra/<folder>`)
// on the machine root in force, its ~/nimbra folders made under `work`.
inline ExampleMails RunExamplesScript(const std::string& root, const std::filesystem::path& work) {
  ExampleMails made;
  std::ifstream readme(SourceDir() / "examples" / "README.md");
  const std::string names_root = "NIMBRA_SYSROOT=~/nimbra/" + root;
  std::vector<std::string> args;
  for (std::string line; std::getline(readme, line) && args.empty();) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() < 3 || w[0] != names_root || w[1] != "examples/make_test_pki.sh") continue;
    made.command = line;
    // The root it names is the test's machine, already in force.
    for (size_t i = 1; i < w.size(); ++i)
      args.push_back(w[i].rfind("~/nimbra/", 0) == 0 ? (work / w[i].substr(9)).string() : w[i]);
  }
  if (args.empty()) {
    made.log = "examples/README.md runs no make_test_pki.sh on ~/nimbra/" + root;
    return made;
  }
  if (RunProgram(args, &made.log, SourceDir()) == 0) made.folder = args[1];
  return made;
}

// Files a certificate (DER) as a root the machine trusts for signatures, in
// the product's store under Program Files, as examples/viewer/viewer_page
// does. The store's writer is bound late from the PKI core the viewer loads:
// linked into a test program beside the control, its globals would clash.
inline int TrustForSignatures(std::vector<uint8_t> der) {
  HMODULE core = LoadLibraryA("OskelPKIX_QM");
  auto put = core ? reinterpret_cast<decltype(&KTO_PutCertificateToStorage)>(
                        GetProcAddress(core, "KTO_PutCertificateToStorage"))
                  : nullptr;
  if (!put) return -1;
  char folder[MAX_PATH] = "C:\\Program Files";
  GetEnvironmentVariableA("ProgramFiles", folder, sizeof folder);
  CreateDirectoryA((std::string(folder) + "\\Brenmoor").c_str(), nullptr);
  KTO_BIN b{uint32_t(der.size()), der.data()};
  void* pdu = nullptr;
  if (KTO_ASN_DecodePDU(&pdu, &b, KTO_PDU_CERTIFICATE) != 0) return -1;
  const int rc = put((std::string(folder) + "\\Brenmoor\\CertStorage").c_str(), 1, static_cast<KTO_Certificate*>(pdu));
  KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);
  return rc;
}

}  // namespace nimbra::test
