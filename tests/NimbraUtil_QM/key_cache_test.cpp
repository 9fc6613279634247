// The session cache on throwaway machines: session names, the hidden files,
// the key-seed table, the certificate location and the sealed session record
// opened by the openssl CLI under a key made by Python's hashlib.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <SelectUserCertState.h>
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/registry.h>
#include <tarvok/bin.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "child_process.h"
#include "key_cache/key_cache.h"
#include "test_pki.h"
#include "util_fixture.h"
#include "write_fault.h"

namespace {

using namespace util::kcache;
namespace fs = std::filesystem;

std::string Pid() { return std::to_string(ZRQV_GetCurrentProcessId()); }

// The key-seed table belongs to the process and not to the scratch machine, so it is emptied
// before and after each test. Otherwise seeds from one test would be found, or fill up slots, in
// the next.
class Cache : public ::testing::Test {
 protected:
  void SetUp() override { clearCacheKey(nullptr); }
  void TearDown() override { clearCacheKey(nullptr); }
  // A refused address has no folder and gives an empty string.
  std::string Dir(const char* xaddr, int pidFlag = 1) { return SessionDir(xaddr, pidFlag).value_or(""); }
  // Saves with the process flag set, so the file lands in the folder that Dir names by default.
  static int Save(const char* xaddr, const char* name, const std::string& data) {
    return saveCacheDataPID(xaddr, name, reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()), 1);
  }
  static std::string Load(const char* xaddr, const char* name) {
    tarvok::OwnedBin bin;
    if (loadCacheDataPID(xaddr, name, bin.get(), 1) != 0) return "<none>";
    return std::string(reinterpret_cast<const char*>(bin.get()->data), bin.get()->length);
  }
  utiltest::OnMachine m;
};

// The address splits at its separators into host, port and a rest, and runs of separators count as
// one. With the flag set the process id is appended, unless the address brings a fourth field of
// its own: for process 77, "host:443" becomes "host_443__77", while "host:443:x:1234" becomes
// "host_443_x_1234".
TEST(SessionNames, FromAddressFieldsAndProcessFlag) {
  struct Case {
    const char* xaddr;
    int pidFlag;
    const char* name;  // "" refused; "@" stands for "_" and the process id
  } cases[] = {
      {"host:443", 1, "host_443_@"},
      {"host:443", 0, "host_443_"},
      {"host:443:x", 1, "host_443_x@"},
      {"host:443:x", 0, "host_443_x"},
      {"host:443:x:1234", 1, "host_443_x_1234"},
      {"host::443:a,,b", 0, "host_443_a_b"},
      {"host", 0, "host__"},
      {"host:443:x:1234", 0, ""},  // the rest keeps its colon: no folder
      {"..:443", 0, ""},
      {"a\\b:443", 0, ""},
      {"a/b:443", 1, ""},
      {"host:443:x,..", 0, ""},
  };
  for (const auto& c : cases) {
    std::string want = c.name;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, "_" + Pid());
    char out[260];
    // Filled with a visible character, so a call that leaves the buffer untouched or unterminated
    // shows up in the comparison.
    std::memset(out, '#', sizeof out);
    // The result is 0 for refused addresses too; a caller can tell a refusal only by the empty
    // name.
    EXPECT_EQ(MakeSessionInfoEx(c.xaddr, out, c.pidFlag), 0);
    EXPECT_EQ(std::string(out), want) << c.xaddr << " " << c.pidFlag;
  }
  char out[260];
  // 258 characters and "_443_" already make 263, before the process id and the terminator.
  std::string longHost(258, 'h');
  EXPECT_EQ(MakeSessionInfoEx((longHost + ":443").c_str(), out, 1), 0);
  EXPECT_STREQ(out, "");  // would not fit 260 bytes
  // The short form behaves like the extended one with the process flag set.
  EXPECT_EQ(MakeSessionInfo("host:443", out), 0);
  EXPECT_EQ(std::string(out), "host_443__" + Pid());
}

TEST_F(Cache, TheLastSaveWins) {
  ASSERT_EQ(Save("host:443", kCertFile, "first contents"), 0);
  // The second text is shorter than the first, so a save that overwrote in place without
  // truncating would leave a tail behind.
  ASSERT_EQ(Save("host:443", kCertFile, "second"), 0);
  EXPECT_EQ(Load("host:443", kCertFile), "second");
  std::string dir = Dir("host:443");
  EXPECT_NE(dir.find("\\data\\host_443__" + Pid()), std::string::npos);
  EXPECT_EQ(Load("host:443", kKeyFile), "<none>");
  // Empty contents and a null address are refused; neither creates a file.
  EXPECT_EQ(Save("host:443", kKeyFile, ""), -1);
  EXPECT_EQ(saveCacheDataPID(nullptr, kKeyFile, reinterpret_cast<const unsigned char*>("x"), 1, 1), -1);
  EXPECT_EQ(deleteCacheDataPID("host:443", kCertFile, 1), 0);
  EXPECT_EQ(deleteCacheDataPID("host:443", kCertFile, 1), 0);  // already gone: still 0
  EXPECT_EQ(Load("host:443", kCertFile), "<none>");
}

// A save that fails midway (the disk fills) keeps the file saved before, whole.
TEST_F(Cache, ASaveThatFailsMidwayKeepsTheFileSavedBefore) {
  ASSERT_EQ(Save("host:443", kCertFile, "first contents"), 0);
  {
    // The fault ends with this block, so the load below runs on a working disk.
    nimbra::test::ScopedWriteFault full({0, 4, false});
    EXPECT_EQ(Save("host:443", kCertFile, "the second contents"), -1);
  }
  EXPECT_EQ(Load("host:443", kCertFile), "first contents");
  // The surviving file must still be readable and writable by its owner alone.
  EXPECT_EQ(fs::status(m.machine.Host(Dir("host:443") + "\\" + kCertFile)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Cache, RefusedAddressTouchesNothing) {
  char temp[1024];
  GetNimbraTempPath(temp, sizeof temp);
  std::string data = std::string(temp) + "\\data";
  // Each address has a field with a dot-dot or a slash in it. The last one splits at the drive's
  // colon into "C", "\Windows" and "1", and the backslash in the second field refuses it.
  for (const char* bad : {"..\\..:443", "x/..:1", "C:\\Windows:1"}) {
    EXPECT_EQ(Save(bad, kCertFile, "x"), -1) << bad;
    EXPECT_EQ(Load(bad, kCertFile), "<none>");
    EXPECT_EQ(SetCertLocation(bad, 1), -1);
  }
  EXPECT_EQ(GetFileAttributesA(data.c_str()), INVALID_FILE_ATTRIBUTES);  // not even data was made
  // Saved as a bystander for the two deletes below. An empty address deletes every session, so a
  // refused address, whose name also comes out empty, must not be taken for one.
  ASSERT_EQ(Save("keep:1", kCertFile, "kept"), 0);
  DeleteCacheFile("..:443", 0);
  DeleteCacheFile("C:\\Windows", 0);
  EXPECT_EQ(Load("keep:1", kCertFile), "kept");
}

TEST_F(Cache, KeyTableSeeds) {
  // Stored under one spelling and read under another: the table ignores the case of the address.
  // The seeds are copied into strings, so the first can still be compared after the second call
  // replaces it.
  ASSERT_EQ(genCacheKey("Host:443"), 0);
  std::string first = getCacheKey("host:443");
  ASSERT_EQ(genCacheKey("HOST:443"), 0);
  std::string second = getCacheKey("host:443");
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, second);
  // Starts at 1 because "host:443" already holds a slot; the 31 further addresses fill the
  // remaining ones.
  for (int i = 1; i < kCacheKeyEntries; ++i) ASSERT_EQ(genCacheKey(("h" + std::to_string(i)).c_str()), 0) << i;
  EXPECT_EQ(genCacheKey("one-more"), -1);  // 32 addresses fill the table
  EXPECT_EQ(genCacheKeyEx("one-more", "abc"), -1);
  EXPECT_EQ(genCacheKeyEx("host:443", "fixedseed"), 0);  // an address already held still updates
  EXPECT_STREQ(getCacheKey("host:443"), "fixedseed");
  // Clearing one address frees exactly one slot, and "new" takes it. The table is then full again,
  // so the second call for "new" succeeds only because it updates that slot in place.
  clearCacheKey("h1");
  EXPECT_EQ(getCacheKey("h1"), nullptr);
  EXPECT_EQ(genCacheKeyEx("new", "s1"), 0);
  EXPECT_EQ(genCacheKeyEx("new", "s2"), 0);
  EXPECT_STREQ(getCacheKey("new"), "s2");
  EXPECT_EQ(genCacheKey(nullptr), -1);
  // An empty address clears the whole table, as null does.
  clearCacheKey("");
  EXPECT_EQ(getCacheKey("new"), nullptr);
  EXPECT_EQ(getCacheKey("host:443"), nullptr);
}

TEST(CacheSeed, IsASettingWithABuiltInDefault) {
  nimbra::test::MachineSpec spec;
  spec.integrity = plat::kIntegrityHigh;  // to write the machine's settings
  nimbra::test::ScratchMachine m(spec);
  // Read before the setting exists, so this is the default that the malformed values below must
  // fall back to.
  std::string builtIn(FixedSeed().c_str());
  EXPECT_EQ(builtIn.size(), 32u);
  // The assertion inside ends only this lambda and not the test, and needs it to return void.
  auto put = [](const std::string& v) {
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\NimbraUtil", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size of a REG_SZ value includes its terminator.
    RegSetValueExA(key, "CacheSeed", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), DWORD(v.size() + 1));
    RegCloseKey(key);
  };
  put("00112233445566778899aabbccddeeff");
  // The new value counts at once, without a restart of the process.
  EXPECT_STREQ(FixedSeed().c_str(), "00112233445566778899aabbccddeeff");
  // Upper-case digits, too few digits and a last character that is no hex digit: only 32
  // lower-case hex digits are accepted.
  for (const char* bad : {"00112233445566778899AABBCCDDEEFF", "0011", "00112233445566778899aabbccddeefg"}) {
    put(bad);
    EXPECT_EQ(FixedSeed().c_str(), builtIn) << bad;
  }
}

TEST_F(Cache, CertLocationFile) {
  int loc = 77;
  EXPECT_EQ(GetCertLocation("host:443", &loc), -1);
  // A missing file leaves the caller's variable as it was.
  EXPECT_EQ(loc, 77);
  ASSERT_EQ(SetCertLocation("host:443", 8), 0);
  // The location is stored as decimal text.
  EXPECT_EQ(Load("host:443", kLocationFile), "8");
  EXPECT_EQ(GetCertLocation("host:443", &loc), 0);
  EXPECT_EQ(loc, 8);
  // Contents of 12 bytes are too long and read as 0, while 11 bytes are still parsed. Parsing
  // stops at the first character that is no digit, so "7x" gives 7 and "x" gives 0, still with a
  // successful return.
  struct Case {
    std::string bytes;
    int want;
  } cases[] = {{"123456789012", 0}, {"12345678901", -1}, {"7x", 7}, {"x", 0}, {"-5", -5}};
  for (const auto& c : cases) {
    // Written past SetCertLocation, to put in contents it would not produce.
    ASSERT_EQ(Save("host:443", kLocationFile, c.bytes), 0);
    ASSERT_EQ(GetCertLocation("host:443", &loc), 0);
    if (c.want == -1) continue;  // 11 digits past an int: only that it reads
    EXPECT_EQ(loc, c.want) << c.bytes;
  }
}

TEST_F(Cache, DeleteSessionAndEverySession) {
  ASSERT_EQ(Save("a:1", kCertFile, "a"), 0);
  ASSERT_EQ(Save("b:2", kCertFile, "b"), 0);
  ASSERT_EQ(genCacheKey("a:1"), 0);
  ASSERT_EQ(genCacheKey("b:2"), 0);
  DeleteCacheFile("a:1", 1);  // not a supported option
  EXPECT_EQ(Load("a:1", kCertFile), "a");
  // An address of 243 characters: the call must return and leave the other sessions alone.
  DeleteCacheFile((std::string(241, 'x') + ":1").c_str(), 0);
  DeleteCacheFile("a:1", 0);
  // Deleting a session takes its folder and its seed in the table together, and touches neither
  // for "b:2".
  EXPECT_EQ(GetFileAttributesA(Dir("a:1").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(getCacheKey("a:1"), nullptr);
  EXPECT_NE(getCacheKey("b:2"), nullptr);
  EXPECT_EQ(Load("b:2", kCertFile), "b");
  // An empty address deletes every session and its seed.
  DeleteCacheFile("", 0);
  EXPECT_EQ(Load("b:2", kCertFile), "<none>");
  EXPECT_EQ(getCacheKey("b:2"), nullptr);
  std::string data = Dir("b:2");
  // Cuts the session's name off the path, which leaves the folder that holds all sessions.
  data = data.substr(0, data.rfind('\\'));
  EXPECT_NE(GetFileAttributesA(data.c_str()), INVALID_FILE_ATTRIBUTES);  // data itself stays
}

// A chosen certificate in a dialog state, as the sign dialogs hand it over.
struct ChosenState {
  // The state points into this object, at record and seed, and borrows xaddr from the caller,
  // which must keep it alive. The unique_ptr member and the destructor keep the object from being
  // copied or moved, so those pointers stay valid.
  explicit ChosenState(const std::vector<uint8_t>& der, const char* xaddr, int location) {
    state = std::make_unique<SelectUserCertState>();
    std::memset(state.get(), 0, sizeof *state);
    ZRQV_InitCertKeyDerData(&record);
    std::memcpy(record->pCert, der.data(), der.size());
    record->nCertLen = static_cast<int>(der.size());
    std::strcpy(record->szPassword, "cert-pass");
    state->ppCertKeyDerData = &record;
    state->xaddr = xaddr;
    state->certLocation = location;
    state->cacheKeyOut = seed.data();
  }
  ~ChosenState() { ZRQV_FreeCertKeyDerData(record); }
  std::unique_ptr<SelectUserCertState> state;
  CertKeyDerData* record = nullptr;
  std::array<char, 1024> seed{};
};

// Adds a certificate issued by a test CA and its two names. The names go into both the record and
// the key that seals it, so a test needs the exact text the cache uses.
class SealedRecord : public Cache {
 protected:
  void SetUp() override {
    Cache::SetUp();
    ca = std::make_unique<nimbra::test::TestCa>(tmp.path() / "ca", "/C=KR/O=TestOrg/CN=Cache CA");
    ASSERT_TRUE(ca->ok()) << ca->error();
    user = ca->Issue("/C=KR/O=TestOrg/OU=people/CN=cache user");
    ASSERT_FALSE(user.der.empty());
    ASSERT_TRUE(CertDNs(user.der.data(), int(user.der.size()), subject, issuer));
  }
  // The record as openssl opens it with the key Python makes.
  std::string OpenWithCli(const std::string& seedText, const char* xaddr) {
    // The key is the first 32 hex digits, 16 bytes, of the SHA-1 over seed, MAC address, session
    // address, subject and issuer, joined by semicolons. Building it outside the library checks
    // the format independently of the code that seals.
    char mac[256] = "";
    // Without a MAC address its field stays empty, and the text runs "seed;;host:443;...".
    if (GetMacAddress(mac, sizeof mac) != 0) mac[0] = 0;
    std::string keyText = seedText + ";" + mac + ";" + xaddr + ";" + subject + ";" + issuer;
    std::string hex = utiltest::CaptureOutput(
        {"/usr/bin/python3", "-c",
         "import hashlib,os,sys;print(hashlib.sha1(os.fsencode(sys.argv[1])).hexdigest()[:32])", keyText});
    // Drops the newline that print adds.
    hex.resize(32);
    std::string sealedPath = (tmp.path() / "si.dat").string();
    // The temporary stream closes at the end of this statement, so openssl finds the file
    // complete.
    std::ofstream(sealedPath, std::ios::binary) << Load(xaddr, kSecInfoFile);
    std::string plainPath = (tmp.path() / "si.plain").string();
    utiltest::CaptureOutput({"openssl", "enc", "-d", "-seed-cbc", "-provider", "legacy", "-provider", "default", "-K",
                             hex, "-iv", std::string(32, '0'), "-in", sealedPath, "-out", plainPath});
    std::ifstream f(plainPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> ca;
  nimbra::test::IssuedCert user;
  std::string subject, issuer;
};

// Reads a fixed-width text field up to its first zero, or the full width if it has none.
std::string Field(const std::string& rec, size_t at, size_t width) {
  std::string f = rec.substr(at, width);
  return f.substr(0, f.find('\0'));
}

// The layout is location 4, subject 1024, issuer 1024, key digest 20, password 128, PIN 128 and
// token name 260 bytes, 2588 in all. Changing a width moves every later offset here.
TEST_F(SealedRecord, OpensWithTheCliAtItsOffsets) {
  ChosenState s(user.der, "host:443", 8);
  KTO_PKCS11_CTX ctx{};
  std::strcpy(ctx.szName, "SoftHSM");
  std::strcpy(ctx.szInfo, "slot 0");
  std::strcpy(ctx.szPin, "1234");
  s.state->pkcs11Ctx = &ctx;
  const std::string keyBytes = "encrypted key bytes";
  // No cache option is set in the state, so the seed is handed to the caller and not put into the
  // table.
  ASSERT_EQ(saveSecInfoDataPID(s.state.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(keyBytes.data()),
                               int(keyBytes.size()), 1),
            0);
  std::string seed(s.seed.data());
  ASSERT_EQ(seed.size(), 32u);  // a fresh seed went to the caller
  // 2588 bytes are 161 blocks of 16 and 12 over; padding adds 4 to reach 2592.
  EXPECT_EQ(Load("host:443", kSecInfoFile).size(), 2592u);
  std::string rec = OpenWithCli(seed, "host:443");
  ASSERT_EQ(rec.size(), 2588u);
  // The location 8 as a little-endian 32-bit number.
  EXPECT_EQ(std::string(rec.data(), 4), std::string("\x08\0\0\0", 4));
  EXPECT_EQ(Field(rec, 4, 1024), subject);
  EXPECT_EQ(Field(rec, 1028, 1024), issuer);
  std::string digest = utiltest::CaptureOutput(
      {"/usr/bin/python3", "-c", "import hashlib,sys;print(hashlib.sha1(sys.argv[1].encode()).hexdigest())", keyBytes});
  tarvok::OwnedBin raw;
  char* hex = nullptr;
  bin2strl(reinterpret_cast<const unsigned char*>(rec.data() + 2052), 20, &hex, nullptr);
  // The captured output keeps the newline from print.
  EXPECT_EQ(std::string(hex) + "\n", digest);
  KTO_MemFree(hex);
  EXPECT_EQ(Field(rec, 2072, 128), "cert-pass");
  EXPECT_EQ(Field(rec, 2200, 128), "1234");
  EXPECT_EQ(Field(rec, 2328, 260), "SoftHSM|slot 0");
  // 14 is the length of "SoftHSM|slot 0".
  EXPECT_EQ(rec.substr(2328 + 14).find_first_not_of('\0'), std::string::npos);  // zero-filled

  tarvok::OwnedBin opened;
  ASSERT_EQ(loadSecInfoDataPID("host:443", subject.c_str(), issuer.c_str(), seed.c_str(), opened.get(), 1), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened.get()->data), opened.get()->length), rec);
  EXPECT_EQ(loadSecInfoDataPID("host:443", subject.c_str(), issuer.c_str(), nullptr, opened.get(), 1), -1);  // no table seed
  std::string other = subject + "x";
  // The subject is part of the key text, so one extra character gives another key and the record
  // does not open.
  EXPECT_EQ(loadSecInfoDataPID("host:443", other.c_str(), issuer.c_str(), seed.c_str(), opened.get(), 1), -1);
}

TEST_F(SealedRecord, TableSeedAndTheFixedSeed) {
  ChosenState s(user.der, "host:443", 0);
  // This option sends the fresh seed to the table under the session's address, where a later load
  // without a seed finds it.
  s.state->opOption = SECOPT_SIGN_CACHE_CERT;
  ASSERT_EQ(saveSecInfoDataPID(s.state.get(), nullptr, nullptr, nullptr, 0, 1), 0);
  EXPECT_EQ(s.seed[0], 0);  // the caller's buffer is left alone
  ASSERT_NE(getCacheKey("host:443"), nullptr);
  tarvok::OwnedBin opened;
  EXPECT_EQ(loadSecInfoDataPID("host:443", subject.c_str(), issuer.c_str(), nullptr, opened.get(), 1), 0);
  std::string rec = OpenWithCli(getCacheKey("host:443"), "host:443");
  EXPECT_EQ(rec.substr(2052, 20), std::string(20, '\0'));  // no key data: no digest

  s.state->opOption = SECOPT_SIGN_CACHE_CERT | 0x1000;
  // Process flag 0 leaves the process id out of the folder name, so another process can reach the
  // same record.
  ASSERT_EQ(saveSecInfoDataPID(s.state.get(), nullptr, nullptr, nullptr, 0, 0), 0);
  // The fixed seed replaces the fresh one the first save put in the table.
  EXPECT_STREQ(getCacheKey("host:443"), FixedSeed().c_str());
  clearCacheKey(nullptr);  // another process: only the fixed seed is known
  EXPECT_EQ(loadSecInfoDataPID("host:443", subject.c_str(), issuer.c_str(), FixedSeed().c_str(), opened.get(), 0), 0);
}

TEST_F(SealedRecord, VerifyCatchesAChangedKeyOrAnotherCertificate) {
  ChosenState s(user.der, "host:443", 1);
  std::string key = "the encrypted key";
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  ASSERT_EQ(saveSecInfoDataPID(s.state.get(), nullptr, nullptr, k, int(key.size()), 1), 0);
  tarvok::OwnedBin rec;
  ASSERT_EQ(loadSecInfoDataPID("host:443", subject.c_str(), issuer.c_str(), s.seed.data(), rec.get(), 1), 0);
  const unsigned char* r = rec.get()->data;
  int n = int(rec.get()->length);
  std::string upper = subject;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The names are compared without regard to case.
  EXPECT_EQ(verifySecInfoData(r, n, k, int(key.size()), upper.c_str(), issuer.c_str()), 0);
  std::string changed = key;
  // One flipped bit changes the digest of the key, which no longer matches the one in the record.
  changed[3] ^= 1;
  EXPECT_EQ(verifySecInfoData(r, n, reinterpret_cast<const unsigned char*>(changed.data()), int(key.size()),
                              subject.c_str(), issuer.c_str()),
            -1);
  // The subject stands in for the issuer here, so a right key and subject are not enough.
  EXPECT_EQ(verifySecInfoData(r, n, k, int(key.size()), subject.c_str(), subject.c_str()), -1);
  EXPECT_EQ(verifySecInfoData(nullptr, 0, k, int(key.size()), subject.c_str(), issuer.c_str()), -1);
}

}  // namespace

namespace {

TEST_F(Cache, CourtPinIsSealedPerUser) {
  ASSERT_EQ(SaveCourtPin("court:443", "12345678", 1), 0);
  std::string sealed = Load("court:443", kCourtPinFile);
  // The PIN must not be readable in the file as stored.
  EXPECT_EQ(sealed.find("1234"), std::string::npos);
  EXPECT_EQ(std::string(LoadCourtPin("court:443", 1)), "12345678");
  ASSERT_EQ(SaveCourtPin("court:443", "4321", 1), 0);
  EXPECT_EQ(std::string(LoadCourtPin("court:443", 1)), "4321");  // up to the first zero
  // Damages the sealed form of the first PIN by one bit; loading it must give an empty string and
  // not garbled digits.
  std::string bad = sealed;
  bad[10] ^= 1;
  ASSERT_EQ(Save("court:443", kCourtPinFile, bad), 0);
  EXPECT_EQ(std::string(LoadCourtPin("court:443", 1)), "");

  // Without a card: asking for the PIN fails at the connect, a cached PIN at the read.
  CertKeyDerData* out = nullptr;
  int code = 0;
  char text[1024] = "";
  char pin[16] = "";
  // The damaged file from above still stands, so there is no cached PIN to use here.
  EXPECT_EQ(GetICCardCertKeyFromCache4Court("court:443", &out, 0, "pw", pin, "", 0, 1, &code, text), -1);
  EXPECT_EQ(code, ZRQV_ERR_ICCARD_CONNECT);
  ASSERT_EQ(SaveCourtPin("court:443", "4321", 1), 0);
  EXPECT_EQ(GetICCardCertKeyFromCache4Court("court:443", &out, 0, "pw", pin, "", 0, 1, &code, text), -2);
  EXPECT_EQ(out, nullptr);
}

// The setting is read at each call: the default comes back before the value is written, the new
// one right after.
TEST(CourtInitialPin, IsASettingWithTheCardsDefault) {
  nimbra::test::MachineSpec spec;
  spec.integrity = plat::kIntegrityHigh;
  nimbra::test::ScratchMachine m(spec);
  char out[16];
  ASSERT_EQ(ZRQV_GetCourtInitialPin(out, sizeof out), 0);
  EXPECT_STREQ(out, "737373");
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\TarvokWeb\\ICCard", 0, nullptr, 0, KEY_WRITE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Six digits and the terminator make 7 bytes.
  RegSetValueExA(key, "CourtInitialPin", 0, REG_SZ, reinterpret_cast<const BYTE*>("000000"), 7);
  RegCloseKey(key);
  ASSERT_EQ(ZRQV_GetCourtInitialPin(out, sizeof out), 0);
  EXPECT_STREQ(out, "000000");
}

}  // namespace
