// Session user data per server address, the browser's process id and the
// process-id strings.
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/registry.h>
#include <tarvok/base64.h>
#include <tarvok/bin.h>
#include <tarvok/cipher.h>
#include <tarvok/constants.h>
#include <unistd.h>

#include <OskelPKIX_QM.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machine_fixture.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::ScratchMachine;

// The session table belongs to the process, not to a test, so entries would otherwise leak into
// the next one. Clearing with a null address drops all entries, which the capacity test relies on
// when it counts to 128 from an empty table.
class SessionData : public ::testing::Test {
 protected:
  ~SessionData() override { ClearSessionUserData(nullptr); }
};

TEST_F(SessionData, StoredPerAddressWithoutRegardToCase) {
  std::string data = "first";
  ASSERT_EQ(SetSessionUserData("Host:80", data.data(), int(data.size())), 0);
  char out[64] = {0};
  ASSERT_EQ(GetSessionUserData("host:80", out, sizeof out), 0);
  EXPECT_STREQ(out, "first");
  data = "second value";
  // A length of 0 means that the text runs up to its ending zero. The address differs from the
  // first one only in case, so this replaces the stored "first" instead of adding an entry.
  ASSERT_EQ(SetSessionUserData("HOST:80", data.data(), 0), 0);
  ASSERT_EQ(GetSessionUserData("host:80", out, 7), 0);
  EXPECT_STREQ(out, "second");  // outSize - 1 characters and the zero
  EXPECT_EQ(GetSessionUserData("host:81", out, sizeof out), -1);
  EXPECT_EQ(GetSessionUserData("host:80", out, 0), -1);
  EXPECT_EQ(GetSessionUserData(nullptr, out, sizeof out), -1);
  EXPECT_EQ(SetSessionUserData(nullptr, data.data(), 0), -1);
  EXPECT_EQ(SetSessionUserData("a", nullptr, 0), -1);

  EXPECT_EQ(ClearSessionUserData("HOST:80"), 0);
  EXPECT_EQ(GetSessionUserData("host:80", out, sizeof out), -1);
  EXPECT_EQ(ClearSessionUserData("nothing:1"), 0);
}

// Address and data have separate limits of 4,095 characters, and a longer text is shortened
// without an error. The output buffer holds 6,000, so the cut seen here comes from the table and
// not from the reader's size.
TEST_F(SessionData, LongTextsAreCutTo4095Characters) {
  std::string address(5000, 'a'), data(5000, 'd');
  ASSERT_EQ(SetSessionUserData(address.c_str(), data.data(), 0), 0);
  std::vector<char> out(6000);
  // The address was cut too: its first 4,095 characters find it.
  ASSERT_EQ(GetSessionUserData(address.substr(0, 4095).c_str(), out.data(), int(out.size())), 0);
  EXPECT_EQ(std::string(out.data()), data.substr(0, 4095));
}

TEST_F(SessionData, TableOf128AddressesThenFullButUpdatable) {
  std::string data = "x";
  for (int i = 0; i < 128; ++i)
    ASSERT_EQ(SetSessionUserData(("h:" + std::to_string(i)).c_str(), data.data(), 1), 0) << i;
  // The 129th distinct address is refused, while a known one can still be updated in a full table,
  // as the next call shows with another spelling of "h:77".
  EXPECT_EQ(SetSessionUserData("h:128", data.data(), 1), -1);
  data = "updated";
  EXPECT_EQ(SetSessionUserData("H:77", data.data(), 7), 0);
  char out[16] = {0};
  ASSERT_EQ(GetSessionUserData("h:77", out, sizeof out), 0);
  EXPECT_STREQ(out, "updated");
  // A freed entry takes a new address again.
  ClearSessionUserData("h:5");
  EXPECT_EQ(SetSessionUserData("h:128", data.data(), 7), 0);
  ClearSessionUserData(nullptr);
  EXPECT_EQ(GetSessionUserData("h:128", out, sizeof out), -1);
}

TEST_F(SessionData, ThreadsSharingTheTable) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread uses 20 addresses of its own, at most 80 together, so the 128 entries never
        // run out. No thread touches another's addresses; what they share is the table itself.
        std::string address = "t" + std::to_string(t) + ":" + std::to_string(i % 20);
        std::string data = std::to_string(i);
        SetSessionUserData(address.c_str(), data.data(), 0);
        char out[32];
        GetSessionUserData(address.c_str(), out, sizeof out);
        // Clearing on every seventh pass makes entries come and go while other threads search and
        // store.
        if (i % 7 == 0) ClearSessionUserData(address.c_str());
      }
    });
  // The results inside the threads are not checked. The proof is that the run ends and that the
  // table still stores and returns a value afterwards.
  for (auto& th : threads) th.join();
  char out[32];
  std::string data = "last";
  EXPECT_EQ(SetSessionUserData("t0:1", data.data(), 0), 0);
  EXPECT_EQ(GetSessionUserData("t0:1", out, sizeof out), 0);
  EXPECT_STREQ(out, "last");
}

// The browser's process id, as a tab process under various parents sees it.
TEST(BrowserProcessId, ParentOfTheSameProgramOrAKnownBrowser) {
  ScratchMachine m;
  nimbra::test::TempDir dir;
  fs::path probe = nimbra::test::BuildBinDir() / "util_pid_probe";
  // The answer depends on the names of the program files, so the same probe is copied under the
  // names each row needs.
  auto place = [&](const std::string& name) {
    fs::path to = dir.path() / name;
    fs::create_directories(to.parent_path());
    fs::copy_file(probe, to, fs::copy_options::overwrite_existing);
    return to;
  };
  // The parent's id is expected when its name is a known browser's or equals the child's, in both
  // cases without regard to case. The "a/" and "b/" rows show that the folders may differ.
  // "launcher" with "tab" meets neither rule, so the child answers with its own id.
  struct Row {
    const char* parent;
    const char* child;
    bool parentsId;
  } rows[] = {
      {"firefox", "plugin-container", true},
      {"FIREFOX", "plugin-container", true},
      {"safari", "tab", true},
      {"a/tabhost", "b/tabhost", true},
      {"a/TabHost", "b/tabhost", true},
      {"launcher", "tab", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.parent);
    fs::path parent = place(row.parent), child = place(row.child);
    std::string out;
    // The parent prints its id and flushes before it starts the child, so its line comes first:
    // "parent N", then "child N answer". The parsing below depends on that order.
    ASSERT_EQ(nimbra::test::RunProgram({parent.string(), "spawn", child.string()}, &out), 0);
    std::istringstream in(out);
    std::string word;
    long parentPid = 0, childPid = 0, answer = 0;
    in >> word >> parentPid >> word >> childPid >> answer;
    ASSERT_GT(parentPid, 0) << out;
    EXPECT_EQ(answer, row.parentsId ? parentPid : childPid) << out;
  }
  // This test program's parent is no browser.
  EXPECT_EQ(ZRQV_GetCurrentProcessId(), DWORD(getpid()));
}

class PidStrings : public ::testing::Test {
 protected:
  // The function returns void because ASSERT_EQ leaves it with a plain return. The value is stored
  // with its ending zero, and a later call replaces the earlier key.
  static void PutKey(const std::string& value) {
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\NimbraUtil", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "PidStringKey", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
    RegCloseKey(key);
  }
  static std::string Enc(const char* text) {
    std::vector<char> out(ZRQV_PIDSTR_MAX, '#');
    EXPECT_EQ(ZRQV_GetEncPidStr(text, out.data()), 0);
    return out.data();
  }
  // A process-id string made by hand: SEED-CBC under key, zero vector.
  static std::string Make(const std::string& key, const std::string& plain) {
    tarvok::OwnedBin in(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
    tarvok::OwnedBin k(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
    tarvok::OwnedBin out;
    KTO_CIPHER_PARAM p{};
    EXPECT_EQ(KTO_Encryption(out.get(), in.get(), k.get(), &p, nullptr, KTO_CIPHER_SEED, KTO_MODE_CBC), 0);
    KTO_BIN b64{};
    EXPECT_EQ(KTO_BinToBase64(&b64, out.get()), 0);
    // The Base64 text ends at a zero or at b64.length, whichever comes first, so the copy never
    // reads past the data. The two leading characters stand where the decoder expects its prefix.
    std::string s = ";;" + std::string(reinterpret_cast<const char*>(b64.data), strnlen(reinterpret_cast<const char*>(b64.data), b64.length));
    // This is a plain KTO_BIN and not an OwnedBin, so it is reset by hand, after its text has been
    // copied into s.
    KTO_BIN_Reset(&b64);
    return s;
  }
  // High integrity lets PutKey write below HKEY_LOCAL_MACHINE.
  ScratchMachine m{[] {
    nimbra::test::MachineSpec s;
    s.integrity = plat::kIntegrityHigh;
    return s;
  }()};
};

TEST_F(PidStrings, RoundTripCarriesTheBrowsersProcessId) {
  std::string s = Enc("abc");
  ASSERT_EQ(s.rfind(";;", 0), 0u);
  char out[1024];
  ASSERT_EQ(ZRQV_GetDecPidStr(s.c_str(), out), 0);
  EXPECT_EQ(std::string(out), "abc:" + std::to_string(ZRQV_GetCurrentProcessId()));
  // The first two characters are not checked.
  s[0] = 'x';
  ASSERT_EQ(ZRQV_GetDecPidStr(s.c_str(), out), 0);
  // A text too long for 1,023 characters is cut so that the id still fits.
  std::string longText(2000, 't');
  ASSERT_EQ(ZRQV_GetDecPidStr(Enc(longText.c_str()).c_str(), out), 0);
  // The id has priority over the text: with process id 4321 the tail ":4321" takes 5 characters
  // and 1,018 of the 2,000 letters remain.
  std::string tail = ":" + std::to_string(ZRQV_GetCurrentProcessId());
  EXPECT_EQ(std::strlen(out), 1023u);
  EXPECT_EQ(std::string(out).substr(1023 - tail.size()), tail);
}

TEST_F(PidStrings, KeyIsTheMachinesSettingWhenItHasSixteenLetters) {
  std::string builtIn = Enc("abc");
  PutKey("AbcdefghijKlmnop");
  std::string keyed = Enc("abc");
  EXPECT_NE(keyed, builtIn);
  char out[1024];
  // This string is made outside the library with the registry key, so decoding it proves which key
  // is in use; a round trip alone would also pass with a wrong key on both sides.
  ASSERT_EQ(ZRQV_GetDecPidStr(Make("AbcdefghijKlmnop", "made:1").c_str(), out), 0);
  EXPECT_STREQ(out, "made:1");
  // Too short, a digit among the letters, or one letter too many: such a setting is ignored
  // without an error and the built-in key applies. The comparison works because the same text,
  // process id and key give the same string.
  for (const char* bad : {"Short", "AbcdefghijKlmno1", "AbcdefghijKlmnopq", ""}) {
    SCOPED_TRACE(bad);
    PutKey(bad);
    EXPECT_EQ(Enc("abc"), builtIn);
  }
}

TEST_F(PidStrings, DecodingFailuresAndOversizedTexts) {
  char out[1024];
  std::strcpy(out, "junk");
  // -1 stands for text that yields no data from Base64, -2 for data that decodes but can't be
  // accepted as a decrypted text.
  EXPECT_EQ(ZRQV_GetDecPidStr(";;%%%not base64", out), -1);
  EXPECT_EQ(ZRQV_GetDecPidStr(";;", out), -1);
  EXPECT_EQ(ZRQV_GetDecPidStr("", out), -1);
  EXPECT_EQ(ZRQV_GetDecPidStr(";;QUJD", out), -2);  // three bytes: no whole cipher block
  // A page may hand any string: a longer text is refused, out left empty.
  PutKey("AbcdefghijKlmnop");
  // The buffer is larger than the 1,024 bytes a caller needs, and its filler shows what was
  // written. At 1,024 characters the text is refused and only the first byte is set to zero; 1,023
  // characters and the ending zero just fit.
  std::vector<char> big(4096, '#');
  EXPECT_EQ(ZRQV_GetDecPidStr(Make("AbcdefghijKlmnop", std::string(1024, 'a')).c_str(), big.data()), -2);
  EXPECT_EQ(big[0], 0);
  EXPECT_EQ(big[1], '#');
  ASSERT_EQ(ZRQV_GetDecPidStr(Make("AbcdefghijKlmnop", std::string(1023, 'a')).c_str(), big.data()), 0);
  EXPECT_EQ(std::strlen(big.data()), 1023u);
}

}  // namespace
