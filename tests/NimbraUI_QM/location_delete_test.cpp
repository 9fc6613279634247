// The delete button on the hard disk's three stores (a national entry, a
// key-database entry and a private-CA entry) through the location harness:
// before Vista, where the user writes the stores, and on Windows 7 at medium
// integrity (through the real elevated broker) and at high integrity (the
// process writes them itself, with no broker to start).
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/com.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>
#include <uac/interfaces.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hard_store.h"
#include "languages.h"
#include "location_harness.h"
#include "machine_fixture.h"
#include "installer.h"
#include "seen_texts.h"

namespace {

namespace nt = nimbra::test;
using plat::testop::Operator;
using plat::testop::Win;

using nimbra::test::kEnglish;

// The expected box texts come from the string table by id, in the language SetUp selects, so
// rewording a message does not break the comparison.
std::string DeleteText(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

// Two more holders of the national CA's certificates, their keys under kHardPass.
struct StoreHolder {
  nt::IssuedCert cert;
  // The key as encrypted PKCS#8 in DER, the form in which SetUp hands it to the stores.
  std::vector<uint8_t> key;
};
struct DeleteStorePki {
  StoreHolder lee, kim;
  std::string error;
};
// Built on the first call and kept for the rest of the program, so the cases share one pair of
// holders. A failure does not throw: it leaves its text in error, which a caller must find empty
// before using lee or kim.
const DeleteStorePki& GetDeleteStorePki() {
  static const DeleteStorePki* pki = [] {
    auto* p = new DeleteStorePki;
    const auto& hard = nimui::test::GetHardPki();
    if (!hard.error.empty()) return p->error = hard.error, p;
    for (auto [holder, cn] : {std::pair{&p->lee, "lee"}, std::pair{&p->kim, "kim"}}) {
      holder->cert = hard.ca->Issue(std::string("/C=KR/O=yessign/OU=personal4IB/CN=") + cn);
      // The holder's name is part of the file name (lee-aes.p8, kim-aes.p8), so the second key
      // does not overwrite the first in the shared directory.
      const auto out = hard.tmp.path() / (std::string(cn) + "-aes.p8");
      if (nt::RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "aes-128-cbc", "-in", holder->cert.key_pem.string(),
                          "-outform", "DER", "-out", out.string(), "-passout",
                          std::string("pass:") + nimui::test::kHardPass}) != 0)
        return p->error = "openssl could not make the key", p;
      holder->key = nt::ReadBytes(out);
    }
    return p;
  }();
  return *pki;
}

// Gives an empty string when the certificate cannot be parsed. The private-CA store call in SetUp
// takes this subject as an argument beside the certificate itself.
std::string SubjectOf(const std::vector<uint8_t>& der) {
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, der.data(), int(der.size()), 1, info.get()) != 0) return "";
  return info->subjectDN;
}

struct DeleteCase {
  const char* name;
  nt::MachineSpec::Os os;
  // The level the dialog runs at; filling the stores happens at high integrity in every case.
  DWORD integrity;
};

class HardDiskDelete : public ::testing::TestWithParam<DeleteCase> {
 protected:
  void SetUp() override {
    ZRQV_SetLanguage(kEnglish);
    std::memset(state.get(), 0, sizeof *state);
    const auto& pki = GetDeleteStorePki();
    ASSERT_EQ(pki.error, "");
    // The stores are filled by an elevated process; the dialog then runs at the case's integrity.
    ASSERT_EQ(ZRQV30_Set_Key_DB_Directory(""), 0);
    // The trailing x is only a placeholder that parent_path() strips, so the directories above it
    // are created and no x is.
    std::filesystem::create_directories(machine.Host("C:\\TarvokSSL\\Key\\x").parent_path());
    std::filesystem::create_directories(machine.Host("C:\\Program Files\\Brenmoor\\x").parent_path());
    ASSERT_EQ(nimui::test::PutHardCert(), "");
    int code = 0;
    char text[1024] = "";
    // KTO_BIN takes non-const pointers, hence the casts. Both point into the shared static PKI,
    // whose vectors outlive the call.
    KTO_BIN cert{uint32_t(pki.lee.cert.der.size()), const_cast<uint8_t*>(pki.lee.cert.der.data())};
    KTO_BIN key{uint32_t(pki.lee.key.size()), const_cast<uint8_t*>(pki.lee.key.data())};
    ASSERT_EQ(ZRQV30_PutCertKeyToHard(&cert, &key, nimui::test::kHardPass, 1, &code, text), 0) << text;
    const auto& kim = pki.kim;
    ASSERT_EQ(ZRQV_PutCertKeyToHard_PRI(SubjectOf(kim.cert.der).c_str(), kim.cert.der.data(), int(kim.cert.der.size()),
                                        kim.key.data(), int(kim.key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1,
                                        &code, text),
              0)
        << text;
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, nt::BuildBinDir() / "uacsvr");
    // Apply() puts the lowered integrity into force, so setup that needs the elevated level
    // belongs above this point.
    machine.config().integrity = GetParam().integrity;
    machine.Apply();
    // One handler answers every box: Yes where there is such a button, which lets the deletion go
    // ahead, otherwise OK to close a notice.
    op.On([](Win& w) { return w.IsMessageBox(); },
          [this](Win& w) {
            boxes.push_back(w.MessageText());
            w.Click(GetDlgItem(w.hwnd, IDYES) ? IDYES : IDOK);
          },
          0)
        .Optional("records every box for the cases to check");
  }
  // Cleaning up here rather than in the test body means it also happens when a fatal assertion
  // ends the test early.
  void TearDown() override {
    nimui::FreeSelectUserCertLists(state.get());
    nimui::test::DestroyLocationMenus(state.get());
    ZRQV30_Set_Key_DB_Directory("");
  }
  nt::ScratchMachine machine{{.os = GetParam().os, .integrity = plat::kIntegrityHigh}};
  std::unique_ptr<SelectUserCertState> state = std::make_unique<SelectUserCertState>();
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  ::nimbra::test::SeenTexts boxes;
};

// The holders the list shows, in its order.
std::vector<std::string> Holders(const Win& w) {
  // The test uses a position in this result as the row number to click, so each listed row must
  // add exactly one name. A row with none of the three would be left out and shift those after it.
  // Whole cells are compared, so a longer name containing "kim" does not match.
  std::vector<std::string> out;
  for (const auto& row : w.ReadList(3024).rows)
    for (const char* cn : {"hong", "lee", "kim"})
      if (std::find(row.cells.begin(), row.cells.end(), cn) != row.cells.end()) out.push_back(cn);
  return out;
}

// Each kind deleted in turn while another row is listed with it: only the
// chosen row goes, from the list and from the disk (a fresh listing).
TEST_P(HardDiskDelete, EachKindOfEntryIsDeletedAndTheOtherRowsStay) {
  // One snapshot before any deletion and one after each of the three, so four in all.
  std::vector<std::vector<std::string>> seen;
  nimui::test::RunLocationHarness(op, state.get(), 2, [&](Win& w) {
    w.Click(3048);
    seen.push_back(Holders(w));
    for (const char* cn : {"lee", "kim", "hong"}) {
      const auto rows = Holders(w);
      const auto at = std::find(rows.begin(), rows.end(), cn);
      // A fatal failure here leaves only the lambda, not the test; the check for four snapshots
      // below then fails as well.
      ASSERT_NE(at, rows.end()) << cn;
      w.ClickRow(3024, int(at - rows.begin()));
      w.Click(3223);
      w.Click(3048);
      seen.push_back(Holders(w));
    }
  });
  using V = std::vector<std::string>;
  ASSERT_EQ(seen.size(), 4u);
  std::vector<V> sorted;
  // Sorted copies are compared, because the order in which the stores are listed is not under
  // test.
  for (V v : seen) std::sort(v.begin(), v.end()), sorted.push_back(v);
  EXPECT_EQ(sorted[0], (V{"hong", "kim", "lee"}));
  EXPECT_EQ(sorted[1], (V{"hong", "kim"}));
  EXPECT_EQ(sorted[2], (V{"hong"}));
  EXPECT_EQ(sorted[3], V{});
  // Each deletion shows two boxes, the question and then the notice of success. Three deletions
  // make six texts in that order, so an additional error box or a missing notice fails the
  // comparison.
  const V once{DeleteText(10016), DeleteText(10040)};
  V expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(boxes, expected);
  EXPECT_EQ(GetpIUAC(), nullptr) << "the broker is stopped after each delete";
}

// The case name becomes the end of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Machines, HardDiskDelete,
                         ::testing::Values(DeleteCase{"WinXP", nt::MachineSpec::Os::WinXP, plat::kIntegrityMedium},
                                           DeleteCase{"Win7Medium", nt::MachineSpec::Os::Win7, plat::kIntegrityMedium},
                                           DeleteCase{"Win7High", nt::MachineSpec::Os::Win7, plat::kIntegrityHigh}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
