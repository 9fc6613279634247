// The certificate lists: the expiry state against today's date, every cell of
// every medium's rows (hidden columns too) with images and skip rules, single
// rows, the selected-row reader's bounds, and through the operator the
// column-click sort and the viewer opened by a double click.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/certinfo.h>
#include <tarvok/constants.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decoration.h"
#include "dialog_helpers.h"
#include "list_views.h"
#include "machine_fixture.h"
#include "select_state.h"
#include "templates.h"
#include "test_pki.h"
#include "seen_texts.h"

using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;
using plat::testop::Operator;
using plat::testop::Win;

// The viewer as the list calls it, recorded and then run: the program is
// linked with the viewer export wrapped.
struct ViewerCall {
  // The pointer alone is recorded, not the text behind it, so a test can check that exactly the
  // caller's buffer was handed on; EXPECT_EQ on two char pointers compares addresses.
  const char* address;
  int last;
};
// Shared by every test in the program and never emptied by the wrapper, so a test that counts
// calls has to clear it first.
std::vector<ViewerCall> g_viewerCalls;
// The linker's --wrap naming: calls to ZRGUI_Show_Certificate land in the __wrap_ function and
// __real_ reaches the export itself. Both need C linkage, since a mangled name would not match.
extern "C" int __real_ZRGUI_Show_Certificate(WORD, HWND, const KTO_BIN*, const char*, int);
extern "C" int __wrap_ZRGUI_Show_Certificate(WORD language, HWND parent, const KTO_BIN* cert, const char* address,
                                             int last) {
  // Recorded before the real viewer runs, so the entry is already there while the viewer's sheet
  // is open.
  g_viewerCalls.push_back({address, last});
  return __real_ZRGUI_Show_Certificate(language, parent, cert, address, last);
}

namespace {

// Written as escaped bytes so that the encoding of this source file cannot change them. As the
// issuer's cn it brings the id into the user cell of the device lists.
const std::string kBankCa = "\xB1\xE2\xBE\xF7\xC0\xBA\xC7\xE0 \xC0\xCE\xC1\xF5\xB1\xE2\xB0\xFC";
// The cn is the key of the issuer.tbl line the fixture writes, so rows with this issuer show
// "YesSign" in cell 4 and the plain cn in cell 5.
constexpr char kIssuerDn[] = "cn=yessignCA Class 1,ou=AccreditedCA,o=yessign,c=KR";
// Used as subject and issuer of one row at once. That row then shows the text 1143 as its kind,
// although its policy is the one that otherwise gives "Personal".
constexpr char kRootDn[] = "cn=CertRSA01,ou=ROOTCA,o=KISA,c=KR";
// The key of the policy.tbl line the fixture writes; a policy missing from that table, such as
// "9.9.9", shows the text 1376 instead.
constexpr char kPolicy[] = "1.2.410.200004.5.2.1.2";

// The UTC calendar date days from today, as the list records hold it.
std::string Day(int days, const char* tail = "") {
  // Steps of 86400 seconds on the UTC clock, so Day(-1) is yesterday's UTC date whatever the local
  // zone is.
  std::time_t t = std::time(nullptr) + std::time_t(days) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions. The tail adds a time of
  // day, as in Day(-1, " 23:59:59").
  std::snprintf(out, sizeof out, "%04d-%02d-%02d%s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tail);
  return out;
}

// Reads the text in the language currently set, so expectations built with it follow
// ZRQV_SetLanguage. The buffer starts empty, so a load that writes nothing gives an empty string.
std::string T(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(ZRQV_GetLanguage(), 0, id, 0, buf, sizeof buf);
  return buf;
}

using Row = std::vector<std::string>;

// The time zone stays pinned for the whole run: the expiry state converts
// with local time.
class PinnedZone : public ::testing::Environment {
 public:
  void SetUp() override {
    // POSIX zone strings count westward, so "KST-9" means nine hours ahead of UTC: 12:26:40 UTC
    // becomes 21:26:40 local time. tzset makes the C library take the new value.
    setenv("TZ", "KST-9", 1);
    tzset();
  }
};
// The initialiser registers the environment before main starts the tests, and gtest takes
// ownership of the object. The variable exists just to run that call.
[[maybe_unused]] const auto* const kZone = ::testing::AddGlobalTestEnvironment(new PinnedZone);

// The states are 0 for valid, 1 for expired and 2 for expiring soon. Soon covers today up to 29
// days ahead, and 30 days is valid again. Whole dates decide: yesterday at 23:59:59 is expired,
// while today at 00:00:01 still counts as soon. Incomplete dates and those outside the usable
// range come out as 0, but an empty one as 1.
TEST(ExpiryState, ThresholdsFromTodaysUtcDate) {
  struct Case {
    std::string validTo;
    int state;
  } cases[] = {
      {Day(30), 0},  {Day(29), 2}, {Day(0), 2}, {Day(-1), 1}, {Day(-1, " 23:59:59"), 1},
      {Day(0, " 00:00:01"), 2},  {"2030", 0},  {"2030-", 0},  {"", 1} /* 2000-01-01 */,
      {"****-**-**", 0} /* an encrypted entry's date */,  {"1969-12-31", 0},  {"3001-01-01", 0},
      {"99999999999-2147483647-2147483647", 0},  {"2030-99999999999-1", 0},
  };
  // A null text buffer of size 0 asks for the state alone.
  for (const Case& c : cases) EXPECT_EQ(IsCertExpired("issuer", "", c.validTo.c_str(), nullptr, 0), c.state) << c.validTo;
  // English is set so that the texts can be compared with literals. The list fixture sets 1042
  // again in its constructor, so this choice does not reach its tests.
  ZRQV_SetLanguage(1033);
  char text[64] = "";
  EXPECT_EQ(IsCertExpired(nullptr, nullptr, Day(-3).c_str(), text, sizeof text), 1);
  EXPECT_STREQ(text, "Expired");
  // Four bytes hold three characters and the terminator, which is why "Exp" is what remains.
  char small[4] = "zzz";
  IsCertExpired(nullptr, nullptr, Day(3).c_str(), small, sizeof small);
  EXPECT_STREQ(small, "Exp") << "cut to the buffer, terminated";
  char untouched[4] = "zzz";
  // With size 0 nothing may be written, not even a terminator, so the old content has to survive.
  IsCertExpired(nullptr, nullptr, Day(3).c_str(), untouched, 0);
  EXPECT_STREQ(untouched, "zzz");
}

// Gives each test a fresh select dialog with an empty list. The lookup tables are written and the
// language is set before any row is filled, because the cells depend on both.
class ListViews : public ::testing::Test {
 protected:
  ListViews() {
    const std::string conf = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\conf\\";
    machine.PutFile(conf + "policy.tbl", std::string(kPolicy) + ":Personal\n");
    machine.PutFile(conf + "issuer.tbl", "yessignCA Class 1:YesSign\n");
    ZRQV_SetLanguage(1042);
    // Created modeless and without a dialog procedure: the dialog only holds the list control
    // here, and the tests call the fillers directly.
    dlg = CreateDialogParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kSelectDialog), 0, nullptr, 0);
    list = GetDlgItem(dlg, nimui::kCertListId);
    // Text ids and widths in pairs for the four visible columns. Rows still carry eight cells, the
    // last four being hidden data.
    SetListViewColumn4(0, list, 1137, 95, 1138, 130, 1139, 75, 1140, 80);
  }
  // Destroying the dialog takes its child list with it. The scratch machine is a member, so it
  // outlives this body.
  ~ListViews() override { DestroyWindow(dlg); }

  // The cells run: kind, state, user, expiry date, issuer's display name, issuer's cn, subject DN,
  // certificate type. The signer, signed-file and recovery fillers use some of these positions
  // differently.
  std::vector<Row> Cells() const {
    std::vector<Row> out;
    for (auto& r : Win(dlg).ReadList(nimui::kCertListId).rows) out.push_back(r.cells);
    return out;
  }
  // For certificate rows the image number equals the expiry state: 0 valid, 1 expired, 2 soon.
  // Signed-file rows use 0 for signed and 1 for unsigned.
  std::vector<int> Images() const {
    std::vector<int> out;
    for (auto& r : Win(dlg).ReadList(nimui::kCertListId).rows) out.push_back(r.image);
    return out;
  }
  std::vector<std::string> Column(int c) const {
    std::vector<std::string> out;
    for (auto& r : Cells()) out.push_back(r[size_t(c)]);
    return out;
  }
  // Removes the rows only; the columns stay, so another filler can run straight away.
  void Clear() { SendMessageA(list, LVM_DELETEALLITEMS, 0, 0); }

  ScratchMachine machine{MachineSpec{.os = MachineSpec::Os::WinXP}};
  HWND dlg = 0, list = 0;
};

// Owns one list allocated by the library and frees it at the end of the scope. The capacity is
// fixed at construction and Add does not check it, so a test must not add more than cap entries.
struct HardList {
  HardCertDNList* l = nullptr;
  explicit HardList(int cap) { ZRQV_InitHardCertDNList(cap, &l); }
  ~HardList() { ZRQV_FreeHardCertDNList(l); }
  void Add(const char* dn, const char* issuer, const std::string& validTo, int type, const char* policy = kPolicy) {
    // Takes the next free slot and raises the count in one step, so nCount always matches the
    // slots written.
    int i = l->nCount++;
    std::strcpy(l->ppDNArr[i], dn);
    std::strcpy(l->ppIssuerDNArr[i], issuer);
    std::strcpy(l->ppExpireDateArr[i], validTo.c_str());
    std::strcpy(l->ppPolicyArr[i], policy);
    l->pHardCertType[i] = type;
  }
};

TEST_F(ListViews, HardDiskRowsRootRowSkipsAndStartIndex) {
  HardList h(5);
  h.Add("cn=hong,ou=personal,o=yessign,c=KR", kIssuerDn, Day(100), 1);
  h.Add(kRootDn, kRootDn, "2031-12-31", 2);
  // No cn in either name and a policy outside the table: the row falls back to the ou for user and
  // issuer and to the unknown text for its kind.
  h.Add("ou=only ou,o=yessign,c=KR", "ou=Issuing OU,o=x,c=KR", Day(-2), 3, "9.9.9");
  // Neither cn nor ou, so there is nothing to show as the user and the row is skipped. The type
  // "4" is therefore absent from the expected rows.
  h.Add("o=no name,c=KR", kIssuerDn, Day(100), 4);
  h.Add("cn=soon,o=yessign,c=KR", kIssuerDn, Day(5), 5);
  EXPECT_EQ(SetListViewPubItems_HARD(list, h.l, 0), 0);
  const std::string valid = T(10253), expired = T(10254), soon = T(10255), unknown = T(1376);
  std::vector<Row> want = {
      {"Personal", valid, "hong", Day(100), "YesSign", "yessignCA Class 1", "cn=hong,ou=personal,o=yessign,c=KR", "1"},
      {T(1143), valid, "CertRSA01", "2031-12-31", "CertRSA01", "CertRSA01", kRootDn, "2"},
      {unknown, expired, "only ou", Day(-2), "Issuing OU", "Issuing OU", "ou=only ou,o=yessign,c=KR", "3"},
      {"Personal", soon, "soon", Day(5), "YesSign", "yessignCA Class 1", "cn=soon,o=yessign,c=KR", "5"},
  };
  EXPECT_EQ(Cells(), want);
  EXPECT_EQ(Images(), (std::vector<int>{0, 0, 1, 2}));

  // hideExpired: the next certificate takes the dropped one's index; rows go
  // in from the start index, before the rows already there.
  Clear();
  nimui::SetListViewItem(list, kPolicy, "first", Day(50).c_str(), "x", nullptr, 0);
  nimui::SetListViewItem(list, kPolicy, "last", Day(50).c_str(), "x", nullptr, 1);
  // Start index 1 with expired rows hidden: "hong" goes to 1 and "CertRSA01" to 2, the expired and
  // the nameless entries use no index, "soon" goes to 3, and "last" is pushed from 1 to 4.
  nimui::SetListViewPubItems_HARD_EX(list, h.l, 1, 1);
  EXPECT_EQ(Column(2), (std::vector<std::string>{"first", "hong", "CertRSA01", "soon", "last"}));
  Clear();
  // A null list adds no rows.
  SetListViewPubItems_HARD(list, nullptr, 0);
  EXPECT_TRUE(Cells().empty());
}

TEST_F(ListViews, NickNameKeyPairAndFolderLists) {
  HardCertNickNameList* nn = nullptr;
  ASSERT_EQ(ZRQV30_InitHardCertNickNameList(3, &nn), 0);
  auto addNick = [&](const char* name, const char* issuer, const std::string& date) {
    int i = nn->nCount++;
    std::strcpy(nn->ppSubject[i], name);
    std::strcpy(nn->ppIssuer[i], issuer);
    std::strcpy(nn->ppExpireDateArr[i], date.c_str());
    std::strcpy(nn->ppLabelArr[i], kPolicy);
  };
  // Three entries for three cases: a plain one, one without an issuer, which is skipped, and one
  // with a masked date, which is kept and shown as valid.
  addNick("kim", "yessignCA Class 1", Day(40));
  addNick("lee", "", Day(40));
  addNick("park", "yessignCA Class 1", "****-**-**");
  HardList store(1);
  store.Add("cn=store,o=x,c=KR", kIssuerDn, Day(40), 9);
  // Both lists are given, yet the store's row does not appear: the nick-name list takes precedence
  // and the second list serves only when the first is null.
  SetListViewPriItems_HARD(list, nn, store.l, 0);
  std::vector<Row> want = {
      {"Personal", T(10253), "kim", Day(40), "YesSign", "yessignCA Class 1", "", ""},
      {"Personal", T(10253), "park", "****-**-**", "YesSign", "yessignCA Class 1", "", ""},
  };
  EXPECT_EQ(Cells(), want) << "the nick-name list alone; the empty issuer skipped";
  Clear();
  // Now the store list is used. Its row carries the certificate type in cell 7, which nick-name
  // rows leave empty.
  SetListViewPriItems_HARD(list, nullptr, store.l, 0);
  EXPECT_EQ(Column(7), (std::vector<std::string>{"9"}));
  ZRQV30_FreeHardCertNickNameList(nn);

  FileCertPEMList* pairs = nullptr;
  FileCertList* folders = nullptr;
  ASSERT_EQ(ZRQV_InitFileCertPEMList(3, &pairs), 0);
  ASSERT_EQ(ZRQV_InitFileCertList(1, &folders), 0);
  auto addPair = [&](const char* name, const std::string& date) {
    int i = pairs->nCount++;
    std::strcpy(pairs->ppNameArr[i], name);
    std::strcpy(pairs->ppIssuerNameArr[i], "yessignCA Class 1");
    std::strcpy(pairs->ppExpireDateArr[i], date.c_str());
    std::strcpy(pairs->ppLabelArr[i], kPolicy);
  };
  addPair("one", Day(60));
  addPair("two", "");
  addPair("three", Day(60));
  folders->nCount = 1;
  std::strcpy(folders->ppDNArr[0], "cn=folder,o=x,c=KR");
  std::strcpy(folders->ppIssuerDNArr[0], kIssuerDn);
  std::strcpy(folders->ppExpireDateArr[0], Day(60).c_str());
  std::strcpy(folders->ppPolicyArr[0], kPolicy);
  Clear();
  // "two" has no date, so neither "three" nor the folder's certificate after the pairs is reached.
  SetListViewPriItem_FILE(list, pairs, folders, 0);
  EXPECT_EQ(Column(2), (std::vector<std::string>{"one"})) << "an entry without a date ends the whole fill";
  // Cutting the count to the first entry removes the undated one, so the pairs run to their end
  // and the folder list follows. Only the folder's row has a subject DN.
  pairs->nCount = 1;
  Clear();
  SetListViewPriItem_FILE(list, pairs, folders, 0);
  EXPECT_EQ(Cells(), (std::vector<Row>{
                         {"Personal", T(10253), "one", Day(60), "YesSign", "yessignCA Class 1", "", ""},
                         {"Personal", T(10253), "folder", Day(60), "YesSign", "yessignCA Class 1", "cn=folder,o=x,c=KR", ""},
                     }));
  Clear();
  SetListViewPubItmes_FILE(list, folders, 0);
  EXPECT_EQ(Column(6), (std::vector<std::string>{"cn=folder,o=x,c=KR"}));
  ZRQV_FreeFileCertPEMList(pairs);
  ZRQV_FreeFileCertList(folders);
}

// Each device filler over its flat list: the bank CA's rows show the id, the
// others the plain cn (never the ou); the count is bounded by the capacity.
TEST_F(ListViews, DeviceListsBankRuleAndCapacity) {
  // The bank's name as cn, so that the bank rule applies to the rows that use this issuer.
  const std::string bankIssuer = "cn=" + kBankCa + ",ou=x,c=KR";
  // Generic because the six list types share field names but no base type. Entries repeat every
  // three: a bank certificate with an id, an expired one from another CA that also has an id, and
  // one with only an ou.
  auto fill = [&](auto& l, int count) {
    const char* subjects[] = {"cn=hong,id=abc123,o=x,c=KR", "cn=kim,id=zz,o=x,c=KR", "ou=only,o=x,c=KR"};
    for (int i = 0; i < count; ++i) {
      std::strcpy(l.szSubjectDN[i], subjects[i % 3]);
      std::strcpy(l.szIssuerDN[i], i % 3 == 0 ? bankIssuer.c_str() : kIssuerDn);
      std::strcpy(l.szExpireDate[i], (i % 3 == 1 ? Day(-1) : Day(90)).c_str());
      std::strcpy(l.szPolicy[i], kPolicy);
    }
    l.nCount = count;
  };
  // Expected users for the three patterns. The id of "kim" is not shown, as its issuer is not the
  // bank, and the ou-only subject gives an empty cell here, unlike in the hard disk list.
  const std::vector<std::string> users = {"hong[abc123]", "kim", ""};
  struct Case {
    const char* name;
    std::function<void()> run;
    int capacity;
  };
  // Allocated on the heap because the flat lists hold all their entries inline; make_unique also
  // zeroes these plain structs.
  auto sccl = std::make_unique<SmartCardCertList>();
  auto cspl = std::make_unique<CSPDNList>();
  auto vscl = std::make_unique<VirtualSmartCardList>();
  auto usbl = std::make_unique<USBTokenCertList>();
  auto p11l = std::make_unique<PKCS11CertList>();
  auto mpl = std::make_unique<MobilePhoneCertList>();
  fill(*sccl, 3), fill(*cspl, 3), fill(*vscl, 3), fill(*usbl, 4), fill(*p11l, 3), fill(*mpl, 4);
  // The counts claim nine entries while four are filled. The fillers must stop at their capacity
  // of four instead of reading on.
  usbl->nCount = 9, mpl->nCount = 9;
  Case cases[] = {
      {"IC card", [&] { SetListViewICCardItems(list, sccl.get(), 0); }, 3},
      {"CSP", [&] { SetListViewCSPItems(list, cspl.get(), 0); }, 3},
      {"VSC", [&] { SetListViewVSCItems(list, vscl.get(), 0); }, 3},
      {"USB token", [&] { SetListViewUSBTokenItems(list, usbl.get(), 0); }, 4},
      {"PKCS#11", [&] { SetListViewPKCS11Items(list, p11l.get(), 0); }, 3},
      {"phone", [&] { SetListViewMobilePhoneItems(list, mpl.get(), 0); }, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    c.run();
    auto cells = Cells();
    ASSERT_EQ(int(cells.size()), c.capacity);
    for (int i = 0; i < c.capacity; ++i) {
      EXPECT_EQ(cells[size_t(i)][2], users[size_t(i % 3)]);
      EXPECT_EQ(cells[size_t(i)][5], i % 3 == 0 ? kBankCa : "yessignCA Class 1");
      EXPECT_EQ(cells[size_t(i)][7], "");
    }
    // Row 1 is the "kim" pattern dated yesterday, so it has to show the expired image.
    EXPECT_EQ(Images()[1], 1);
  }
  Clear();
  // With expired rows hidden, "kim" drops out and the two others close up.
  nimui::SetListViewICCardItems_EX(list, sccl.get(), 0, 1);
  EXPECT_EQ(Column(2), (std::vector<std::string>{"hong[abc123]", ""})) << "hideExpired";
}

TEST_F(ListViews, SingleRowsDuplicatesAndTheRecoveryRow) {
  const std::string d = Day(40);
  // The first two calls are identical and give one row. A null DN differs from "cn=hong,c=KR" and
  // gives a second row with an empty cell 6; the call with an empty DN then adds nothing more.
  nimui::SetListViewItem(list, kPolicy, "hong", d.c_str(), "yessignCA Class 1", "cn=hong,c=KR", 0);
  nimui::SetListViewItem(list, kPolicy, "hong", d.c_str(), "yessignCA Class 1", "cn=hong,c=KR", 0);
  nimui::SetListViewItem(list, kPolicy, "hong", d.c_str(), "yessignCA Class 1", nullptr, 1);
  nimui::SetListViewItem(list, kPolicy, "hong", d.c_str(), "yessignCA Class 1", "", 2);
  // An empty date, and in the next call a null policy, each keep the row out.
  nimui::SetListViewItem(list, kPolicy, "hong", "", "yessignCA Class 1", "cn=x", 2);
  nimui::SetListViewItem(list, nullptr, "hong", d.c_str(), "yessignCA Class 1", "cn=y", 2);
  // The two calls for "lee" differ only in the type, and a single row remains, showing type 7.
  nimui::SetListViewItemEx(list, kPolicy, "lee", d.c_str(), "yessignCA Class 1", "cn=lee,c=KR", 0, 2);
  nimui::SetListViewItemEx(list, kPolicy, "lee", d.c_str(), "yessignCA Class 1", "cn=lee,c=KR", 7, 2);
  EXPECT_EQ(Cells(), (std::vector<Row>{
                         {"Personal", T(10253), "hong", d, "YesSign", "yessignCA Class 1", "cn=hong,c=KR", ""},
                         {"Personal", T(10253), "hong", d, "YesSign", "yessignCA Class 1", "", ""},
                         {"Personal", T(10253), "lee", d, "YesSign", "yessignCA Class 1", "cn=lee,c=KR", "7"},
                     }));
  Clear();
  // The fixture's list has eight columns; the recovery rows need a ninth for the serial.
  nimui::InsertListViewColumn(0, list, 8, LVCFMT_LEFT, 0, "serial");
  // An empty serial keeps this row out, so only the next call shows. There the user cell stays
  // empty for a subject without a cn, while the issuer does fall back to its ou, and cell 7 holds
  // the issuer DN in place of a type.
  nimui::SetListViewRecoverItem(list, kPolicy, "cn=hong,o=x,c=KR", kIssuerDn, "", d.c_str(), 0);
  nimui::SetListViewRecoverItem(list, kPolicy, "ou=x,c=KR", "ou=Recover OU,c=KR", "0a1b", Day(-4).c_str(), 0);
  EXPECT_EQ(Cells(), (std::vector<Row>{{"Personal", T(10254), "", Day(-4), "Recover OU", "Recover OU", "ou=x,c=KR",
                                        "ou=Recover OU,c=KR", "0a1b"}}));
}

TEST_F(ListViews, SelectedRowReaderStaysInsideItsBuffers) {
  // -1 is the answer for a list without rows; with rows but no selection it is -2.
  EXPECT_EQ(nimui::GetListViewSelectedItem(list, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  // Both values are longer than the reader's buffers: 300 characters against 128 bytes for the
  // user, 5003 against 4096 for the DN.
  const std::string user(300, 'u'), dn = "cn=" + std::string(5000, 'd');
  nimui::SetListViewItemEx(list, kPolicy, user.c_str(), Day(20).c_str(), "issuer", dn.c_str(), 42, 0);
  nimui::SetListViewItem(list, kPolicy, "other", Day(20).c_str(), "issuer", "cn=other", 1);
  EXPECT_EQ(nimui::GetListViewSelectedItem(list, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -2);
  LVITEMA sel{};
  // The mask names the bits to change; without it the control would ignore the state.
  sel.state = sel.stateMask = LVIS_SELECTED;
  SendMessageA(list, LVM_SETITEMSTATE, 0, LPARAM(&sel));

  // A buffer of n usable bytes followed by 16 marker bytes. intact(n) is given the same n and
  // reports whether a write ran past the end.
  struct Guarded {
    std::vector<char> bytes;
    explicit Guarded(size_t n) : bytes(n + 16, '#') {}
    char* p() { return bytes.data(); }
    bool intact(size_t n) const {
      for (size_t i = n; i < bytes.size(); ++i)
        if (bytes[i] != '#') return false;
      return true;
    }
  };
  Guarded kind(128), u(128), valid(128), issuer(128), issuerCN(128), big(4096), small(1024), type(128);
  EXPECT_EQ(nimui::GetListViewSelectedItem(list, kind.p(), u.p(), valid.p(), issuer.p(), issuerCN.p(), big.p(), type.p()), 0);
  // 127 characters and the terminator fill the 128 bytes exactly; the DN is cut in the same way at
  // 4095.
  EXPECT_EQ(std::string(u.p()), user.substr(0, 127));
  EXPECT_EQ(std::string(big.p()), dn.substr(0, 4095));
  EXPECT_STREQ(type.p(), "42");
  EXPECT_STREQ(valid.p(), Day(20).c_str());
  for (Guarded* g : {&kind, &u, &valid, &issuer, &issuerCN, &type}) EXPECT_TRUE(g->intact(128));
  EXPECT_TRUE(big.intact(4096));
  // Null outputs are skipped, and this form takes the size of the DN buffer, so the cut moves to
  // 1023 characters.
  EXPECT_EQ(nimui::GetListViewSelectedItem(list, nullptr, nullptr, nullptr, nullptr, nullptr, small.p(), 1024), 0);
  EXPECT_EQ(std::string(small.p()), dn.substr(0, 1023));
  EXPECT_TRUE(small.intact(1024));
}

// The signing-information and file lists read the certificates themselves:
// a certificate the toolkit cannot read ends a DER list; signer rows carry
// the signing time in local time; file rows carry one icon each.
TEST_F(ListViews, InformationDialogLists) {
  nimbra::test::TempDir tmp;
  nimbra::test::TestCa ca(tmp.path() / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
  ASSERT_TRUE(ca.ok()) << ca.error();
  auto hong = ca.Issue("/C=KR/O=yessign/OU=personal/CN=hong", {.policies = {kPolicy}});
  // Without a cn in the subject, the user cell is expected to show the ou, "solo".
  auto solo = ca.Issue("/C=KR/O=yessign/OU=solo", {.policies = {kPolicy}});
  ASSERT_FALSE(hong.der.empty());
  ASSERT_FALSE(solo.der.empty());
  // These only point into the vectors of hong and solo, so both have to stay alive and unchanged
  // through the test.
  KTO_BIN ders[2] = {{uint32_t(hong.der.size()), hong.der.data()}, {uint32_t(solo.der.size()), solo.der.data()}};
  // Builds the expected row from the toolkit's own reading of the certificate, because the expiry
  // date and the DN's spelling come from the issued certificate. notAfter is cut at its first
  // space to leave the date.
  auto row = [&](const KTO_BIN& der, const std::string& user) {
    auto info = std::make_unique<KTO_CERT_INFO>();
    EXPECT_EQ(KTO_ExtractCertInfo(0, nullptr, der.data, int(der.length), 1, info.get()), 0);
    std::string valid(info->notAfter);
    valid = valid.substr(0, valid.find(' '));
    return Row{"Personal", T(10253), user, valid, "YesSign", "yessignCA Class 1", info->subjectDN, ""};
  };
  const Row hongRow = row(ders[0], "hong"), soloRow = row(ders[1], "solo");

  KTO_Certificate* decoded[2] = {};
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(KTO_ASN_DecodePDU(reinterpret_cast<void**>(&decoded[i]), &ders[i], KTO_PDU_CERTIFICATE), 0);
  nimui::SetListViewCertList(list, 2, decoded, 0);
  EXPECT_EQ(Cells(), (std::vector<Row>{hongRow, soloRow}));
  // Freed only after the fill and the comparison have used them.
  for (auto* c : decoded) KTO_ASN_FreePDU(c, KTO_PDU_CERTIFICATE);

  unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  KTO_BIN bad{sizeof junk, junk};
  // The unreadable entry stands between two good ones, so the result tells apart stopping and
  // skipping: "hong" would appear if the filler merely skipped it.
  KTO_BIN* withBad[3] = {&ders[1], &bad, &ders[0]};
  Clear();
  nimui::SetListViewCertListEx(list, 3, nullptr, withBad, 0);
  EXPECT_EQ(Cells(), (std::vector<Row>{soloRow})) << "the unreadable certificate ends the list";

  // Built last to first, since first.next needs the address of second. The list itself starts at
  // first, so "hong" is row 0.
  KTO_CMS_SIGNER_INFO second{};
  second.certificate = ders[1];
  second.signingTime = 1700000000;  // 2023-11-14 22:13:20 UTC
  KTO_CMS_SIGNER_INFO first{};
  first.certificate = ders[0];
  first.signingTime = 1600000000;  // 2020-09-13 12:26:40 UTC
  first.next = &second;
  Clear();
  nimui::SetListViewSignerInfos(list, 2, &first, 0);
  auto cells = Cells();
  ASSERT_EQ(cells.size(), 2u);
  // The signing time takes cell 4 and moves the issuer cells and the DN one place on; no cell is
  // left for the type.
  EXPECT_EQ(cells[0], (Row{"Personal", T(10253), "hong", hongRow[3], "2020-09-13 21:26:40", "YesSign",
                           "yessignCA Class 1", hongRow[6]}));
  // The nine hours of the pinned zone carry this time past midnight, so the date changes as well.
  EXPECT_EQ(cells[1][4], "2023-11-15 07:13:20");

  // The array form of make_unique zeroes the entries, so the second file has no signature data and
  // shows an empty state and image 1.
  auto files = std::make_unique<SignedFileEntry[]>(2);
  std::strcpy(files[0].displayName, "a.txt");
  files[0].size = 1234;
  files[0].time = 1600000000;
  files[0].cms = ders[0];  // any bytes mark the file as signed
  files[0].signers.certificate = ders[0];
  std::strcpy(files[1].path, "C:\\docs\\b.txt");
  std::strcpy(files[1].displayName, "b.txt");
  files[1].size = 7;
  files[1].time = 1700000000;
  Clear();
  nimui::SetListViewSignedFiles(dlg, list, files.get(), 2, 0);
  EXPECT_EQ(Cells(), (std::vector<Row>{{"a.txt", T(10253), "1234", "2020-09-13 21:26:40", T(1239), "", "", ""},
                                       {"b.txt", "", "7", "2023-11-15 07:13:20", "", "", "", ""}}));
  EXPECT_EQ(Images(), (std::vector<int>{0, 1}));
}

// ---- through the operator: sort and view ----

struct SortRowSpec {
  std::string user, validTo;
};
// Rows for the dialog procedure, which has no captures and so reads them from here. A test sets
// them before Run.
std::vector<SortRowSpec> g_rows;
bool g_recovery = false;  // the rows of the recovery list: nine columns, the serial last

// A small select dialog around the real list functions: it fills the list at start, passes
// notifications to the list handler and the View command to its handler, and ends on either
// closing button. What is filled depends on certLocation, g_recovery and g_rows.
INT_PTR CALLBACK ListDialogProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  // The state the list handlers also work on. It outlives the dialog, so tests zero it before Run
  // and can inspect it afterwards.
  SelectUserCertState& s = nimui::sucSign;
  switch (msg) {
    case WM_INITDIALOG: {
      HWND list = GetDlgItem(dlg, nimui::kCertListId);
      s.hDlg = dlg;
      nimui::LoadLocationBitmaps(nimui::ModuleHandle(), list, &s.buttonImages, "");
      SetListViewColumn4(0, list, 1137, 95, 1138, 130, 1139, 75, 1140, 80);
      SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
      // 16 is a column's state before it is sorted; a column sorted ascending holds 17.
      for (int k = 0; k < 8; ++k) s.sortStates[k] = 16;
      s.listIdle = 1;
      // The medium's rows come from the list that a later view fetches the certificate from.
      if (s.certLocation == 2) nimui::SetListViewICCardItems_EX(list, s.item.sccl, 0, 0);
      if (s.certLocation == 8 || s.certLocation == 12) nimui::SetListViewPKCS11Items_EX(list, &s.pkcs11List, 0, 0);
      if (g_recovery) {
        nimui::InsertListViewColumn(0, list, 8, LVCFMT_LEFT, 0, "serial");
        int row = 0;
        for (const auto& r : g_rows) {
          std::string dn = "cn=" + r.user + ",c=KR", serial = "serial-" + r.user;
          nimui::SetListViewRecoverItem(list, kPolicy, dn.c_str(), kIssuerDn, serial.c_str(), r.validTo.c_str(), row++);
        }
        return TRUE;
      }
      int i = 0;
      for (const auto& r : g_rows) {
        // The appended index makes every DN different, so no row is dropped as a duplicate.
        std::string dn = "cn=" + r.user + std::to_string(i);
        // The last argument ties the row to its place in g_rows, which lets the sort test check
        // that this link moves with the row.
        nimui::SetListViewItem(list, kPolicy, r.user.empty() ? "blank" : r.user.c_str(), r.validTo.c_str(), "ca",
                               dn.c_str(), i, {nimui::kRowFromList, i});
        // The row goes in with the user "blank" and the cell is emptied afterwards through the
        // control, so the sort meets a really empty cell.
        if (r.user.empty()) {
          LVITEMA sub{};
          sub.iSubItem = 2;
          sub.pszText = const_cast<char*>("");
          SendMessageA(list, LVM_SETITEMTEXTA, WPARAM(i), LPARAM(&sub));
        }
        ++i;
      }
      return TRUE;
    }
    case WM_NOTIFY:
      return nimui::OnListViewNotify(dlg, reinterpret_cast<NMHDR*>(lp), int(wp), s.certLocation, &s.hDlg, &s);
    case WM_COMMAND:
      if (LOWORD(wp) == 3073) nimui::OnCommandView(dlg, &s);
      if (LOWORD(wp) == 1017 || LOWORD(wp) == 1007) {
        // The bitmaps loaded at start are released here, while the dialog still exists.
        nimui::FreeLocationBitmaps(&s.buttonImages);
        EndDialog(dlg, LOWORD(wp));
      }
      return TRUE;
    default:
      return FALSE;
  }
}

class ListDialog : public ListViews {
 protected:
  // Modal: it returns only when the dialog ends, so the operator's handlers must be registered
  // before this call. The result is the id of the button that closed it.
  INT_PTR Run() {
    return DialogBoxParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kSelectDialog), 0, ListDialogProc, 0);
  }
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

// Ascending, descending, ascending on one column, then another ascending; the
// image, the selection and the entry a row stands for go with their
// certificate; a blank cell and a certificate expired since the fill stay
// after the ordered rows.
TEST_F(ListDialog, ColumnClicksSortEveryRowOnce) {
  std::memset(&nimui::sucSign, 0, sizeof nimui::sucSign);
  g_rows = {{"b", Day(50)}, {"a", Day(10)}, {"", Day(70)}, {"c", Day(40)}, {"d", Day(-5)}, {"a2", Day(90)}};
  std::vector<std::vector<std::string>> users, dates;
  std::vector<std::vector<int>> images;
  std::vector<std::string> selected;
  op.OnDialog(nimui::kSelectDialog, [&](Win& w) {
    // Selects "b" before any sorting, so that its selection can be followed through all four
    // orders.
    ASSERT_TRUE(w.ClickRow(nimui::kCertListId, 0));  // "b"
    // Takes down the order, dates, images and selection after a click, and checks for each row
    // that its entry still leads to the g_rows element with the same user.
    auto record = [&] {
      auto data = w.ReadList(nimui::kCertListId);
      std::vector<std::string> u, d;
      std::vector<int> im;
      for (auto& r : data.rows) u.push_back(r.cells[2]), d.push_back(r.cells[3]), im.push_back(r.image);
      for (size_t r = 0; r < data.rows.size(); ++r) {
        const nimui::ListEntry e = nimui::ListEntryOf(w.Item(nimui::kCertListId), int(r));
        ASSERT_EQ(e.listKind, nimui::kRowFromList);
        ASSERT_LT(size_t(e.index), g_rows.size());
        EXPECT_EQ(g_rows[size_t(e.index)].user, data.rows[r].cells[2]) << "row " << r;
      }
      users.push_back(u), dates.push_back(d), images.push_back(im);
      selected.push_back(data.selected >= 0 ? data.rows[size_t(data.selected)].cells[2] : "none");
    };
    // Three clicks on the user column, then one on the date column; each click is recorded before
    // the next.
    for (int i = 0; i < 3; ++i) w.ClickHeader(nimui::kCertListId, 2), record();
    w.ClickHeader(nimui::kCertListId, 3), record();
    w.Click(1017);
  });
  EXPECT_EQ(Run(), 1017);
  using V = std::vector<std::string>;
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[0], (V{"a", "a2", "b", "c", "", "d"}));
  // Only the ordered rows are reversed. The blank cell and the expired "d" keep their places at
  // the end.
  EXPECT_EQ(users[1], (V{"c", "b", "a2", "a", "", "d"}));
  EXPECT_EQ(users[2], (V{"a", "a2", "b", "c", "", "d"}));
  // Sorted by date, the row without a user has a value in the clicked column, so it takes its
  // ordinary place at Day(70). The expired row still comes last although its date is the earliest.
  EXPECT_EQ(dates[3], (V{Day(10), Day(40), Day(50), Day(70), Day(90), Day(-5)}));
  // "a" expires in 10 days and brings image 2 to the top; "d" is expired and keeps image 1 at the
  // bottom.
  EXPECT_EQ(images[0], (std::vector<int>{2, 0, 0, 0, 0, 1}));
  EXPECT_EQ(selected, (V{"b", "b", "b", "b"}));
  // Sorting by date marks column 3 and puts column 2 back to its unsorted state.
  EXPECT_EQ(nimui::sucSign.sortStates[3], 17);
  EXPECT_EQ(nimui::sucSign.sortStates[2], 16);
  EXPECT_EQ(nimui::sucSign.listIdle, 1);
}

// The recovery list's ninth column (the serial) moves with its row.
TEST_F(ListDialog, TheRecoveryListsSerialStaysWithItsRow) {
  std::memset(&nimui::sucSign, 0, sizeof nimui::sucSign);
  g_rows = {{"kim", Day(50)}, {"choi", Day(60)}, {"ahn", Day(70)}};
  g_recovery = true;
  std::vector<Row> rows;
  op.OnDialog(nimui::kSelectDialog, [&](Win& w) {
    w.ClickHeader(nimui::kCertListId, 2);
    for (auto& r : w.ReadList(nimui::kCertListId).rows) rows.push_back(r.cells);
    w.Click(1017);
  });
  EXPECT_EQ(Run(), 1017);
  // Reset at once, because the procedure would otherwise build recovery rows for the tests that
  // follow.
  g_recovery = false;
  ASSERT_EQ(rows.size(), 3u);
  for (const Row& r : rows) {
    ASSERT_EQ(r.size(), 9u);
    // Serial and DN were both made from the user's name, so a cell left behind by the sort would
    // no longer match its row.
    EXPECT_EQ(r[8], "serial-" + r[2]);
    EXPECT_EQ(r[6], "cn=" + r[2] + ",c=KR");
  }
  EXPECT_EQ(rows[0][2], "ahn");
}

TEST_F(ListDialog, DoubleClickViewsTheRowWithTheViewerOptionAndViewWithoutSelectionSaysSo) {
  nimbra::test::TempDir tmp;
  nimbra::test::TestCa ca(tmp.path() / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
  ASSERT_TRUE(ca.ok()) << ca.error();
  auto cert = ca.Issue("/C=KR/O=yessign/OU=personal/CN=hong", {.policies = {kPolicy}});
  ASSERT_FALSE(cert.der.empty());
  auto sccl = std::make_unique<SmartCardCertList>();
  std::strcpy(sccl->szSubjectDN[0], "cn=hong,ou=personal,o=yessign,c=KR");
  std::strcpy(sccl->szIssuerDN[0], kIssuerDn);
  // The viewer needs the certificate itself, so the DER and its length go into the list beside the
  // texts shown in the row.
  std::memcpy(sccl->certDER[0], cert.der.data(), cert.der.size());
  sccl->nCertLen[0] = int32_t(cert.der.size());
  std::strcpy(sccl->szExpireDate[0], Day(300).c_str());
  std::strcpy(sccl->szPolicy[0], kPolicy);
  sccl->nCount = 1;
  std::memset(&nimui::sucSign, 0, sizeof nimui::sucSign);
  nimui::sucSign.certLocation = 2;
  nimui::sucSign.item.sccl = sccl.get();
  // The viewer takes the caller's option as its address; the directory
  // address is not the viewer's.
  char viewerOption[] = "";
  // A local array has an address of its own, so the pointer check at the end can tell this option
  // from any other text.
  nimui::sucSign.viewerOption = viewerOption;
  nimui::sucSign.ds_ip = "ldap.example.test";
  g_viewerCalls.clear();
  g_rows.clear();
  std::string noSelection, during, after, failedStatus, boxText, boxCaption;
  int sheets = 0;
  auto empty = std::make_unique<SmartCardCertList>();
  op.On([](Win& w) { return w.IsMessageBox(); },
        [&](Win& w) {
          boxText = w.MessageText();
          boxCaption = w.Caption();
          w.Click(IDOK);
        });
  op.OnSheetPage(3064, [&](Win& w) {
    ++sheets;
    // Read while the viewer is open: the status line shows a text then and is empty again once the
    // viewer has closed.
    during = Win(nimui::sucSign.hDlg).Text(3015);
    w.Click(IDCANCEL);
  });
  op.OnDialog(nimui::kSelectDialog, [&](Win& w) {
    // View without a selected row: the hint goes to the status line, and no viewer opens.
    w.Click(3073);
    noSelection = w.Text(3015);
    ASSERT_TRUE(w.DoubleClickRow(nimui::kCertListId, 0));
    after = w.Text(3015);
    // The row stays on screen but the list behind it is now empty, so the fetch fails at the
    // second double click.
    nimui::sucSign.item.sccl = empty.get();  // the row's certificate is gone from the medium's list
    ASSERT_TRUE(w.DoubleClickRow(nimui::kCertListId, 0));
    failedStatus = w.Text(3015);
    w.Click(1017);
  });
  EXPECT_EQ(Run(), 1017);
  // The global state must not keep a pointer to a list that ends with this test.
  nimui::sucSign.item.sccl = nullptr;
  EXPECT_EQ(noSelection, T(20019));
  EXPECT_EQ(sheets, 1);
  EXPECT_EQ(during, T(10158));
  EXPECT_EQ(after, "");
  EXPECT_EQ(sheets, 1) << "no viewer for a certificate that cannot be fetched";
  EXPECT_FALSE(boxText.empty());
  EXPECT_EQ(boxCaption, T(1216));
  EXPECT_EQ(failedStatus, boxText) << "the error text in the box and in the status line";
  // One call for two double clicks: the failed fetch stops before the viewer is called.
  ASSERT_EQ(g_viewerCalls.size(), 1u);
  EXPECT_EQ(g_viewerCalls[0].address, viewerOption);
  EXPECT_EQ(g_viewerCalls[0].last, 0);
}

// A token's row and a cloud row are both viewed from the PKCS#11 list; a
// location with no fetch fails without a text and shows no box.
TEST_F(ListDialog, TokenAndCloudRowsAreViewedAndATextlessFailureShowsNoBox) {
  nimbra::test::TempDir tmp;
  nimbra::test::TestCa ca(tmp.path() / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
  ASSERT_TRUE(ca.ok()) << ca.error();
  auto cert = ca.Issue("/C=KR/O=yessign/OU=personal/CN=hong", {.policies = {kPolicy}});
  ASSERT_FALSE(cert.der.empty());
  struct Case {
    int location;
    int sheets;
  } cases[] = {{8, 1}, {12, 1}, {11, 0}};
  int sheets = 0;
  ::nimbra::test::SeenTexts boxes;
  op.On([](Win& w) { return w.IsMessageBox(); },
        [&](Win& w) {
          boxes.push_back(w.MessageText());
          w.Click(IDOK);
        },
        0)
      .Optional("records any box; the case expects none");
  op.OnSheetPage(
      3064,
      [&](Win& w) {
        ++sheets;
        w.Click(IDCANCEL);
      },
      0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    // Each case starts from zeroed state. The PKCS#11 list lies inside that state, so it has to be
    // filled again after this.
    std::memset(&nimui::sucSign, 0, sizeof nimui::sucSign);
    PKCS11CertList& l = nimui::sucSign.pkcs11List;
    std::strcpy(l.szSubjectDN[0], "cn=hong,ou=personal,o=yessign,c=KR");
    std::strcpy(l.szIssuerDN[0], kIssuerDn);
    std::memcpy(l.certDER[0], cert.der.data(), cert.der.size());
    l.nCertLen[0] = int32_t(cert.der.size());
    std::strcpy(l.szExpireDate[0], Day(300).c_str());
    std::strcpy(l.szPolicy[0], kPolicy);
    l.nCount = 1;
    // Location 11 has no fetch: its list is the token's, shown the same way.
    nimui::sucSign.certLocation = 8;
    g_rows.clear();
    sheets = 0;
    boxes.clear();
    op.OnDialog(nimui::kSelectDialog, [&](Win& w) {
      ASSERT_EQ(w.ReadList(nimui::kCertListId).rows.size(), 1u);
      ASSERT_TRUE(w.ClickRow(nimui::kCertListId, 0));
      // Switched only after the fill and the selection. The View command reads the location when
      // it runs, so one and the same row is tried with 8, 12 and 11.
      nimui::sucSign.certLocation = c.location;
      w.Click(3073);
      w.Click(1017);
    });
    EXPECT_EQ(Run(), 1017);
    EXPECT_EQ(sheets, c.sheets);
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(boxes.empty()) << boxes.front();
  }
  // Leaves no location or certificate behind in the shared state.
  std::memset(&nimui::sucSign, 0, sizeof nimui::sucSign);
}

}  // namespace
