// A national certificate on C: made with openssl at test time for the
// selection dialogs' tests: its key under kHardPass and as a record gives it
// back, its DN and its CA's Name.
#pragma once
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>

#include <memory>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "test_pki.h"

namespace nimui::test {

inline constexpr char kHardPass[] = "Aes-Pass12";

struct HardPki {
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> ca;
  nimbra::test::IssuedCert hong;
  std::vector<uint8_t> keyAes;
  std::vector<uint8_t> keyDer;  // the key as a record gives it back (PKCS#1 DER)
  std::vector<uint8_t> caName;  // the CA's Name, DER
  std::string dn, error;
};

// Made once per process.
inline const HardPki& GetHardPki() {
  static const HardPki* pki = [] {
    auto* p = new HardPki;
    p->ca = std::make_unique<nimbra::test::TestCa>(p->tmp.path() / "ca",
                                                   "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
    if (!p->ca->ok()) return p->error = p->ca->error(), p;
    p->hong = p->ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=hong");
    const auto aes = p->tmp.path() / "key-aes.p8";
    if (nimbra::test::RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "aes-128-cbc", "-in",
                                  p->hong.key_pem.string(), "-outform", "DER", "-out", aes.string(), "-passout",
                                  std::string("pass:") + kHardPass}) != 0)
      return p->error = "openssl could not make the key", p;
    p->keyAes = nimbra::test::ReadBytes(aes);
    const auto der = p->tmp.path() / "key.der";
    if (nimbra::test::RunProgram({"openssl", "rsa", "-in", p->hong.key_pem.string(), "-traditional", "-outform", "DER",
                                  "-out", der.string()}) != 0)
      return p->error = "openssl could not write the key", p;
    p->keyDer = nimbra::test::ReadBytes(der);
    auto info = std::make_unique<KTO_CERT_INFO>();
    if (KTO_ExtractCertInfo(0, nullptr, p->hong.der.data(), int(p->hong.der.size()), 1, info.get()) == 0)
      p->dn = info->subjectDN;
    void* cert = nullptr;
    KTO_BIN in{uint32_t(p->ca->cert().der.size()), const_cast<uint8_t*>(p->ca->cert().der.data())};
    if (KTO_ASN_DecodePDU(&cert, &in, 177) != 0) return p->error = "the CA does not decode", p;
    const KTO_BIN& subject = static_cast<KTO_Certificate*>(cert)->subject->der;
    p->caName.assign(subject.data, subject.data + subject.length);
    KTO_ASN_FreePDU(cert, 177);
    return p;
  }();
  return *pki;
}

// Stores the certificate on the machine's hard disk; "" or the error text.
inline std::string PutHardCert() {
  const HardPki& p = GetHardPki();
  if (!p.error.empty()) return p.error;
  int code = 0;
  char text[1024] = "";
  if (ZRQV_PutCertKeyToHard(p.dn.c_str(), nullptr, p.hong.der.data(), int(p.hong.der.size()), p.keyAes.data(),
                            int(p.keyAes.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, nullptr, 0, 1, &code,
                            text) != 0)
    return text;
  return "";
}

// The dialogs library placed where the machine's cache finds it to fetch a key again.
inline void PlaceLibraryInMachine(nimbra::test::ScratchMachine& machine) {
  const auto lib = machine.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so");
  std::filesystem::create_directories(lib.parent_path());
  std::filesystem::copy_file(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so", lib);
}

}  // namespace nimui::test
