// Every forwarder against the recording stand-in broker (and with none at all):
// results, error texts, byte blocks and records as they reach the broker.
#include <NimbraCertMng_QM.h>
#include <plat/module.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "bridge_support.h"
#include "planted_library.h"
#include "scoped_env.h"

namespace {

// The rule by which a row's error text reaches the caller's buffer: None leaves the buffer alone,
// Failure fills it only for a non-zero result, and Any fills it for zero as well. The rule holds
// only once the broker has answered. With no connection or a failed COM call, even an Any row
// leaves the buffer as it was.
enum class Text { None, Failure, Any };

// One row of the forwarder table. The lambda fixes every argument except the error code and the
// text buffer, so one loop can drive functions of quite different signatures and watch just those
// two outputs.
struct Forwarder {
  const char* name;
  int method;
  Text text;
  std::function<int(int* code, char* text)> call;
};

using bridge_test::FakeBin;
// The second byte is zero on purpose: code that took the block for a C string would send one byte
// instead of four.
FakeBin g_bin{4, (unsigned char*)"\x01\x00\x02\x03"};
const KTO_BIN* Bin() { return g_bin.get(); }
const unsigned char kBytes[] = {9, 8, 7};
// The escape ends at z, which is no hex digit, so this is two code units, U+AC00 and z. In
// little-endian order the first byte is 00, which would cut the text to nothing if it were handled
// as bytes ending in zero.
const WCHAR kWide[] = u"\xAC00z";
// Every second byte is zero, so a key id copied as text would stop after its first byte.
const unsigned char kKeyId[16] = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0};
// The sizes are those of the two records as the broker must receive them, and the different fill
// letters make a swapped pair visible. The record pointers below look straight into these strings,
// so the strings must not be resized while a call uses them.
std::string g_cert_bytes(5250, 'c'), g_key_bytes(2217, 'k');
const KeyDBCertRecord* g_cert_rec() { return reinterpret_cast<const KeyDBCertRecord*>(g_cert_bytes.data()); }
const KeyDBKeyRecord* g_key_rec() { return reinterpret_cast<const KeyDBKeyRecord*>(g_key_bytes.data()); }

// Builds the table afresh for each caller. Rows are found by their method field, not by position:
// 45 stands between 35 and 36. SetVKeyOptForUAC and the two root CA deletes have no row, so tests
// that mean to cover them call them by name.
std::vector<Forwarder> AllForwarders() {
  char dir[1024] = "init", file[1024] = "file";
  (void)dir;
  (void)file;
  return {
      {"ZRQV_PutCertKeyToHard4Vista", 1, Text::Any,
       [](int* c, char* t) {
         // A null pointer with length 0 is a valid empty block, so this call must still reach the
         // broker. A null pointer with a positive length is refused, as the hollow buffer further
         // down shows.
         return ZRQV_PutCertKeyToHard4Vista("s", kWide, kBytes, 3, kBytes, 3, kBytes, 3, kBytes, 3, nullptr, 0, 1,
                                            "C:\\p", "u", 1, c, t);
       }},
      {"ZRQV_PutCertKeyToHard_PRI4Vista", 2, Text::Failure,
       [](int* c, char* t) {
         return ZRQV_PutCertKeyToHard_PRI4Vista("s", kBytes, 3, kBytes, 3, kBytes, 3, kBytes, 3, kBytes, 3, 0, c, t);
       }},
      {"ZRQV_DeleteCertKeyFromHard4Vista", 3, Text::Failure,
       [](int* c, char* t) { return ZRQV_DeleteCertKeyFromHard4Vista("s", kWide, "C:\\p", c, t); }},
      {"ZRQV_DeleteCertKeyFromHard_PRI4Vista", 4, Text::Failure,
       [](int* c, char* t) { return ZRQV_DeleteCertKeyFromHard_PRI4Vista("s", c, t); }},
      {"Do_GetFilePath4Vista", 5, Text::None,
       [](int*, char*) {
         // The function takes writable buffers and may put a path into them, so literals cannot be
         // passed. Being static, they keep their contents from one run of the row to the next.
         static char a[1024] = "dir", b[1024] = "name";
         return Do_GetFilePath4Vista(1042, 0, 2, 0, a, b);
       }},
      {"KTO_File_Create4Vista", 6, Text::None, [](int*, char*) { return KTO_File_Create4Vista("C:\\a"); }},
      {"KTO_File_Open4Vista", 7, Text::None, [](int*, char*) { return KTO_File_Open4Vista("C:\\a", 0x8002); }},
      {"KTO_File_Write4Vista", 8, Text::None, [](int*, char*) { return KTO_File_Write4Vista(3, "ab", 2); }},
      {"KTO_File_Read4Vista", 9, Text::None,
       [](int*, char*) {
         static char buf[8];
         return KTO_File_Read4Vista(3, buf, 0);
       }},
      {"KTO_File_Close4Vista", 10, Text::None, [](int*, char*) { return KTO_File_Close4Vista(3); }},
      {"KTO_SeekFilePos4Vista", 11, Text::None, [](int*, char*) { return KTO_SeekFilePos4Vista(3, 5, 0); }},
      {"KTO_File_Delete4Vista", 12, Text::None, [](int*, char*) { return KTO_File_Delete4Vista("C:\\a"); }},
      {"KTO_PutCertificateToStorage4Vista", 13, Text::None,
       [](int*, char*) { return KTO_PutCertificateToStorage4Vista("C:\\b", "cn=x", 1, Bin()); }},
      {"KTO_PutCertificateToStorageEx4Vista", 14, Text::None,
       [](int*, char*) { return KTO_PutCertificateToStorageEx4Vista("C:\\b", "cn=x", 1, "0a", Bin()); }},
      {"ZRQV30_DeleteCertKeyFromHard4Vista", 15, Text::Failure,
       [](int* c, char* t) { return ZRQV30_DeleteCertKeyFromHard4Vista(2, "s", c, t); }},
      {"ZRQV30_Delete_Cert4Vista", 16, Text::Failure,
       [](int* c, char* t) { return ZRQV30_Delete_Cert4Vista(2, "n", 0, c, t); }},
      {"ZRQV30_Delete_Key4Vista", 17, Text::Failure,
       [](int* c, char* t) { return ZRQV30_Delete_Key4Vista("n", 0, c, t); }},
      {"ZRQV_ChangePwd_Hard4Vista", 18, Text::Failure,
       [](int* c, char* t) { return ZRQV_ChangePwd_Hard4Vista(0, "a", "b", "d", kWide, "1", "old", "new", c, t); }},
      {"KTO_File_WriteBin4Vista", 19, Text::None, [](int*, char*) { return KTO_File_WriteBin4Vista("C:\\a", Bin()); }},
      {"ZRQV30_Write_Cert_Block4Vista", 20, Text::Failure,
       [](int* c, char* t) { return ZRQV30_Write_Cert_Block4Vista(2, g_cert_rec(), 0, c, t); }},
      {"ZRQV30_Write_Key_Block4Vista", 21, Text::Failure,
       [](int* c, char* t) { return ZRQV30_Write_Key_Block4Vista(g_key_rec(), 0, c, t); }},
      {"KTO_DeleteCertificateFromStorageEx4Vista", 22, Text::None,
       [](int*, char*) { return KTO_DeleteCertificateFromStorageEx4Vista("C:\\b", 1, "cn=x", "0a"); }},
      {"ZRQV_PutCertKeyToFile_PRI_Drv4Vista", 23, Text::Failure,
       [](int* c, char* t) {
         return ZRQV_PutCertKeyToFile_PRI_Drv4Vista("E:\\", "s", kBytes, 3, kBytes, 3, kBytes, 3, kBytes, 3, kBytes, 3,
                                                    0, c, t);
       }},
      {"ZRQV_PutCertKeyToFile_Drv4Vista", 24, Text::Failure,
       [](int* c, char* t) {
         return ZRQV_PutCertKeyToFile_Drv4Vista("E:\\", "s", kWide, kBytes, 3, kBytes, 3, kBytes, 3, kBytes, 3, kBytes,
                                                3, 1, 0, c, t);
       }},
      {"ZRQV_DeleteCertKeyFromFile_Drv4Vista", 25, Text::Failure,
       [](int* c, char* t) { return ZRQV_DeleteCertKeyFromFile_Drv4Vista("E:\\", "s", kWide, c, t); }},
      {"ZRQV30_DeleteCertKeyFromFile4Vista", 26, Text::Failure,
       [](int* c, char* t) { return ZRQV30_DeleteCertKeyFromFile4Vista("E:\\", "s", c, t); }},
      {"ZRQV_DeleteCertKeyFromFile_PRI_Drv4Vista", 27, Text::Failure,
       [](int* c, char* t) { return ZRQV_DeleteCertKeyFromFile_PRI_Drv4Vista("E:\\", "s", c, t); }},
      {"ZRQV_ChangePwd_File_Drv_ZRCA4Vista", 28, Text::None,
       [](int*, char*) { return ZRQV_ChangePwd_File_Drv_ZRCA4Vista("E:\\f", g_cert_rec(), g_key_rec()); }},
      {"RequestCertificateForUAC4Vista", 29, Text::Any,
       [](int* c, char* t) {
         return RequestCertificateForUAC4Vista(7, "p2", "p1", 3, 80, "ca", "ref", "auth", 1, 2, "a11", "dn", 4, "C:\\p",
                                               1, c, t);
       }},
      {"ZRQV30_PutCertKeyToFile4Vista2", 30, Text::Failure,
       [](int* c, char* t) { return ZRQV30_PutCertKeyToFile4Vista2("E:\\", Bin(), Bin(), "pw", 1, c, t); }},
      {"ZRQV30_PutCertKeyToHard4Vista", 31, Text::Failure,
       [](int* c, char* t) { return ZRQV30_PutCertKeyToHard4Vista(Bin(), Bin(), "pw", 1, c, t); }},
      {"CreateWebPopup4Vista", 32, Text::None, [](int*, char*) { return CreateWebPopup4Vista("u|x|WIDTH=1"); }},
      {"ZRQV30_Write_Key4Vista", 33, Text::Any,
       [](int* c, char* t) { return ZRQV30_Write_Key4Vista(kKeyId, "PEM", "nick", 0, c, t); }},
      {"ZRQV30_Write_Cert4Vista", 34, Text::Any,
       [](int* c, char* t) { return ZRQV30_Write_Cert4Vista(2, "nick", "PEM", 1, nullptr, 0, c, t); }},
      {"ZRQV30_Link_Key_Cert4Vista", 35, Text::Any,
       [](int* c, char* t) { return ZRQV30_Link_Key_Cert4Vista(kKeyId, "nick", 0, c, t); }},
      {"ZRQV30_Write_Pair_Block4Vista", 45, Text::Failure,
       [](int* c, char* t) { return ZRQV30_Write_Pair_Block4Vista(g_cert_rec(), g_key_rec(), 1, 0, c, t); }},
      {"UnzipFile4Vista", 36, Text::None, [](int*, char*) { return UnzipFile4Vista("C:\\z.zip", "C:\\d", 0); }},
      {"CheckDownloadedFile", 37, Text::None, [](int*, char*) { return CheckDownloadedFile("a", "b"); }},
      {"ZRQV_Store_AddObject4Vista", 38, Text::None,
       [](int*, char*) { return ZRQV_Store_AddObject4Vista("C:\\s", nullptr, 5, "cn=x", Bin(), nullptr); }},
      {"SetMPhoneDataExForUAC4Vista", 39, Text::None,
       [](int*, char*) { return SetMPhoneDataExForUAC4Vista("127.0.0.0&a&b&c&d", 0x11); }},
      {"KTO_Directory_Create4Vista", 40, Text::None, [](int*, char*) { return KTO_Directory_Create4Vista("C:\\d"); }},
      {"RecoverCertificateForUAC4Vista", 43, Text::Any,
       [](int* c, char* t) {
         return RecoverCertificateForUAC4Vista(7, 4, 3, "banner", 80, "ca", "ref", "auth", 1, 0, 5, c, t);
       }},
      {"KTO_File_Replace4Vista", 44, Text::None,
       [](int*, char*) { return KTO_File_Replace4Vista("C:\\d\\a.tmp", "C:\\d\\a"); }},
  };
}

// One parsed line of the stand-in's log: method number and its arguments.
struct Call {
  // Stays 0 when nothing was logged. No row has that number, so a comparison with an expected
  // method then fails instead of passing by chance.
  int method = 0;
  // Tests drop the kind letter and colon with substr(2) before decoding. "b:empty" and "t:null"
  // carry no hex and are compared as they stand.
  std::vector<std::string> args;  // "n:5", "t:<hex>", "b:<hex>", "r", "e", "o"
};

// Turns two hex digits into one byte, so "6162" gives "ab". A last odd digit is ignored. Text that
// is not hex, such as the "null" of a null text, makes std::stoi throw, so check for those forms
// before decoding.
std::string Unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return s;
}

class BridgeForwarders : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = bridge_test::MakeMachine("grant", /*fake_broker=*/true);
    log_ = machine_->root() / "fake.log";
    setenv("NIMBRA_FAKE_BROKER_LOG", log_.c_str(), 1);
    // Clears what the surrounding environment or an earlier test may have set. Answer does not
    // touch the HRESULT variable, so a value left there would make the calls of a later test fail.
    for (const char* v : {"NIMBRA_FAKE_BROKER_RESULT", "NIMBRA_FAKE_BROKER_TEXT_LEN", "NIMBRA_FAKE_BROKER_READ_BYTES",
                          "NIMBRA_FAKE_BROKER_HRESULT"})
      unsetenv(v);
  }
  // A failed ASSERT leaves the test body before its own uninitialise, so the connection is ended
  // here, while the scratch machine still exists.
  void TearDown() override {
    while (GetpIUAC()) qvUACUnInitialize();
    // The environment belongs to the whole process, so the log path goes too: it points into a
    // scratch folder that later tests do not share.
    for (const char* v : {"NIMBRA_FAKE_BROKER_LOG", "NIMBRA_FAKE_BROKER_RESULT", "NIMBRA_FAKE_BROKER_TEXT_LEN",
                          "NIMBRA_FAKE_BROKER_READ_BYTES", "NIMBRA_FAKE_BROKER_HRESULT"})
      unsetenv(v);
  }
  // Answers for the next connection (the stand-in reads them when it starts).
  void Answer(int result, int text_len = -1, int read_bytes = 0) {
    setenv("NIMBRA_FAKE_BROKER_RESULT", std::to_string(result).c_str(), 1);
    // A negative length removes the variable instead of sending a number, which also clears the
    // length set by an earlier Answer in the same test.
    if (text_len >= 0) setenv("NIMBRA_FAKE_BROKER_TEXT_LEN", std::to_string(text_len).c_str(), 1);
    else unsetenv("NIMBRA_FAKE_BROKER_TEXT_LEN");
    setenv("NIMBRA_FAKE_BROKER_READ_BYTES", std::to_string(read_bytes).c_str(), 1);
  }
  // Reads the log from the start each time, in call order. A line "9;n:3;n:10" becomes method 9
  // with the arguments "n:3" and "n:10". A log that does not exist yet gives an empty list.
  std::vector<Call> Calls() {
    std::vector<Call> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      Call c;
      std::stringstream ss(line);
      std::string part;
      std::getline(ss, part, ';');
      // The method number must lead each line: std::stoi throws on an empty or non-numeric field.
      c.method = std::stoi(part);
      while (std::getline(ss, part, ';')) c.args.push_back(part);
      out.push_back(c);
    }
    return out;
  }
  // With an empty log this is method 0 without arguments, so check the method or the argument
  // count before indexing where a call may not have arrived.
  Call LastCall() {
    auto all = Calls();
    return all.empty() ? Call{} : all.back();
  }
  std::unique_ptr<nimbra::test::ScratchMachine> machine_;
  std::filesystem::path log_;
};

// Runs without qvUACInitialize. Every row must give -1, except the close, which gives 0 even with
// no broker. That no log file exists at the end shows that no forwarder started or reached a
// broker on its own.
TEST_F(BridgeForwarders, WithoutBrokerEveryForwarderFailsAndTouchesNothing) {
  ASSERT_EQ(GetpIUAC(), nullptr);
  for (const auto& f : AllForwarders()) {
    SCOPED_TRACE(f.name);
    int code = 41;
    char text[1024];
    // Fills the whole buffer and leaves no terminator, so that even a single zero written at the
    // front would show in the comparison of all 1,024 bytes.
    std::memset(text, 'Z', sizeof text);
    EXPECT_EQ(f.call(&code, text), f.method == 10 ? 0 : -1);
    EXPECT_EQ(code, 41);
    EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, 'Z'));
  }
  EXPECT_EQ(SetVKeyOptForUAC("opt"), -1);
  EXPECT_EQ(KTO_DeleteCertificateFromStorage_forRootCA4Vista("C:\\b", "d", "n", 1), -1);
  EXPECT_EQ(KTO_DeleteCertificateFromStorage_forGPKIRootCA4Vista("C:\\b", "d", "n", "1"), -1);
  EXPECT_FALSE(std::filesystem::exists(log_));
}

// A non-zero result with a long text: the first 1,023 characters reach the
// caller for members that return texts; with result 0 only the "any" members copy.
TEST_F(BridgeForwarders, ErrorTextsAreCutAndCopiedByRule) {
  for (int result : {12, 0}) {
    // 2,000 characters are more than the 1,024-byte buffer holds, so a missing cut would show.
    Answer(result, 2000);
    ASSERT_EQ(qvUACInitialize(), 0);
    for (const auto& f : AllForwarders()) {
      if (f.method == 10) continue;  // close answers 0 whatever the broker says
      SCOPED_TRACE(std::string(f.name) + " result " + std::to_string(result));
      int code = 41;
      char text[1024];
      std::memset(text, 'Z', sizeof text);
      EXPECT_EQ(f.call(&code, text), result);
      EXPECT_EQ(code, 41);  // the caller's error-code variable is never set
      // Ties the row to the broker method it names; the result alone would be the same for a
      // forwarder that called the wrong one.
      EXPECT_EQ(LastCall().method, f.method);
      // With result 12 both the Failure and the Any rows copy; with result 0 only the Any rows do.
      bool copied = f.text == Text::Any || (f.text == Text::Failure && result != 0);
      if (copied) {
        // 2,000 characters become 1,023 plus the terminator, which fills the 1,024 bytes exactly.
        EXPECT_EQ(std::strlen(text), 1023u);
        EXPECT_EQ(std::string(text, 1023), std::string(1023, 'x'));
      } else {
        EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, 'Z'));
      }
    }
    qvUACUnInitialize();
  }
}

TEST_F(BridgeForwarders, FailingCallsGiveMinusOne) {
  Answer(0, 5);
  setenv("NIMBRA_FAKE_BROKER_HRESULT", "0x80004005", 1);
  ASSERT_EQ(qvUACInitialize(), 0);
  for (const auto& f : AllForwarders()) {
    SCOPED_TRACE(f.name);
    char text[1024] = "untouched";
    int code = 0;
    EXPECT_EQ(f.call(&code, text), -1);
    EXPECT_STREQ(text, "untouched");
  }
  EXPECT_EQ(SetVKeyOptForUAC("opt"), -1);
}

TEST_F(BridgeForwarders, ReadsNeverExceedTheRequestAndPassFailuresBack) {
  Answer(0, -1, 100);  // the broker sends 100 bytes whatever is asked
  ASSERT_EQ(qvUACInitialize(), 0);
  unsigned char buf[16];
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(KTO_File_Read4Vista(3, buf, 10), 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buf[i], i);
  for (int i = 10; i < 16; ++i) EXPECT_EQ(buf[i], 0xEE);
  auto c = LastCall();
  ASSERT_EQ(c.method, 9);
  EXPECT_EQ(c.args[0], "n:3");
  EXPECT_EQ(c.args[1], "n:10");
  // The next answer takes effect only on a new connection.
  qvUACUnInitialize();

  Answer(-1, -1, 4);  // a failed read with some bytes: the failure comes back
  ASSERT_EQ(qvUACInitialize(), 0);
  EXPECT_EQ(KTO_File_Read4Vista(3, buf, 10), -1);
  qvUACUnInitialize();
  // Four bytes for a request of ten give -1 even though the broker says 0, so a caller that sees 0
  // can rely on a full buffer.
  Answer(0, -1, 4);   // "success" with fewer bytes than asked for is no success
  ASSERT_EQ(qvUACInitialize(), 0);
  EXPECT_EQ(KTO_File_Read4Vista(3, buf, 10), -1);
  qvUACUnInitialize();
}

TEST_F(BridgeForwarders, ArgumentsReachTheBrokerAsTheTableSays) {
  Answer(0);
  ASSERT_EQ(qvUACInitialize(), 0);
  int code = 0;
  char text[1024] = "";

  // Texts as BSTRs in the code page (a Korean syllable in CP949), null stays
  // null; the key-database folder this process's certificate manager holds.
  ASSERT_EQ(ZRQV30_Set_Key_DB_Directory("D:\\\xB0\xA1\\"), 0);
  // The bytes B0 A1 are U+AC00 in CP949. The log holds texts as UTF-8, where the same syllable is
  // EA B0 80.
  ASSERT_EQ(ZRQV30_Write_Cert4Vista(2, "\xB0\xA1", "PEM", 1, nullptr, 0, &code, text), 0);
  // The folder is state of the whole process. Resetting it here is what lets the pair-block call
  // below show the default folder, and keeps later tests from inheriting D:.
  ZRQV30_Set_Key_DB_Directory("");
  auto c = LastCall();
  EXPECT_EQ(c.args[0], "n:2");
  EXPECT_EQ(Unhex(c.args[1].substr(2)), "\xEA\xB0\x80");  // the same syllable in UTF-8
  EXPECT_EQ(Unhex(c.args[2].substr(2)), "PEM");           // sent as bytes without the terminator
  EXPECT_EQ(c.args[4], "t:null");
  EXPECT_EQ(Unhex(c.args[6].substr(2)), "D:\\\xEA\xB0\x80\\");
  EXPECT_EQ(c.args[7], "e");
  // The caller's pointer travels as a number: the low 32 bits of its address, read as signed. An
  // address ending in 80000010 hex arrives as -2147483632. Such a number is of no use for writing
  // back from another process, which fits the code variable staying unchanged.
  EXPECT_EQ(c.args[8], "n:" + std::to_string(int32_t(uint32_t(uintptr_t(&code)))));
  // Without a record the pair's certificate goes as an empty block.
  ASSERT_EQ(ZRQV30_Write_Pair_Block4Vista(nullptr, g_key_rec(), 1, 0, &code, text), 0);
  c = LastCall();
  EXPECT_EQ(c.args[0], "b:empty");
  EXPECT_EQ(Unhex(c.args[1].substr(2)), g_key_bytes);
  EXPECT_EQ(Unhex(c.args[4].substr(2)), "C:\\TarvokSSL\\Key\\") << "the default folder";

  // The key id goes whole, zero bytes included.
  ASSERT_EQ(ZRQV30_Link_Key_Cert4Vista(kKeyId, "nick", 0, &code, text), 0);
  EXPECT_EQ(Unhex(LastCall().args[0].substr(2)), std::string(reinterpret_cast<const char*>(kKeyId), 16));

  // UTF-16 texts as little-endian code units; the forwarder's unused UTF-16 subject is not sent.
  ASSERT_EQ(ZRQV_DeleteCertKeyFromHard4Vista("s", kWide, "C:\\p", &code, text), 0);
  // U+AC00 gives 00 ac and z gives 7a 00; no terminator follows.
  EXPECT_EQ(LastCall().args[1], "b:00ac7a00");
  ASSERT_EQ(ZRQV_PutCertKeyToFile_Drv4Vista("E:\\", "s", kWide, kBytes, 3, nullptr, 0, kBytes, 3, kBytes, 3, kBytes,
                                            3, 9, 0, &code, text),
            0);
  c = LastCall();
  // Stops the test before the fixed indexes below could run past a shorter list.
  ASSERT_EQ(c.args.size(), 12u);
  // Index 2 holds the first byte block directly after the drive and "s". Had the UTF-16 subject
  // been sent, it would stand here.
  EXPECT_EQ(c.args[2], "b:090807");
  EXPECT_EQ(c.args[3], "b:empty");
  EXPECT_EQ(c.args[7], "n:9");
  // The call above passed 0 for this flag.
  EXPECT_EQ(c.args[8], "n:1");  // the constant in place of the caller's flag

  // KTO_BIN as its bytes; whole records.
  ASSERT_EQ(KTO_File_WriteBin4Vista("C:\\a", Bin()), 0);
  EXPECT_EQ(LastCall().args[1], "b:01000203");
  ASSERT_EQ(ZRQV_ChangePwd_File_Drv_ZRCA4Vista("E:\\f", g_cert_rec(), g_key_rec()), 0);
  c = LastCall();
  EXPECT_EQ(Unhex(c.args[1].substr(2)), g_cert_bytes);
  EXPECT_EQ(Unhex(c.args[2].substr(2)), g_key_bytes);

  // A buffer that claims bytes it does not hold is not sent at all.
  size_t calls = Calls().size();
  // Claims five bytes but has no data to back them.
  FakeBin hollow{5, nullptr};
  EXPECT_EQ(KTO_File_WriteBin4Vista("C:\\a", reinterpret_cast<const KTO_BIN*>(&hollow)), -1);
  EXPECT_EQ(KTO_File_Write4Vista(3, nullptr, 5), -1);
  EXPECT_EQ(KTO_File_Write4Vista(3, "x", -1), -1);
  EXPECT_EQ(Calls().size(), calls);
  qvUACUnInitialize();
}

// Checks the fixed blocks byte by byte, since the broker finds fields by offset. The request
// record is a 4-byte number, two 1,024-byte texts at 4 and 1028, two 4-byte numbers at 2052 and
// 2056, then 4,100 zero bytes: 6,160 in all. The dialog block is four 4-byte numbers and two
// 1,024-byte texts: 16 + 2,048 = 2,064.
TEST_F(BridgeForwarders, RequestRecordsAndTheFileDialogBlock) {
  Answer(0);
  ASSERT_EQ(qvUACInitialize(), 0);
  int code = 0;
  char text[1024] = "";
  std::string long_text(1500, 'p');
  ASSERT_EQ(RequestCertificateForUAC4Vista(0x1234, long_text.c_str(), "p1", 3, 80, "ca", "ref", "auth", 1, 2, "a11",
                                           "dn", 4, "C:\\p", 1, &code, text),
            0);
  std::string rec = Unhex(LastCall().args[0].substr(2));
  ASSERT_EQ(rec.size(), 6160u);
  // 0x1234 in little-endian order.
  EXPECT_EQ(rec.substr(0, 4), std::string("\x34\x12\x00\x00", 4));
  EXPECT_EQ(rec.substr(4, 1024), std::string(1023, 'p') + '\0');  // cut to 1,023
  EXPECT_EQ(rec.substr(1028, 3), std::string("p1\0", 3));
  // The 3 of the call, followed by a second number that a request leaves at zero and a recovery
  // fills.
  EXPECT_EQ(rec.substr(2052, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
  // The remaining arguments, such as "ca" and "ref", are not placed in this record.
  EXPECT_EQ(rec.substr(2060), std::string(6160 - 2060, '\0'));

  ASSERT_EQ(RecoverCertificateForUAC4Vista(0x99, 4, 3, "banner", 80, "ca", "ref", "auth", 1, 0, 5, &code, text), 0);
  rec = Unhex(LastCall().args[0].substr(2));
  ASSERT_EQ(rec.size(), 6160u);
  EXPECT_EQ(rec.substr(0, 4), std::string("\x99\0\0\0", 4));
  // The banner is not carried over either.
  EXPECT_EQ(rec.substr(4, 2048), std::string(2048, '\0'));  // both texts zero
  // The order is turned round here: the third argument, 3, comes first and the second, 4, follows
  // it.
  EXPECT_EQ(rec.substr(2052, 8), std::string("\x03\0\0\0\x04\0\0\0", 8));
  EXPECT_EQ(rec.substr(2060), std::string(6160 - 2060, '\0'));

  char dir[1024] = "C:\\start", name[1024] = "proposed.txt";
  ASSERT_EQ(Do_GetFilePath4Vista(1042, 5, 2, 0x100, dir, name), 0);
  std::string block = Unhex(LastCall().args[0].substr(2));
  ASSERT_EQ(block.size(), 2064u);
  // 1042 is 0x412, hence 12 04 00 00; then 5, 2 and 0x100, each in four little-endian bytes.
  EXPECT_EQ(block.substr(0, 16), std::string("\x12\x04\0\0\x05\0\0\0\x02\0\0\0\0\x01\0\0", 16));
  EXPECT_EQ(block.substr(16, 9), std::string("C:\\start\0", 9));
  EXPECT_EQ(block.substr(1040, 13), std::string("proposed.txt\0", 13));
  // No path came back: both buffers stay as they were.
  EXPECT_STREQ(dir, "C:\\start");
  EXPECT_STREQ(name, "proposed.txt");
  qvUACUnInitialize();
}

// The key-database folder the broker is told is the one the certificate
// manager installed beside the bridge holds; a module of that name the
// process loaded from elsewhere (here from the current folder, before the
// first forwarder ran) names none. Run alone in a process of its own (the case
// below), where nothing has asked for the real manager yet.
TEST_F(BridgeForwarders, DISABLED_PlantedCertificateManagerProbe) {
  nimbra::test::PlantedLibrary planted(*machine_, nimbra::test::BuildFakesDir() / "libfake_planted.so",
                                       "NimbraCertMng_QM.dll");
  ASSERT_TRUE(planted.ok());
  // Must come before the first forwarder runs, so that a module of the manager's name is already
  // loaded when the bridge looks for the real one.
  HMODULE other = LoadLibraryA(planted.path("NimbraCertMng_QM.dll").c_str());
  ASSERT_NE(other, HMODULE{0});
  Answer(0);
  ASSERT_EQ(qvUACInitialize(), 0);
  int code = 0;
  char text[1024] = "";
  ASSERT_EQ(ZRQV30_Set_Key_DB_Directory("D:\\keys\\"), 0);
  EXPECT_EQ(ZRQV30_Write_Cert4Vista(2, "nick", "PEM", 1, nullptr, 0, &code, text), 0);
  // Resets the folder before the checks, so a failing ASSERT below cannot leave it set.
  ZRQV30_Set_Key_DB_Directory("");
  const auto c = LastCall();
  ASSERT_GE(c.args.size(), 7u);
  // Had the bridge asked the planted module, the folder set through the real manager would not
  // arrive here.
  EXPECT_EQ(Unhex(c.args[6].substr(2)), "D:\\keys\\");
  qvUACUnInitialize();
  EXPECT_TRUE(FreeLibrary(other));
}

TEST(BridgeNeighbours, ACertificateManagerOfItsNameFromElsewhereNamesNoFolder) {
  // The path of the running test program, so that the child is the same binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The probe runs whole in its child: a shard of this run must not hand it on.
  nimbra::test::ScopedEnv unsharded("GTEST_TOTAL_SHARDS", nullptr), unindexed("GTEST_SHARD_INDEX", nullptr);
  std::string out;
  EXPECT_EQ(nimbra::test::RunProgram({self, "--gtest_also_run_disabled_tests",
                                      "--gtest_filter=BridgeForwarders.DISABLED_PlantedCertificateManagerProbe"},
                                     &out),
            0)
      << out;
  // Exit code 0 is not enough: a filter that matches no test can also end with 0, for instance
  // after the probe is renamed. The OK line shows that it ran and passed.
  EXPECT_NE(out.find("[       OK ] BridgeForwarders.DISABLED_PlantedCertificateManagerProbe"), std::string::npos)
      << out;
}

}  // namespace
