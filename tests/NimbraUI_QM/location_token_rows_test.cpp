// With opOption 0x40 the USB-token listing hands the token's log-in PIN back
// through its 128-character buffer: the storage-token switch keeps it in the
// PIN slot of every listed row (which the key cache reads), never in a serial
// slot, and the state's release wipes it. The certificate manager reads one
// set per token, so a listing of several rows comes from the stand-in below,
// linked into this program in place of the library's listing (and of the
// utility library's token check).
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

#include "free_check.h"
#include "location_harness.h"
#include "machine_fixture.h"

namespace {

int g_rows = 0;
int g_optionsSeen = -1;
const char* g_pinBack = "";
constexpr char kTokenPin[] = "tk-PIN-0123456789abcdef";  // the full 23 characters of a PIN slot
static_assert(sizeof kTokenPin == 24);
// As long as the listing's buffer takes (128 characters): too long for a PIN slot.
const char* LongTokenPin() {
  static char pin[129] = "";
  if (!pin[0]) std::memset(pin, 'p', 128);
  return pin;
}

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
  if (options & 0x40) std::memcpy(serial, g_pinBack, std::strlen(g_pinBack) + 1);
  return 0;
}

namespace {

using plat::testop::Win;

TEST(TokenPinSlots, TheHandedBackPinGoesToEveryRowsPinSlotAndIsWipedWithTheState) {
  nimbra::test::ScratchMachine machine;
  ZRQV_SetLanguage(1033);
  plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  struct Case {
    int rows, opOption;
    const char* pin;
    const char* kept;  // in every row's PIN slot
  } cases[] = {
      {1, 0x40, kTokenPin, kTokenPin},
      {4, 0x40, kTokenPin, kTokenPin},  // every slot, nothing past them
      {3, 0, kTokenPin, ""},            // not asked for: nothing handed back
      {2, 0x40, LongTokenPin(), ""},          // a cut PIN would be a wrong one: not kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, option " + std::to_string(c.opOption) + ", PIN of " +
                 std::to_string(std::strlen(c.pin)));
    auto state = std::make_unique<SelectUserCertState>();
    std::memset(state.get(), 0, sizeof *state);
    state->locationOptions = 0x200 | (1 << 28);
    state->opOption = c.opOption;
    g_rows = c.rows;
    g_pinBack = c.pin;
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
    for (int i = 0; i < c.rows; ++i) {
      EXPECT_EQ(std::string(l.szSerial[i]), RowSerial(i)) << "row " << i;
      EXPECT_STREQ(l.szTokenPIN[i], c.kept) << "row " << i;
    }
    for (int i = c.rows; i < 4; ++i) {
      EXPECT_STREQ(l.szSerial[i], "") << "slot " << i << " past the rows holds no PIN";
      EXPECT_STREQ(l.szTokenPIN[i], "") << "slot " << i;
    }
    EXPECT_TRUE(std::all_of(std::begin(l.nReserved), std::end(l.nReserved), [](int32_t v) { return v == 0; }))
        << "nothing is written past the four slots";
    const auto* next = reinterpret_cast<const unsigned char*>(&state->pkcs11List);
    EXPECT_TRUE(std::all_of(next, next + 32, [](unsigned char b) { return b == 0; }));
    nimui::test::DestroyLocationMenus(state.get());
    size_t hits = 0;
    {
      nimbra::test::FreeChecker check(c.pin);
      nimui::FreeSelectUserCertLists(state.get());
      state.reset();
      hits = check.hits();
    }
    if (nimbra::test::FreeChecker::available()) {
      EXPECT_EQ(hits, 0u) << "the state block is freed with the PIN in it";
    }
  }
  NIMBRA_SKIP_IF_NO_FREE_CHECK();
}

}  // namespace
