// What the store step is handed for the hard-disk PKI's certificate: its
// subject, certificate and key under kHardPass, as a national CA's request
// leaves them.
#pragma once
#include "hard_store.h"
#include "issued_store/store_step.h"

namespace issuedtest {

inline qvcs::store::IssuedItems HardPkiItems() {
  const auto& p = nimui::test::GetHardPki();
  qvcs::store::IssuedItems in;
  in.subject = p.dn;
  in.signCert = {p.hong.der.data(), int(p.hong.der.size())};
  in.signKey = {p.keyAes.data(), int(p.keyAes.size())};
  in.validity = "2026-01-01 00:00:00~2027-01-01 00:00:00";
  in.caType = 1;
  in.storeType = 1;
  in.password = nimui::test::kHardPass;
  return in;
}

}  // namespace issuedtest
