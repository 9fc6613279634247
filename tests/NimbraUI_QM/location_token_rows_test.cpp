// The USB-token listing hands back a serial that the storage-token switch
// keeps in the list's serial slot after its rows; the list has four slots, so
// a listing of four rows keeps no serial and leaves every byte past the slots
// as it was. The certificate manager reads one set per token, so a listing of
// several rows comes from the stand-in below, linked into this program in
// place of the library's listing (and of the utility library's token check).
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "location_harness.h"
#include "machine_fixture.h"

namespace {

int g_rows = 0;
int g_optionsSeen = -1;
constexpr char kTokenSerial[] = "TOKEN-SERIAL-0123456789A";  // the full 24 characters
static_assert(sizeof kTokenSerial == 25);

std::string RowSerial(int i) { return "0" + std::to_string(i + 1); }

}  // namespace

UTIL_API int ZRQV_IsUSBTokenAvailable(int) { return 0; }

CERTMNG_API int ZRQV_GetAcceptableCertKeysFromUSBToken(int, CANameNode*, const char*, USBTokenCertList* list,
                                                       int options, char* serial, int, int*, char*) {
  g_optionsSeen = options;
  for (int i = 0; i < g_rows; ++i) {
    std::snprintf(list->szSubjectDN[i], sizeof list->szSubjectDN[i], "cn=user%d,ou=personal4IB,o=yessign,c=KR", i);
    std::snprintf(list->szIssuerDN[i], sizeof list->szIssuerDN[i], "cn=yessignCA,ou=AccreditedCA,o=yessign,c=KR");
    std::snprintf(list->szExpireDate[i], sizeof list->szExpireDate[i], "2099-12-31");
    std::snprintf(list->szSerial[i], sizeof list->szSerial[i], "%s", RowSerial(i).c_str());
  }
  list->nCount = g_rows;
  std::memcpy(serial, kTokenSerial, sizeof kTokenSerial);
  return 0;
}

namespace {

using plat::testop::Win;

TEST(TokenSerialSlot, TheSerialFollowsTheRowsOnlyWhileASlotIsLeft) {
  nimbra::test::ScratchMachine machine;
  ZRQV_SetLanguage(1033);
  plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  struct Case {
    int rows, opOption;
    bool kept;
  } cases[] = {{1, 0x40, true}, {3, 0x40, true}, {3, 0, false}, {4, 0x40, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, option " + std::to_string(c.opOption));
    auto state = std::make_unique<SelectUserCertState>();
    std::memset(state.get(), 0, sizeof *state);
    state->locationOptions = 0x200 | (1 << 28);
    state->opOption = c.opOption;
    g_rows = c.rows;
    int answer = 0;
    size_t shown = 0;
    nimui::test::RunLocationHarness(op, state.get(), 2, [&](Win& w) {
      answer = nimui::OnDlgCommandUSBToken(w.hwnd, state.get(), 2);
      shown = w.ReadList(3024).rows.size();
    });
    EXPECT_EQ(answer, c.rows);
    EXPECT_EQ(shown, size_t(c.rows));
    EXPECT_EQ(g_optionsSeen, c.opOption);
    const USBTokenCertList& l = state->usbTokenList;
    for (int i = 0; i < c.rows; ++i) EXPECT_EQ(std::string(l.szSerial[i]), RowSerial(i)) << "row " << i;
    if (c.rows < 4) {
      EXPECT_EQ(std::string(l.szSerial[c.rows]), c.kept ? kTokenSerial : "");
    }
    EXPECT_TRUE(std::all_of(std::begin(l.nReserved), std::end(l.nReserved), [](int32_t v) { return v == 0; }))
        << "nothing is written past the four slots";
    const auto* next = reinterpret_cast<const unsigned char*>(&state->pkcs11List);
    EXPECT_TRUE(std::all_of(next, next + 32, [](unsigned char b) { return b == 0; }));
    nimui::FreeSelectUserCertLists(state.get());
    nimui::test::DestroyLocationMenus(state.get());
  }
}

}  // namespace
