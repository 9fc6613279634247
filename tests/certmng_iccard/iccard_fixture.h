// The IC card front-ends' fixture: an English throwaway machine with the
// utility and dialogs doubles and the language libraries in its ActiveX
// folder, a private pcscd with vpcd and our card emulator, the fake vendor
// driver when a test registers it, and certificates made once per run under
// CAs of known and unknown kinds.
#pragma once
#include <NimbraCertMng_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "card_fixture.h"  // the card suites' trace helpers
#include "cards.h"
#include "machine_fixture.h"
#include "pcsc_rig.h"
#include "scoped_env.h"
#include "test_pki.h"

namespace iccard_test {

using zrsc_test::Blob;

struct Pki {
  nimbra::test::TempDir dir;
  Blob npki, npki2, npkiBig, gpki, other;  // DER user certificates
  std::string npkiDn, npki2Dn, gpkiDn, otherDn, npkiIssuer, gpkiIssuer, otherIssuer;
  std::string npkiPem;
  Blob rsaKey;                // a traditional RSA private key, DER
  std::string npkiEncrypted;  // the NPKI certificate as "ENCRYPTED CERTIFICATE" under kCertPassword
  std::string error;
};
inline constexpr char kCertPassword[] = "cert-Pass1";
const Pki& GetPki();

std::string Text(const Blob& b);
// A card with the national signing set, its key-management set and the
// government signing set.
zrsc_test::PkiCard BothKinds();
Blob BlobOf(const std::string& s);

// The list record is large: one per test, on the heap.
struct List {
  std::unique_ptr<SmartCardCertList> l = std::make_unique<SmartCardCertList>();
  SmartCardCertList* operator->() { return l.get(); }
  SmartCardCertList* get() { return l.get(); }
  Blob Cert(int e) const { return Blob(l->certDER[e], l->certDER[e] + l->nCertLen[e]); }
  Blob Key(int e) const { return Blob(l->keyDER[e], l->keyDER[e] + l->nKeyLen[e]); }
  Blob Random(int e) const { return Blob(l->extraDER[e], l->extraDER[e] + l->nExtraLen[e]); }
  Blob KmCert(int e) const { return Blob(l->kmCertDER[e], l->kmCertDER[e] + l->nKmCertLen[e]); }
  Blob KmKey(int e) const { return Blob(l->kmKeyDER[e], l->kmKeyDER[e] + l->nKmKeyLen[e]); }
};

class IcCardTest : public ::testing::Test {
 protected:
  IcCardTest();
  ~IcCardTest() override;
  // Starts pcscd and the emulator with these cards (reader 0 first).
  zrsc_test::PcscRig& Rig(const std::string& config, int cards = 1);
  // A variable the doubles read, for this test.
  void Script(const std::string& name, const std::string& value);
  // The calls the doubles and the driver logged since the last look.
  std::string Calls();
  // Registers the fake driver variant as the only installed driver, its
  // card the given sets ("DN|cert|key|random|kmcert|kmkey", hex fields).
  void VendorCard(const char* variant, const std::vector<std::string>& sets);
  std::vector<std::string> VendorSets() const;

  // The standard card's listing with the PIN preset: the read-back of writes.
  int ListCard(List& list);
  // The real dialogs library in the machine's ActiveX folder, its card PIN
  // dialog (template 101) answered with pin whenever it asks.
  void UseDialogsLibraryAnsweringPin(const std::string& pin);

  nimbra::test::ScratchMachine machine_;
  nimbra::test::TempDir tmp_;
  std::filesystem::path log_ = tmp_.path() / "calls.log";
  std::filesystem::path store_ = tmp_.path() / "vendor.txt";
  std::unique_ptr<zrsc_test::PcscRig> rig_;
  nimbra::test::ScopedEnvs env_;
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
  int code_ = 0;
  char msg_[1024] = "";
};

std::string Hex(const Blob& b);
std::string Hex(const std::string& s);
// One set of the fake vendor driver's card, as VendorCard takes it.
std::string VendorSet(const std::string& dn, const std::string& cert, const std::string& key,
                      const std::string& random = "", const std::string& kmCert = "", const std::string& kmKey = "");

}  // namespace iccard_test
