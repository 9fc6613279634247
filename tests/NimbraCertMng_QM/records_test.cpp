// The column lists: allocation all or nothing, deletes and adds that keep
// every column, and key columns wiped when freed.
#include <NimbraCertMng_QM.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "free_check.h"
#include "fronts/merge.h"
#include "records/alloc.h"
#include "records/cert_lists.h"

namespace {

using namespace certmng;

// Fails the allocation numbered fail_at (from 1) and counts what is live.
struct CountingAlloc {
  // The hooks are plain functions with no object behind them, so the counters are static and
  // shared: a second instance resets them for the first. A fail_at of 0 refuses nothing, because
  // calls is already 1 at the first allocation.
  static inline int calls = 0, fail_at = 0, live = 0;
  static void* Alloc(size_t n) {
    // A refused allocation still counts in calls but not in live; live therefore ends at 0 only if
    // each block handed out came back.
    if (++calls == fail_at) return nullptr;
    ++live;
    return calloc(1, n);
  }
  static void Free(void* p) {
    --live;
    free(p);
  }
  // Hooks found at construction and put back by the destructor, so instances can nest as long as
  // they end in reverse order.
  AllocHooks old;
  explicit CountingAlloc(int fail) {
    calls = 0;
    live = 0;
    fail_at = fail;
    AllocHooks h{Alloc, Free};
    old = SetAllocHooks(&h);
  }
  ~CountingAlloc() { SetAllocHooks(&old); }
};

void Put(char* cell, const char* text) { std::strcpy(cell, text); }

// A DN list of (subject, issuer, type, serial, cn) rows.
struct Row {
  const char* subject;
  const char* issuer;
  int type;
  const char* serial;
};
// Returns a list the test owns, with no spare capacity. The CN is derived from the serial, s1
// giving "cn of s1", so a later check can tell whether both columns of a row moved together.
HardCertDNList* MakeDN(const std::vector<Row>& rows) {
  HardCertDNList* l = nullptr;
  EXPECT_EQ(ZRQV_InitHardCertDNList(static_cast<int>(rows.size()), &l), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    Put(l->ppDNArr[i], rows[i].subject);
    Put(l->ppIssuerDNArr[i], rows[i].issuer);
    l->pHardCertType[i] = rows[i].type;
    Put(l->ppSerialArr[i], rows[i].serial);
    Put(l->ppCNArr[i], ("cn of " + std::string(rows[i].serial)).c_str());
    Put(l->ppPolicyArr[i], "1.2.410.200004.5.2.1.2");
  }
  l->nCount = static_cast<int>(rows.size());
  return l;
}

std::vector<std::string> Serials(const HardCertDNList* l) {
  std::vector<std::string> s;
  for (int i = 0; i < l->nCount; ++i) s.push_back(l->ppSerialArr[i]);
  return s;
}

TEST(ColumnLists, ACapacityOfZeroGivesAHeaderWithoutColumns) {
  HardCertDNList* l = nullptr;
  ASSERT_EQ(ZRQV_InitHardCertDNList(0, &l), 0);
  EXPECT_EQ(l->nCount, 0);
  EXPECT_EQ(l->nMaxCount, 0);
  EXPECT_EQ(l->ppDNArr, nullptr);
  EXPECT_EQ(l->ppReservedArr, nullptr);
  EXPECT_EQ(ZRQV_FreeHardCertDNList(l), 0);
  EXPECT_EQ(ZRQV_FreeHardCertDNList(nullptr), 0);
  EXPECT_EQ(ZRQV_InitHardCertDNList(3, nullptr), -1);
}

TEST(ColumnLists, AnInitThatFailsPartWayLeavesNothingAllocated) {
  // Every list, failing at its first, 200th and last allocation.
  struct Case {
    const char* name;
    int (*init)(int, void**);
    int allocations;  // for capacity 100
    const ListLayout* layout;
  };
  auto dn = [](int c, void** o) { return ZRQV_InitHardCertDNList(c, reinterpret_cast<HardCertDNList**>(o)); };
  auto file = [](int c, void** o) { return ZRQV_InitFileCertList(c, reinterpret_cast<FileCertList**>(o)); };
  auto pem = [](int c, void** o) { return ZRQV_InitFileCertPEMList(c, reinterpret_cast<FileCertPEMList**>(o)); };
  auto nick = [](int c, void** o) {
    return ZRQV30_InitHardCertNickNameList(c, reinterpret_cast<HardCertNickNameList**>(o));
  };
  // One header, plus a pointer array and 100 cells for each column of cells, plus one array for
  // each flat column. For dn that is 1 + 9 * 101 + 1 = 911, for nick 1 + 6 * 101 = 607. A new
  // column changes these numbers.
  const Case cases[] = {{"dn", dn, 1 + 9 * 101 + 1, &kHardCertDNLayout},
                        {"file", file, 1 + 12 * 101 + 6, &kFileCertLayout},
                        {"pem", pem, 1 + 10 * 101 + 1, &kFileCertPEMLayout},
                        {"nick", nick, 1 + 6 * 101, &kNickNameLayout}};
  for (const Case& c : cases) {
    for (int fail : {1, 200, c.allocations}) {
      SCOPED_TRACE(std::string(c.name) + " failing at " + std::to_string(fail));
      CountingAlloc counting(fail);
      // Starts as a non-null value that is never dereferenced, so the null checked below must have
      // been written by the failing call.
      void* out = reinterpret_cast<void*>(1);
      EXPECT_EQ(c.init(100, &out), -1);
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(CountingAlloc::live, 0);
    }
    // The same init without a failure confirms the allocation total; with a wrong total in the
    // table, the last-allocation case above would fail at some other point. Freeing by layout then
    // has to return each block.
    CountingAlloc counting(0);
    void* out = nullptr;
    ASSERT_EQ(c.init(100, &out), 0);
    EXPECT_EQ(CountingAlloc::calls, c.allocations) << c.name;
    FreeList(*c.layout, out);
    EXPECT_EQ(CountingAlloc::live, 0) << c.name;
  }
}

// Mode 1 removes the first match, 0 every match and 2 the matches of the given type. Mode 0 does
// not compare the type: a case with type 1 also removes s2, which has type 5. kept lists the
// serials that remain, in order.
struct DeleteCase {
  const char* name;
  const char* subject;
  int type;
  int mode;
  std::vector<std::string> kept;
};

TEST(HardCertDNList, DeletesByModeCaseAndType) {
  const DeleteCase cases[] = {
      {"mode 1 removes only the first match", "cn=Kim,o=x", 1, 1, {"s2", "s3"}},
      {"mode 0 removes every match", "cn=Kim,o=x", 1, 0, {"s3"}},
      {"mode 2 removes matches of the given type", "cn=Kim,o=x", 5, 2, {"s1", "s3"}},
      {"subjects compare without case", "CN=KIM,O=X", 1, 0, {"s3"}},
      {"no match keeps the list whole", "cn=nobody", 1, 0, {"s1", "s2", "s3"}},
  };
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    HardCertDNList* l = MakeDN({{"cn=kim,o=x", "cn=ca", 1, "s1"}, {"cn=kim,o=x", "CN=CA", 5, "s2"},
                                {"cn=lee,o=x", "cn=ca", 1, "s3"}});
    HardCertDNList* before = l;
    ASSERT_EQ(ZRQV_DeleteItemFromHardCertDNList(c.subject, "cn=ca", c.type, &l, c.mode), 0);
    // The call replaces the list even when nothing matched, so a pointer kept from before must not
    // be used afterwards; here it is only compared.
    EXPECT_NE(l, before);
    EXPECT_EQ(Serials(l), c.kept);
    EXPECT_LE(l->nCount, l->nMaxCount);
    // Every column of a kept item travels with it.
    for (int i = 0; i < l->nCount; ++i) {
      EXPECT_EQ(std::string(l->ppCNArr[i]), "cn of " + c.kept[i]);
      EXPECT_STREQ(l->ppPolicyArr[i], "1.2.410.200004.5.2.1.2");
    }
    ZRQV_FreeHardCertDNList(l);
  }
}

TEST(HardCertDNList, AddingKeepsOlderItemsWholeAndIgnoresADuplicate) {
  HardCertDNList* l = MakeDN({{"cn=kim", "cn=ca", 5, "s1"}});
  HardCertDNList* before = l;
  // Matching looks at the narrow subject and issuer: the wide texts x and y are unlike them, yet
  // the item counts as present and the call returns 0 with the same list.
  ASSERT_EQ(ZRQV_AddItemToHardCertDNList("cn=kim", "cn=ca", u"x", u"y", 0, &l), 0);
  EXPECT_EQ(l, before);  // present: nothing changes
  ASSERT_EQ(ZRQV_AddItemToHardCertDNList("cn=lee", "cn=ca", u"cn=lee", u"cn=ca", 0, &l), 0);
  ASSERT_EQ(l->nCount, 2);
  EXPECT_STREQ(l->ppSerialArr[0], "s1");
  EXPECT_EQ(l->pHardCertType[0], 5);
  EXPECT_STREQ(l->ppCNArr[0], "cn of s1");
  EXPECT_STREQ(l->ppDNArr[1], "cn=lee");
  EXPECT_EQ(std::u16string(l->ppDNArrW[1]), u"cn=lee");
  EXPECT_EQ(l->pHardCertType[1], 0);
  // A subject longer than its column is cut and terminated.
  std::string longer(3000, 'a');
  // The column holds 1024 bytes, so 3000 characters are cut to 1023 and a terminator. Null wide
  // texts are accepted.
  ASSERT_EQ(ZRQV_AddItemToHardCertDNList(longer.c_str(), "cn=ca", nullptr, nullptr, 0, &l), 0);
  EXPECT_EQ(std::strlen(l->ppDNArr[2]), 1023u);
  ZRQV_FreeHardCertDNList(l);
  HardCertDNList* none = nullptr;
  EXPECT_EQ(ZRQV_AddItemToHardCertDNList("a", "b", nullptr, nullptr, 0, &none), -1);
}

// A DN list with spare capacity whose rows fill every byte of each cell, the
// reserved column's too.
HardCertDNList* MakeFullDN(int rows, int capacity, char mark) {
  HardCertDNList* l = nullptr;
  EXPECT_EQ(ZRQV_InitHardCertDNList(capacity, &l), 0);
  if (!l) return nullptr;
  char** text[] = {l->ppDNArr,     l->ppIssuerDNArr, l->ppCNArr,      l->ppExpireDateArr,
                   l->ppPolicyArr, l->ppSerialArr,   l->ppReservedArr};
  // Widths match text entry by entry, serial and reserved being the 128-byte ones; reordering one
  // array without the other would write past a cell.
  const size_t widths[] = {1024, 1024, 1024, 1024, 1024, 128, 128};
  for (int i = 0; i < rows; ++i) {
    // The fill depends on row and column, so swapped rows show: with mark 'a', column 0 holds 'a'
    // in row 0 and 'b' in row 1. These cells have no terminator and must be compared by width, not
    // as strings.
    for (size_t c = 0; c < std::size(text); ++c) std::memset(text[c][i], mark + static_cast<char>(i + c), widths[c]);
    for (WCHAR** w : {l->ppDNArrW, l->ppIssuerDNArrW})
      for (int k = 0; k < 1024; ++k) w[i][k] = static_cast<WCHAR>(0xAC00 + k + i);
    l->pHardCertType[i] = mark + i;
  }
  l->nCount = rows;
  return l;
}

// Every byte of every column of rows [0, n) of a list.
std::string Bytes(const HardCertDNList* l) {
  // Reads the full width of each cell, bytes after a terminator included, so leftovers there make
  // two lists differ. A wide cell is 1024 units of two bytes, hence 2048.
  std::string out;
  for (int i = 0; i < l->nCount; ++i) {
    for (char** col : {l->ppDNArr, l->ppIssuerDNArr, l->ppCNArr, l->ppExpireDateArr, l->ppPolicyArr})
      out.append(col[i], 1024);
    for (char** col : {l->ppSerialArr, l->ppReservedArr}) out.append(col[i], 128);
    for (WCHAR** col : {l->ppDNArrW, l->ppIssuerDNArrW}) out.append(reinterpret_cast<char*>(col[i]), 2048);
    out.append(reinterpret_cast<const char*>(&l->pHardCertType[i]), 4);
  }
  return out;
}

TEST(HardCertDNList, AMergeHoldsWhatCopyingEachRowIntoAFreshListGives) {
  CountingAlloc counting(0);
  // The reference: the layouts' rows copied one by one into a list of their total.
  HardCertDNList* a = MakeFullDN(2, 5, 'a');
  HardCertDNList* b = MakeFullDN(3, 3, 'k');
  HardCertDNList* reference = nullptr;
  ASSERT_EQ(ZRQV_InitHardCertDNList(5, &reference), 0);
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(CopyItemFromHardCertDNList(&reference, i, i < 2 ? &a : &b, i < 2 ? i : i - 2), 0);
  reference->nCount = 5;
  EXPECT_EQ(reference->ppReservedArr[0][0], 0) << "the reserved column is not copied";
  const std::string want = Bytes(reference);
  ZRQV_FreeHardCertDNList(reference);

  int code = 0;
  char text[1024] = "";
  // Makes a layout function that hands out l and returns rc. The list belongs to the merge from
  // then on, whatever rc is, which is why the test never frees a, b, failed or empty.
  auto give = [](HardCertDNList* l, int rc) {
    return [l, rc](HardCertDNList** out) {
      *out = l;
      return rc;
    };
  };
  // A failed layout's list is dropped, an empty one adds nothing.
  HardCertDNList* failed = MakeFullDN(1, 1, 'x');
  HardCertDNList* empty = MakeFullDN(0, 4, 'e');
  HardCertDNList* merged = nullptr;
  ASSERT_EQ(fronts::Merge({give(a, 0), give(failed, -1), give(empty, 0), give(b, 0)}, &merged, &code, text), 0);
  EXPECT_EQ(merged->nCount, 5);
  EXPECT_EQ(merged->nMaxCount, 5);
  EXPECT_TRUE(Bytes(merged) == want) << "every byte of every cell as the copy gives";
  ZRQV_FreeHardCertDNList(merged);
  EXPECT_EQ(CountingAlloc::live, 0) << "the sources' spare rows and the merged list all freed";

  // A list that cannot be made leaves nothing behind: its header, or any column.
  for (int fail : {1, 2, 11}) {
    SCOPED_TRACE("failing at " + std::to_string(fail));
    // Starts with no failure so that the source can be made. MakeFullDN(2, 2) takes 1 + 9 * 3 + 1
    // = 29 allocations, so with fail at 2 the 31st is refused. The merged list has ten columns,
    // which makes 11 its last array.
    CountingAlloc failing(0);
    HardCertDNList* one = MakeFullDN(2, 2, 'q');
    // The merged list allocates its header, then one array per column.
    CountingAlloc::fail_at = CountingAlloc::calls + fail;
    merged = nullptr;
    EXPECT_EQ(fronts::Merge({give(one, 0)}, &merged, &code, text), -1);
    EXPECT_EQ(merged, nullptr);
    // The source is freed on failure too: a caller that gets -1 has no lists left to release.
    EXPECT_EQ(CountingAlloc::live, 0);
  }
}

// The pairs are subject and issuer. Key bytes are 0x40 plus the row number, so a key shows which
// row it came from, and its length is stored apart because it is not text.
FileCertList* MakeFile(const std::vector<std::pair<const char*, const char*>>& rows) {
  FileCertList* l = nullptr;
  EXPECT_EQ(ZRQV_InitFileCertList(static_cast<int>(rows.size()), &l), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    Put(l->ppDNArr[i], rows[i].first);
    Put(l->ppIssuerDNArr[i], rows[i].second);
    std::memset(l->ppKeyArr[i], 0x40 + static_cast<int>(i), 100);
    l->pKeyLen[i] = 100;
    Put(l->ppSerialArr[i], std::to_string(i).c_str());
  }
  l->nCount = static_cast<int>(rows.size());
  return l;
}

TEST(FileCertList, SubjectsCompareExactlyAndIssuersWithoutCase) {
  FileCertList* l = MakeFile({{"cn=Kim", "cn=ca"}, {"cn=kim", "cn=ca"}});
  ASSERT_EQ(ZRQV_DeleteItemFromFileCertDNList("cn=kim", "CN=CA", &l, 0), 0);
  ASSERT_EQ(l->nCount, 1);
  EXPECT_STREQ(l->ppDNArr[0], "cn=Kim");
  EXPECT_EQ(l->pKeyLen[0], 100);
  EXPECT_EQ(l->ppKeyArr[0][99], 0x40);
  ZRQV_FreeFileCertList(l);
}

TEST(FileCertList, AOneItemListLosesOnlyAMatchingItem) {
  FileCertList* l = MakeFile({{"cn=kim", "cn=ca"}});
  ASSERT_EQ(ZRQV_DeleteItemFromFileCertDNList("cn=kim", "cn=ca", &l, 1), 0);
  // Losing the last item leaves a list with capacity 0, not a null pointer, and it still has to be
  // freed.
  EXPECT_EQ(l->nCount, 0);
  EXPECT_EQ(l->nMaxCount, 0);
  ZRQV_FreeFileCertList(l);
  l = MakeFile({{"cn=kim", "cn=ca"}});
  ASSERT_EQ(ZRQV_DeleteItemFromFileCertDNList("cn=lee", "cn=ca", &l, 1), 0);
  EXPECT_EQ(l->nCount, 1);
  ZRQV_FreeFileCertList(l);
}

TEST(FileCertList, FreeingWipesTheKeyColumns) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  FileCertList* l = nullptr;
  ASSERT_EQ(ZRQV_InitFileCertList(2, &l), 0);
  std::strcpy(reinterpret_cast<char*>(l->ppKeyArr[1]), "private-key-bytes-7f3a9c");
  std::strcpy(reinterpret_cast<char*>(l->ppKmKeyArr[0]), "private-key-bytes-7f3a9c");
  l->nCount = 2;
  // Made after the marker is written and just before the free, so that a hit means memory was
  // released with the key still in it.
  nimbra::test::FreeChecker check("private-key-bytes-7f3a9c");
  ZRQV_FreeFileCertList(l);
  EXPECT_EQ(check.hits(), 0u);
}

TEST(FileCertList, CopyingAnItemKeepsTheDestinationsKmColumnsWhenTheSourceHasNone) {
  FileCertList* src = MakeFile({{"cn=a", "cn=ca"}});
  FileCertList* dst = MakeFile({{"cn=b", "cn=ca"}});
  std::memset(dst->ppKmKeyArr[0], 0x77, 10);
  dst->pKmKeyLen[0] = 10;
  // The source's Km length is 0, so its Km columns are skipped and the 10 bytes of 0x77 stay
  // beside the newly copied subject.
  ASSERT_EQ(CopyItemFromFileCertDNList(&dst, 0, &src, 0), 0);
  EXPECT_STREQ(dst->ppDNArr[0], "cn=a");
  EXPECT_EQ(dst->pKmKeyLen[0], 10);
  EXPECT_EQ(dst->ppKmKeyArr[0][0], 0x77);
  EXPECT_EQ(CopyItemFromFileCertDNList(nullptr, 0, &src, 0), -1);
  ZRQV_FreeFileCertList(src);
  ZRQV_FreeFileCertList(dst);
}

TEST(FileCertPEMList, DeletesByExactNameAndIssuerWithoutCaseCarryingEveryColumn) {
  FileCertPEMList* l = nullptr;
  ASSERT_EQ(ZRQV_InitFileCertPEMList(3, &l), 0);
  const char* names[] = {"kim", "Kim", "lee"};
  for (int i = 0; i < 3; ++i) {
    Put(l->ppNameArr[i], names[i]);
    Put(l->ppIssuerNameArr[i], "yessignCA");
    Put(l->ppLabelArr[i], "label");
    std::memset(l->ppKeyIdArr[i], 0x10 + i, 16);
    l->ppIssuerDERArr[i][0] = 0x30;
    l->pIssuerDERLen[i] = static_cast<int16_t>(7 + i);
  }
  l->nCount = 3;
  // Removes row 0 alone, since Kim differs in case. Row 2 moves to index 1, which gives the values
  // checked there: 0x10 + 2 = 0x12 and 7 + 2 = 9.
  ASSERT_EQ(ZRQV_DeleteItemFromFilePemCertList("kim", "YESSIGNCA", &l), 0);
  ASSERT_EQ(l->nCount, 2);
  EXPECT_STREQ(l->ppNameArr[0], "Kim");
  EXPECT_STREQ(l->ppLabelArr[1], "label");
  EXPECT_EQ(l->ppKeyIdArr[1][15], 0x12);
  EXPECT_EQ(l->pIssuerDERLen[1], 9);
  ZRQV_FreeFileCertPEMList(l);
}

// "기업은행 인증기관" in code page 949.
const char kBankCa[] = "\xb1\xe2\xbe\xf7\xc0\xba\xc7\xe0 \xc0\xce\xc1\xf5\xb1\xe2\xb0\xfc";

HardCertNickNameList* MakeNick(const std::vector<std::pair<const char*, const char*>>& rows) {
  HardCertNickNameList* l = nullptr;
  EXPECT_EQ(ZRQV30_InitHardCertNickNameList(static_cast<int>(rows.size()), &l), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    Put(l->ppSubject[i], rows[i].first);
    Put(l->ppIssuer[i], rows[i].second);
    Put(l->ppCNArr[i], ("cn" + std::to_string(i)).c_str());
    Put(l->ppLabelArr[i], "disk");
  }
  l->nCount = static_cast<int>(rows.size());
  return l;
}

TEST(NickNameList, TheBankCaMatchesNickNamesByTheirBaseForm) {
  ASSERT_EQ(sizeof kBankCa, 18u);  // with its terminator
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> rows;
    // Non-zero adds the name with its bracket suffix; 0 reduces hong[123] to hong, except that an
    // empty list gets the full name even so.
    int keep;
    int result;
    const char* written;  // the caller's buffer afterwards
  };
  const Case cases[] = {
      {"the base form present counts as present", {{"hong", kBankCa}}, 0, 1, "hong[123]"},
      {"other items: the base form is added", {{"kim", kBankCa}}, 0, 0, "hong"},
      {"keeping the suffix adds the full name", {{"kim", kBankCa}}, 1, 0, "hong[123]"},
      {"an empty list receives the full name", {}, 0, 0, "hong[123]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HardCertNickNameList* l = MakeNick(c.rows);
    char nick[128] = "hong[123]";
    EXPECT_EQ(ZRQV30_AddItemToHardCertNickNameList(c.keep, nick, kBankCa, &l), c.result);
    EXPECT_STREQ(nick, c.written);
    if (c.result == 0) {
      EXPECT_STREQ(l->ppSubject[l->nCount - 1], c.written);
      if (l->nCount > 1) {
        EXPECT_STREQ(l->ppCNArr[0], "cn0");  // older items keep every column
      }
    }
    ZRQV30_FreeHardCertNickNameList(l);
  }
}

TEST(NickNameList, AddAndDeleteCompareExactlyAndKeepOtherColumns) {
  HardCertNickNameList* l = MakeNick({{"kim", "ca1"}, {"lee", "ca1"}});
  char nick[128] = "kim";
  EXPECT_EQ(ZRQV30_AddItemToHardCertNickNameList(1, nick, "ca1", &l), 1);
  std::strcpy(nick, "Kim");
  EXPECT_EQ(ZRQV30_AddItemToHardCertNickNameList(1, nick, "ca1", &l), 0);
  ASSERT_EQ(l->nCount, 3);
  ASSERT_EQ(ZRQV30_DeleteItemFromHardCertNickNameList("kim", "ca1", &l), 0);
  ASSERT_EQ(l->nCount, 2);
  EXPECT_STREQ(l->ppSubject[0], "lee");
  EXPECT_STREQ(l->ppCNArr[0], "cn1");
  EXPECT_STREQ(l->ppLabelArr[0], "disk");
  std::string longer(200, 'n');
  char big[256];
  std::strcpy(big, longer.c_str());
  // A name of 200 characters is refused with -1 and not cut as in the DN list. The list has to
  // stay valid for the free below.
  EXPECT_EQ(ZRQV30_AddItemToHardCertNickNameList(1, big, "ca1", &l), -1);
  ZRQV30_FreeHardCertNickNameList(l);
}

// A record owner lent to calls that fill a CertKeyDerData**: it ends up owning
// whatever the call left in the slot (the leak checker sees any it drops).
TEST(CertKeyDerDataOut, TheOwnerTakesWhatTheCallLeftInTheSlot) {
  OwnedCertKeyDerData rec;
  // CertKeyDerDataOut lends rec's slot for the length of the full expression; rec takes the result
  // when the temporary goes, so read rec only from the next statement on.
  ASSERT_EQ(ZRQV_InitCertKeyDerData(CertKeyDerDataOut(rec)), 0);
  ASSERT_NE(rec, nullptr);
  CertKeyDerData* const first = rec.get();

  CertKeyDerData* seen = nullptr;
  [&](CertKeyDerData** slot) { seen = *slot; }(CertKeyDerDataOut(rec));
  EXPECT_EQ(seen, first) << "the call sees the owner's record";
  EXPECT_EQ(rec.get(), first) << "a call that leaves the slot keeps the record";

  auto replace = [](CertKeyDerData** slot) {
    ZRQV_FreeCertKeyDerData(*slot);
    *slot = nullptr;
    return ZRQV_InitCertKeyDerData(slot);
  };
  // The callee has already freed the old record, so the owner must take the new pointer without
  // freeing the old one again. The new address is not compared with first, since the allocator may
  // reuse it.
  ASSERT_EQ(replace(CertKeyDerDataOut(rec)), 0);
  EXPECT_NE(rec, nullptr);

  // Clearing after the free matters: the owner takes whatever is in the slot, and a stale pointer
  // would be freed a second time when rec ends.
  [](CertKeyDerData** slot) {
    ZRQV_FreeCertKeyDerData(*slot);
    *slot = nullptr;
  }(CertKeyDerDataOut(rec));
  EXPECT_EQ(rec, nullptr) << "a call that frees and clears leaves an empty owner";
}

}  // namespace
