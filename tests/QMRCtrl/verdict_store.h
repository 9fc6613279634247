// The verdict PKI (verdict_pki.h) filed in the machine's certificate store
// under Program Files, through the PKI core bound late as the viewer binds it:
// linked into the test program, its module's globals would clash with the
// control's. The machine's processes must run at high integrity.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <OskelPKIX_QM.h>
#include <oskel/store.h>
#include <plat/module.h>
#include <tarvok/asn1.h>
#include <tarvok/constants.h>

#include "machine_fixture.h"
#include "verdict_pki.h"

namespace qmrtest {

inline constexpr char kCertStorage[] = "C:\\Program Files\\Brenmoor\\CertStorage";

// Files every root, CA and list of pki; a test failure names the first that fails.
inline void StoreVerdictPki(const nimbra::test::ScratchMachine& machine, const nimbra::test::VerdictPki& pki) {
  std::filesystem::create_directories(machine.Host("C:\\Program Files\\Brenmoor"));
  HMODULE core = LoadLibraryA("OskelPKIX_QM");
  ASSERT_TRUE(core);
  auto putCert = reinterpret_cast<decltype(&KTO_PutCertificateToStorage)>(
      GetProcAddress(core, "KTO_PutCertificateToStorage"));
  auto putCrl = reinterpret_cast<decltype(&KTO_PutCrlToStorage)>(GetProcAddress(core, "KTO_PutCrlToStorage"));
  ASSERT_TRUE(putCert && putCrl);
  auto store = [&](int type, const std::vector<uint8_t>& der) {
    tarvok::OwnedPdu<KTO_Certificate> cert;
    return tarvok::DecodePdu(der, KTO_PDU_CERTIFICATE, cert) == 0 ? putCert(kCertStorage, type, cert.get()) : -1;
  };
  for (const auto& root : pki.roots) EXPECT_EQ(store(1, root), 0);
  for (const auto& ca : pki.cas) EXPECT_EQ(store(2, ca), 0);
  for (const auto& crl : pki.crls) {
    tarvok::OwnedPdu<KTO_CertificateList> list;
    ASSERT_EQ(tarvok::DecodePdu(crl.der, KTO_PDU_CERTIFICATE_LIST, list), 0);
    EXPECT_EQ(putCrl(kCertStorage, crl.issuerDn.c_str(), list.get()), 0) << crl.issuerDn;
  }
  FreeLibrary(core);
}

}  // namespace qmrtest
