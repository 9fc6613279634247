// Envelopes both ways: password envelopes of files opened again (and a
// wrong password refused), recipient envelopes in memory opened by openssl,
// openssl's SEED envelopes opened through the certificate choice, the court
// dialog chosen by the last recipient's issuer, and stored names that would
// leave the temp folder refused.
#include <plat/fs.h>
#include <plat/shell.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <tarvok/envelope_pdu.h>
#include <unistd.h>
#if __has_include(<uac/interfaces.h>)  // a build with the elevated broker
#include <uac/interfaces.h>
#define ENVELOPE_TEST_BROKER 1
#endif

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "file_ops_fixture.h"
#include "installer.h"
#include "write_fault.h"
#include "guard_page.h"

namespace {

using fileops::RunProgram;
using fileops::Signer;
using fileops::WithStoredName;
namespace fs = std::filesystem;

class Envelope : public fileops::FileOps {
 protected:
  explicit Envelope(nimbra::test::MachineSpec::Os os = nimbra::test::MachineSpec::Os::Win7) : FileOps(os) {
    s_.envOption = 0x200;
    s_.deEnvOption = 0x200 | 0x800;
    s_.saveDir = saveDir_;
    s_.serialList = serials_;
    s_.outCapacity = sizeof serials_;
    password_ = KTO_BIN{2, reinterpret_cast<unsigned char*>(const_cast<char*>("pw"))};
  }
  int Open(const char* path) {
    code_ = 0;
    text_[0] = 0;
    return Do_FileDeEnvelop(&s_, path, out_, &code_, text_);
  }
  std::string Bytes(const fs::path& p) {
    auto b = nimbra::test::ReadBytes(p);
    return std::string(b.begin(), b.end());
  }
  static std::string Hex(const std::string& der) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : der) (hex += digits[c >> 4]) += digits[c & 15];
    return hex;
  }
  char saveDir_[32] = "D:\\out";
  char serials_[65 * 4] = {0};
  char password_text_[8] = "pw";
  KTO_BIN password_{};
};

TEST_F(Envelope, APasswordEnvelopeOpensWithItsPasswordOnly) {
  s_.saveDir = nullptr;
  ASSERT_EQ(Do_FileEnvelop(&s_, "C:\\work\\report.doc", out_, nullptr, &password_, &code_, text_), 0) << text_;
  EXPECT_STREQ(out_, "C:\\work\\report.doc.env");
  EXPECT_EQ(Read("C:\\work\\report.doc.env").find("quarterly"), std::string::npos);

  s_.saveDir = saveDir_;
  s_.password = password_text_;
  ASSERT_EQ(Open("C:\\work\\report.doc.env"), 0) << text_;
  EXPECT_STREQ(out_, "OK");
  EXPECT_EQ(Read("D:\\out\\report.doc"), "quarterly numbers\n");
  fs::remove(machine.Host("D:\\out\\report.doc"));

  char wrong[] = "px";
  s_.password = wrong;
  EXPECT_EQ(Open("C:\\work\\report.doc.env"), -1);
  EXPECT_NE(code_, 0);
  EXPECT_STREQ(out_, "");
  EXPECT_FALSE(Exists("D:\\out\\report.doc"));
}

TEST_F(Envelope, RecipientEnvelopesInMemoryOpenWithOpenssl) {
  Signer bob;
  MakeSigner(bob, "bob");
  KTO_BIN_LIST node{nullptr, &bob.cert};
  s_.envOption = 0x1;
  const char data[] = "memo for bob";
  void* env = nullptr;
  int len = 0;
  ASSERT_EQ(Do_EnvelopData(&s_, data, int(sizeof data - 1), &node, nullptr, &env, &len, &code_, text_), 0) << text_;
  auto der = tmp.path() / "env.der", plain = tmp.path() / "plain";
  std::ofstream(der, std::ios::binary).write(static_cast<const char*>(env), len);
  KTO_MemFree(env);
  std::string log;
  ASSERT_EQ(RunProgram({"openssl", "cms", "-decrypt", "-provider", "legacy", "-provider", "default", "-inform", "DER",
                        "-in", der.string(), "-recip", bob.certPem, "-inkey", bob.keyPem, "-out", plain.string()},
                       &log),
            0)
      << log;
  EXPECT_EQ(Bytes(plain), "memo for bob");
}

TEST_F(Envelope, OpensslSeedEnvelopesOpenThroughTheChosenCertificate) {
  Signer bob;
  MakeSigner(bob, "bob");
  PlaceDialogs("libfake_NimbraUI_QM_choice.so");
  ScriptChoice(bob, "bob");
  auto der = tmp.path() / "seed.der";
  std::ofstream(tmp.path() / "in.txt") << "seeded secret";
  std::string log;
  ASSERT_EQ(RunProgram({"openssl", "cms", "-encrypt", "-provider", "legacy", "-provider", "default", "-seed", "-binary",
                        "-in", (tmp.path() / "in.txt").string(), "-outform", "DER", "-out", der.string(), bob.certPem},
                       &log),
            0)
      << log;
  std::string hex = Hex(Bytes(der));
  void* data = nullptr;
  int len = 0;
  ASSERT_EQ(Do_DeEnvelopData(&s_, hex.c_str(), 0, &data, &len, &code_, text_), 0) << code_ << " " << text_;
  ASSERT_EQ(len, 13);
  EXPECT_STREQ(static_cast<char*>(data), "seeded secret") << "a NUL follows the data";
  KTO_MemFree(data);
  EXPECT_EQ(s_.matchMode, 2);
  EXPECT_NE(std::string(serials_), "");
  EXPECT_EQ(Calls().find("SignEx4Court"), std::string::npos);
}

TEST_F(Envelope, TheLastRecipientsIssuerPicksTheCourtDialog) {
  nimbra::test::TestCa court(tmp.path() / "court", "/C=KR/O=대법원/OU=법원행정처/CN=등기 CA");
  ASSERT_TRUE(court.ok()) << court.error();
  auto clerk = court.Issue("/C=KR/O=Test/CN=clerk");
  Signer bob;
  MakeSigner(bob, "bob");
  PlaceDialogs("libfake_NimbraUI_QM_choice.so");
  Script("NIMBRA_FAKE_ZRGUI_Select_Cert_SignEx", "-1");
  Script("NIMBRA_FAKE_ZRGUI_Select_Cert_SignEx4Court", "-1");
  KTO_BIN clerkDer{uint32_t(clerk.der.size()), clerk.der.data()};
  for (bool courtLast : {true, false}) {
    // Our envelope keeps the recipients in the list's order.
    KTO_BIN_LIST second{nullptr, courtLast ? &clerkDer : &bob.cert};
    KTO_BIN_LIST first{&second, courtLast ? &bob.cert : &clerkDer};
    s_.envOption = 0x1;
    void* env = nullptr;
    int envLen = 0;
    ASSERT_EQ(Do_EnvelopData(&s_, "x", 1, &first, nullptr, &env, &envLen, &code_, text_), 0) << text_;
    std::string der(static_cast<char*>(env), size_t(envLen));
    KTO_MemFree(env);
    s_.envOption = 0;
    std::ofstream(tmp.path() / "two.der", std::ios::binary) << der;
    std::string hex = Hex(Bytes(tmp.path() / "two.der"));
    fs::remove(log);
    void* data = nullptr;
    int len = 0;
    EXPECT_EQ(Do_DeEnvelopData(&s_, hex.c_str(), 0, &data, &len, &code_, text_), -2) << "cancelled";
    EXPECT_EQ(Calls().find("SignEx4Court") != std::string::npos, courtLast) << Calls();
    EXPECT_EQ(std::count(serials_, serials_ + std::strlen(serials_), ','), 1) << serials_;
  }
  int kind = 0;
  EXPECT_EQ(IsCourtCert(plat::Utf8ToAnsi("CN=등기CA,OU=법원행정처,O=대법원,C=KR").c_str(), &kind), 1);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(IsCourtCert("cn=other,c=kr", &kind), 0);
  EXPECT_EQ(kind, 0);
}

TEST_F(Envelope, OpeningDecryptsIntoAFreshFolderEachTimeAndOffersOpenWithForAnUnknownType) {
  Write("C:\\work\\data.zzz", "no program knows this");
  s_.saveDir = nullptr;
  ASSERT_EQ(Do_FileEnvelop(&s_, "C:\\work\\data.zzz", out_, nullptr, &password_, &code_, text_), 0) << text_;
  s_.password = password_text_;
  s_.deEnvOption = 0x200 | 0x1;
  plat::testop::Operator op({.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }});
  std::vector<std::string> offered;
  op.OnDialog(PLAT_OPENWITH_TEMPLATE, [&](plat::testop::Win& w) {
    offered.push_back(w.Text(PLAT_OPENWITH_FILE));
    w.Click(IDCANCEL);
  }, 2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Open("C:\\work\\data.zzz.env"), 0) << text_;
    EXPECT_STREQ(out_, "OK");
  }
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_NE(offered[0], offered[1]) << "each opening has its own folder";
  for (const auto& path : offered) {
    EXPECT_EQ(path.substr(path.rfind('\\') + 1), "data.zzz") << path;
    EXPECT_EQ(Read(path), "no program knows this");
  }
}

TEST_F(Envelope, StoredNamesThatAreNoPlainFileNameAreRefused) {
  s_.saveDir = nullptr;
  ASSERT_EQ(Do_FileEnvelop(&s_, "C:\\work\\report.doc", out_, nullptr, &password_, &code_, text_), 0) << text_;
  std::string container = Read("C:\\work\\report.doc.env");
  s_.saveDir = saveDir_;
  s_.password = password_text_;
  for (const char* stored : {"", ".."}) {
    Write("C:\\work\\odd.env", WithStoredName(container, stored));
    EXPECT_EQ(Open("C:\\work\\odd.env"), -1) << stored;
    EXPECT_EQ(code_, ZRQV_ERR_INVALID_ARGUMENT) << stored;
    EXPECT_TRUE(fs::is_empty(machine.Host("D:\\out"))) << stored;
  }
  // A path is cut to its last component: the file lands in the chosen folder.
  Write("C:\\work\\odd.env", WithStoredName(container, "..\\..\\x"));
  EXPECT_EQ(Open("C:\\work\\odd.env"), 0) << text_;
  EXPECT_EQ(Read("D:\\out\\x"), "quarterly numbers\n");
}

// The envelope's name leads to the input through a link: refused before the
// job, the input as it was.
TEST_F(Envelope, AnOutputThatIsTheInputThroughALinkIsRefusedAndTheInputStays) {
  fs::create_symlink(machine.Host("C:\\work\\report.doc"), machine.Host("D:\\out\\report.doc.env"));
  EXPECT_EQ(Do_FileEnvelop(&s_, "C:\\work\\report.doc", out_, nullptr, &password_, &code_, text_), -1);
  EXPECT_EQ(code_, ZRQV_ERR_TARGET_IS_SOURCE);
  EXPECT_EQ(Read("C:\\work\\report.doc"), "quarterly numbers\n");
}

// An envelope that fails midway keeps the earlier envelope of its name.
TEST_F(Envelope, AFailingEnvelopeKeepsAnEarlierEnvelopeOfThatName) {
  ASSERT_EQ(Do_FileEnvelop(&s_, "C:\\work\\report.doc", out_, nullptr, &password_, &code_, text_), 0) << text_;
  const auto before = nimbra::test::TreeBytes(machine.Host("D:\\out\\x").parent_path());
  {
    nimbra::test::ScopedWriteFault full({0, 50, false});
    EXPECT_EQ(Do_FileEnvelop(&s_, "C:\\work\\report.doc", out_, nullptr, &password_, &code_, text_), -1);
  }
  EXPECT_EQ(nimbra::test::TreeBytes(machine.Host("D:\\out\\x").parent_path()), before);
}

// Opening leaves no placeholder of its folder's name, and an opening that
// fails leaves no folder with plain text in the temporary folder.
TEST_F(Envelope, OpeningLeavesNothingInTheTemporaryFolderButTheOpenedFile) {
  Write("C:\\work\\data.zzz", "no program knows this");
  s_.saveDir = nullptr;
  ASSERT_EQ(Do_FileEnvelop(&s_, "C:\\work\\data.zzz", out_, nullptr, &password_, &code_, text_), 0) << text_;
  char temp[1024] = {0};
  ASSERT_EQ(MakeFileTempPath(temp, sizeof temp, xaddr_), 0);
  const fs::path tempDir = machine.Host(std::string(temp) + "\\x").parent_path();
  const auto before = nimbra::test::TreeBytes(tempDir);
  s_.deEnvOption = 0x200 | 0x1;
  char wrong[] = "wrong";
  s_.password = wrong;
  EXPECT_EQ(Open("C:\\work\\data.zzz.env"), -1);
  EXPECT_EQ(nimbra::test::TreeBytes(tempDir), before);

  s_.password = password_text_;
  plat::testop::Operator op({.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }});
  op.OnDialog(PLAT_OPENWITH_TEMPLATE, [&](plat::testop::Win& w) { w.Click(IDCANCEL); });
  ASSERT_EQ(Open("C:\\work\\data.zzz.env"), 0) << text_;
  size_t added = 0;
  for (const auto& [path, bytes] : nimbra::test::TreeBytes(tempDir)) {
    if (before.count(path)) continue;
    ++added;
    EXPECT_TRUE(path.back() == '/' || path.substr(path.rfind('/') + 1) == "data.zzz") << path;
  }
  EXPECT_EQ(added, 2u) << "the opening's folder and the opened file";
}

// An envelope names as many recipients as it likes: the serial list goes to
// the caller's buffer only within the size it declared (a guard page right
// behind it), a list that does not fit is refused before any dialog, in
// memory and from a file, and a recipient count past the cap does not decode.
TEST_F(Envelope, TheRecipientListStaysWithinTheCallersBuffer) {
  // Serials of 32 bytes, the longest listed: 65 bytes of text each.
  nimbra::test::IssueOptions longSerial;
  longSerial.serial = "7f" + std::string(62, 'a');
  auto issued = ca_.Issue("/C=KR/O=Test/CN=many", longSerial);
  ASSERT_FALSE(issued.der.empty()) << ca_.error();
  Signer bob;
  KTO_BIN_Set(&bob.cert, issued.der.data(), uint32_t(issued.der.size()));
  PlaceDialogs("libfake_NimbraUI_QM_choice.so");
  Script("NIMBRA_FAKE_ZRGUI_Select_Cert_SignEx", "-1");
  auto envelopeFor = [&](size_t count) {
    std::vector<KTO_BIN_LIST> nodes(count);
    for (size_t i = 0; i < count; ++i) nodes[i] = KTO_BIN_LIST{i + 1 < count ? &nodes[i + 1] : nullptr, &bob.cert};
    s_.envOption = 0x1;
    void* env = nullptr;
    int envLen = 0;
    EXPECT_EQ(Do_EnvelopData(&s_, "x", 1, nodes.data(), nullptr, &env, &envLen, &code_, text_), 0) << text_;
    s_.envOption = 0;
    std::string der(static_cast<char*>(env), size_t(envLen));
    KTO_MemFree(env);
    return der;
  };
  const std::string forty = envelopeFor(40);
  const std::string hex = Hex(forty);
  // The file form: the same forty recipients in our container.
  {
    std::vector<KTO_BIN_LIST> nodes(40);
    for (size_t i = 0; i < nodes.size(); ++i)
      nodes[i] = KTO_BIN_LIST{i + 1 < nodes.size() ? &nodes[i + 1] : nullptr, &bob.cert};
    s_.envOption = 0x1 | 0x200;
    ASSERT_EQ(Do_FileEnvelop(&s_, "C:\\work\\report.doc", out_, nodes.data(), nullptr, &code_, text_), 0) << text_;
    s_.envOption = 0;
  }
  const std::string container = out_;
  struct Case {
    const char* name;
    bool fromFile;
    size_t buffer, declared;
    int result, code;
    bool dialog;
  };
  // Forty serials take 2,599 bytes of text.
  const Case cases[] = {
      {"in memory, 1,024 bytes", false, 1024, 1024, -1, 127, false},
      {"from a file, 1,024 bytes", true, 1024, 1024, -1, 127, false},
      {"in memory, no size declared", false, 1, 0, -2, 141, true},
      {"in memory, room for all", false, 8192, 8192, -2, 141, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nimbra::test::GuardedBuffer names(c.buffer);
    ASSERT_NE(names.data(), nullptr);
    s_.serialList = names.data();
    s_.outCapacity = c.declared;
    fs::remove(log);
    code_ = 0;
    int rc;
    if (c.fromFile) {
      rc = Open(container.c_str());
    } else {
      void* data = nullptr;
      int len = 0;
      rc = Do_DeEnvelopData(&s_, hex.c_str(), 0, &data, &len, &code_, text_);
      KTO_MemFree(data);
    }
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(code_, c.code);
    EXPECT_EQ(Calls().find("Select_Cert_SignEx") != std::string::npos, c.dialog) << Calls();
    EXPECT_EQ(s_.serialList, names.data()) << "the caller's pointer is left as it was";
    const std::string written(names.data(), strnlen(names.data(), names.size()));
    if (c.declared == 8192) EXPECT_EQ(std::count(written.begin(), written.end(), ','), 39) << written;
    else EXPECT_EQ(written, "");
  }
  s_.serialList = serials_;
  s_.outCapacity = sizeof serials_;

  // Past the cap the envelope is no envelope: refused before any dialog.
  const std::string tooMany = Hex(envelopeFor(KTO_ENVELOPE_MAX_RECIPIENTS + 1));
  fs::remove(log);
  void* data = nullptr;
  int len = 0;
  EXPECT_EQ(Do_DeEnvelopData(&s_, tooMany.c_str(), 0, &data, &len, &code_, text_), -1);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(Calls().find("Select_Cert_SignEx"), std::string::npos);
}

}  // namespace

namespace {

// The session's temporary folder holds files of other jobs: the signed file a
// page uploads (kept there by a signature with bit 0x10) and a decrypted file
// an earlier opening kept. An envelope whose stored name is one of theirs,
// opened and kept, opened with a wrong password, or saved, neither replaces
// nor removes them; what it keeps is its own file, with the plain text.
TEST_F(Envelope, AnEnvelopeNeverReplacesOrRemovesAnotherJobsFileOfTheSessionFolder) {
  s_.saveDir = nullptr;
  ASSERT_EQ(Do_FileEnvelop(&s_, "C:\\work\\report.doc", out_, nullptr, &password_, &code_, text_), 0) << text_;
  const std::string container = Read("C:\\work\\report.doc.env");
  Write("C:\\work\\signed-name.env", WithStoredName(container, "report.doc.sig"));
  char temp[1024] = {0};
  ASSERT_EQ(MakeFileTempPath(temp, sizeof temp, xaddr_), 0);
  const std::string session = temp;
  Write(session + "\\report.doc.sig", "the user's signed file");
  Write(session + "\\report.doc", "kept by an earlier opening");
  char wrong[] = "px";
  struct Row {
    const char* what;
    const char* envelope;
    int option;
    char* password;
    int result;
  } rows[] = {
      {"kept, named like the signed file", "C:\\work\\signed-name.env", 0x200 | 0x10, password_text_, 0},
      {"kept, a wrong password", "C:\\work\\report.doc.env", 0x200 | 0x10, wrong, -1},
      {"saved, a wrong password", "C:\\work\\report.doc.env", 0x200 | 0x800, wrong, -1},
      {"saved, named like the signed file", "C:\\work\\signed-name.env", 0x200 | 0x800, password_text_, 0},
  };
  s_.saveDir = saveDir_;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    s_.deEnvOption = row.option;
    s_.password = row.password;
    EXPECT_EQ(Open(row.envelope), row.result) << text_;
    EXPECT_EQ(Read(session + "\\report.doc.sig"), "the user's signed file");
    EXPECT_EQ(Read(session + "\\report.doc"), "kept by an earlier opening");
    if (row.result == 0 && (row.option & 0x10)) {
      const std::string kept = out_;
      EXPECT_FALSE(PlatSameFileA(kept.c_str(), (session + "\\report.doc.sig").c_str())) << kept;
      EXPECT_EQ(kept.substr(kept.rfind('\\') + 1), "report.doc.sig");
      EXPECT_EQ(Read(kept), "quarterly numbers\n");
    }
  }
  EXPECT_EQ(Read("D:\\out\\report.doc.sig"), "quarterly numbers\n");
}

// With bit 0x800 the envelope's stored name picks the file in the save folder:
// a name (or with 0x1000 a path) that is the envelope itself is refused, and
// the envelope stays; a save folder that cannot be written asks with the
// dialog instead.
TEST_F(Envelope, ASaveToAFolderNeverReplacesTheEnvelopeItself) {
  s_.saveDir = nullptr;
  ASSERT_EQ(Do_FileEnvelop(&s_, "C:\\work\\report.doc", out_, nullptr, &password_, &code_, text_), 0) << text_;
  const std::string envelope = Read("C:\\work\\report.doc.env");
  Write("C:\\work\\self.env", WithStoredName(envelope, "SELF.env"));
  char work[] = "C:\\work", full[] = "C:\\work\\report.doc.env";
  struct Row {
    const char* what;
    const char* opened;
    char* saveDir;
    int option;
  } rows[] = {
      {"the stored name is the envelope's", "C:\\work\\self.env", work, 0x800},
      {"the full save path is the envelope", "C:\\work\\report.doc.env", full, 0x800 | 0x1000},
  };
  s_.password = password_text_;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    s_.saveDir = row.saveDir;
    s_.deEnvOption = 0x200 | row.option;
    const std::string before = Read(row.opened);
    EXPECT_EQ(Open(row.opened), -1);
    EXPECT_EQ(code_, ZRQV_ERR_TARGET_IS_SOURCE);
    EXPECT_EQ(Read(row.opened), before) << "the envelope was replaced";
  }
}

// report.doc enveloped as C:\\work\\report.doc.env, the password given.
class EnvelopeMade : public Envelope {
 protected:
  explicit EnvelopeMade(nimbra::test::MachineSpec::Os os) : Envelope(os) {
    // The product's temporary folder, as its installer makes it on XP.
    char temp[1024] = {0};
    GetNimbraTempPath(temp, sizeof temp);
    fs::create_directories(machine.Host(temp));
    s_.saveDir = nullptr;
    EXPECT_EQ(Do_FileEnvelop(&s_, "C:\\work\\report.doc", out_, nullptr, &password_, &code_, text_), 0) << text_;
    s_.password = password_text_;
  }
  // The session folder's file of this name, wherever below it the job put it.
  std::string Decrypted(const std::string& name) {
    char temp[1024] = {0};
    EXPECT_EQ(MakeFileTempPath(temp, sizeof temp, xaddr_), 0);
    for (const auto& e : fs::recursive_directory_iterator(machine.Host(temp)))
      if (e.path().filename() == name)
        return std::string(temp) + "\\" + fs::relative(e.path(), machine.Host(temp)).string();
    return {};
  }
  plat::testop::Operator op_{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

class EnvelopeOnXp : public EnvelopeMade {
 protected:
  EnvelopeOnXp() : EnvelopeMade(nimbra::test::MachineSpec::Os::WinXP) {}
};

// Both sides of the version branch of the save dialog: on XP this process
// shows it; from Windows 7 on (below high integrity) the elevated broker
// does, and the test answers it over the window bus.
class EnvelopeSaveDialog : public EnvelopeMade,
                           public ::testing::WithParamInterface<nimbra::test::MachineSpec::Os> {
 protected:
  EnvelopeSaveDialog() : EnvelopeMade(GetParam()) {
#ifdef ENVELOPE_TEST_BROKER
    if (Brokered()) {
      EXPECT_TRUE(nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr"));
      plat::testop::OfferDialogsOnBus(true);
    }
#endif
  }
  ~EnvelopeSaveDialog() override { plat::testop::OfferDialogsOnBus(false); }
  bool Brokered() const { return GetParam() != nimbra::test::MachineSpec::Os::WinXP; }
};

// The save dialog pointed at the file the job decrypted (the folder it lies
// in): the file stays where the user saved it and the job answers OK.
TEST_F(EnvelopeOnXp, SavingIntoTheDecryptedFilesOwnFolderKeepsIt) {
  s_.deEnvOption = 0x200;
  std::string chosen;
  op_.OnFileDialog([&](plat::testop::Win& w) {
    chosen = Decrypted("report.doc");
    for (char& c : chosen)
      if (c == '/') c = '\\';
    // The dialog's own overwrite question: yes.
    op_.OnMessageBox(chosen + plat::Utf8ToAnsi("이(가) 이미 있습니다.\n바꾸시겠습니까?"),
                     [](plat::testop::Win& box) { box.Click(IDYES); });
    w.Clear(PLAT_FILEDLG_NAME);
    w.Type(PLAT_FILEDLG_NAME, chosen);
    w.Click(IDOK);
  });
  ASSERT_EQ(Open("C:\\work\\report.doc.env"), 0) << text_;
  EXPECT_STREQ(out_, "OK");
  ASSERT_FALSE(chosen.empty());
  EXPECT_EQ(Read(chosen), "quarterly numbers\n") << "the saved file was deleted";
}

// With bit 0x800 the envelope's stored name picks the file in the save
// folder: another file of that name is the user's, and the save dialog opens
// on it and asks before it is replaced. Kept when the user says no and
// cancels, replaced when the user says yes, and saved elsewhere when the user
// picks another name; on XP and on Windows 7 alike.
TEST_P(EnvelopeSaveDialog, ASaveOverAnotherFileOfTheNameAsksFirst) {
  s_.saveDir = saveDir_;
  s_.deEnvOption = 0x200 | 0x800;
  struct Row {
    const char* what;
    int answer;             // to the dialog's overwrite question; 0: none asked
    const char* typed;      // a name typed in the dialog, or null
    int result;
    const char* left;       // D:\out\report.doc afterwards
  } rows[] = {
      {"no, then cancelled", IDNO, nullptr, -2, "the user's own report"},
      {"another name", 0, "D:\\out\\report (copy).doc", 0, "the user's own report"},
      {"yes", IDYES, nullptr, 0, "quarterly numbers\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Write("D:\\out\\report.doc", "the user's own report");
    int result = 0;
    if (!Brokered()) {
      std::string shown;
      op_.OnFileDialog([&](plat::testop::Win& w) {
        shown = w.Text(PLAT_FILEDLG_NAME);
        if (row.typed) {
          w.Clear(PLAT_FILEDLG_NAME);
          w.Type(PLAT_FILEDLG_NAME, row.typed);
        }
        if (row.answer) {
          op_.On([](plat::testop::Win& box) { return box.IsMessageBox(); },
                 [&](plat::testop::Win& box) {
                   box.Click(row.answer);
                   // Said no: the dialog stays, and is cancelled.
                   if (row.answer == IDNO) op_.OnFileDialog([](plat::testop::Win& again) { again.Click(IDCANCEL); });
                 });
        }
        w.Click(IDOK);
      });
      result = Open("C:\\work\\report.doc.env");
      EXPECT_TRUE(op_.ExpectHandlersRan());
      EXPECT_NE(shown.find("report.doc"), std::string::npos) << shown;
    } else {
      // The broker's dialog, then its overwrite question: both carry the
      // dialog's title, and each Wait returns a dialog not returned before.
      std::thread user([&] {
        auto dialog = plat::testop::RemoteDialog::Wait("Save content file");
        ASSERT_TRUE(dialog) << "no save dialog from the broker";
        EXPECT_NE(dialog->ProcessId(), DWORD(getpid())) << "the dialog ran in this process";
        if (row.typed) {
          EXPECT_TRUE(dialog->Type(PLAT_FILEDLG_NAME, row.typed));
        }
        EXPECT_TRUE(dialog->Click(IDOK));
        if (!row.answer) return;
        auto box = plat::testop::RemoteDialog::Wait("Save content file");
        ASSERT_TRUE(box) << "no question before the file was replaced";
        EXPECT_TRUE(box->Click(row.answer));
        if (row.answer == IDNO) {
          EXPECT_TRUE(dialog->Click(IDCANCEL));
        }
      });
      result = Open("C:\\work\\report.doc.env");
      user.join();
    }
    EXPECT_EQ(result, row.result) << code_ << " " << text_;
    EXPECT_EQ(Read("D:\\out\\report.doc"), row.left);
    if (row.typed) {
      EXPECT_EQ(Read(row.typed), "quarterly numbers\n");
    }
  }
}
INSTANTIATE_TEST_SUITE_P(OnEachWindows, EnvelopeSaveDialog,
                         ::testing::Values(nimbra::test::MachineSpec::Os::WinXP
#ifdef ENVELOPE_TEST_BROKER
                                           ,
                                           nimbra::test::MachineSpec::Os::Win7
#endif
                                           ),
                         [](const auto& info) {
                           return info.param == nimbra::test::MachineSpec::Os::WinXP ? "WindowsXp" : "Windows7";
                         });

// The two sides of the save dialog's version and integrity branch, and what
// the caller hears when no dialog ever showed: a user who cancels (on XP, at
// high integrity on Windows 7, or in the broker's dialog) chose no file; an
// elevated broker that cannot be reached showed the user nothing, and the
// call fails as a dialog that could not be opened. The user's file stays.
struct SaveDialogSide {
  const char* name;
  nimbra::test::MachineSpec::Os os;
  bool high;    // the caller runs at high integrity
  enum Shown { kHere, kInBroker, kNowhere } shown;
  int result, code;
  const char* text;
};

class EnvelopeSaveDialogSide : public EnvelopeMade, public ::testing::WithParamInterface<SaveDialogSide> {
 protected:
  EnvelopeSaveDialogSide() : EnvelopeMade(GetParam().os) {
#ifdef ENVELOPE_TEST_BROKER
    if (GetParam().shown == SaveDialogSide::kInBroker) {
      EXPECT_TRUE(nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr"));
      plat::testop::OfferDialogsOnBus(true);
    }
#endif
  }
  ~EnvelopeSaveDialogSide() override { plat::testop::OfferDialogsOnBus(false); }
};

TEST_P(EnvelopeSaveDialogSide, ACancelChoseNoFileAndABrokerOutOfReachCouldNotOpenTheDialog) {
  const SaveDialogSide& side = GetParam();
  s_.saveDir = saveDir_;
  s_.deEnvOption = 0x200 | 0x800;
  Write("D:\\out\\report.doc", "the user's own report");
  int result = 0;
  {
    std::optional<nimbra::test::AsInstaller> high;
    if (side.high) high.emplace();
    if (side.shown == SaveDialogSide::kHere) {
      op_.OnFileDialog([](plat::testop::Win& w) { w.Click(IDCANCEL); });
      result = Open("C:\\work\\report.doc.env");
    } else if (side.shown == SaveDialogSide::kInBroker) {
      std::thread user([] {
        auto dialog = plat::testop::RemoteDialog::Wait("Save content file");
        ASSERT_TRUE(dialog) << "no save dialog from the broker";
        EXPECT_NE(dialog->ProcessId(), DWORD(getpid())) << "the dialog ran in this process";
        EXPECT_TRUE(dialog->Click(IDCANCEL));
      });
      // An earlier dialog of this thread failed: that is not this call's answer.
      PlatSetCommDlgExtendedError(FNERR_BUFFERTOOSMALL);
      result = Open("C:\\work\\report.doc.env");
      user.join();
    } else {
      result = Open("C:\\work\\report.doc.env");
    }
  }
  EXPECT_TRUE(op_.ExpectHandlersRan());
  EXPECT_EQ(result, side.result);
  EXPECT_EQ(code_, side.code);
  EXPECT_STREQ(text_, side.text);
  EXPECT_EQ(Read("D:\\out\\report.doc"), "the user's own report");
  EXPECT_EQ(std::distance(fs::directory_iterator(machine.Host("D:\\out")), fs::directory_iterator()), 1);
}
INSTANTIATE_TEST_SUITE_P(
    ByVersionAndIntegrity, EnvelopeSaveDialogSide,
    ::testing::Values(
        SaveDialogSide{"WindowsXpCancelled", nimbra::test::MachineSpec::Os::WinXP, false, SaveDialogSide::kHere, -2,
                       ZRQV_ERR_FILE_DIALOG_CANCELLED, "No file was chosen."},
        SaveDialogSide{"Windows7HighIntegrityCancelled", nimbra::test::MachineSpec::Os::Win7, true,
                       SaveDialogSide::kHere, -2, ZRQV_ERR_FILE_DIALOG_CANCELLED, "No file was chosen."},
#ifdef ENVELOPE_TEST_BROKER
        SaveDialogSide{"Windows7CancelledInTheBroker", nimbra::test::MachineSpec::Os::Win7, false,
                       SaveDialogSide::kInBroker, -2, ZRQV_ERR_FILE_DIALOG_CANCELLED, "No file was chosen."},
#endif
        SaveDialogSide{"Windows7BrokerOutOfReach", nimbra::test::MachineSpec::Os::Win7, false,
                       SaveDialogSide::kNowhere, -1, ZRQV_ERR_FILE_DIALOG_FAILED, "The file dialog cannot be opened."}),
    [](const auto& info) { return std::string(info.param.name); });

// A de-envelope save that fails midway (the disk fills 50,000 bytes into the
// save of a 200 KB file) keeps the user's earlier file of that name byte for
// byte and says the file could not be written (the user having said yes to
// replacing it).
TEST_F(EnvelopeOnXp, AFailingSaveKeepsTheEarlierFileOfThatName) {
  s_.saveDir = saveDir_;
  s_.deEnvOption = 0x200 | 0x800;
  std::string big;
  for (int i = 0; i < 200000; ++i) big += char('a' + i % 26);
  Write("C:\\work\\big.doc", big);
  ASSERT_EQ(Do_FileEnvelop(&s_, "C:\\work\\big.doc", out_, nullptr, &password_, &code_, text_), 0) << text_;
  Write("D:\\out\\big.doc", "the user's earlier file of this name");
  const auto before = nimbra::test::TreeBytes(machine.Host("D:\\out\\x").parent_path());
  s_.password = password_text_;
  // The save dialog opens on the user's file; the user replaces it.
  op_.OnFileDialog([&](plat::testop::Win& w) {
    op_.On([](plat::testop::Win& box) { return box.IsMessageBox(); }, [](plat::testop::Win& box) { box.Click(IDYES); });
    w.Click(IDOK);
  });
  {
    // The decryption's own file goes through first; the save is what fails.
    nimbra::test::ScopedWriteFault full({0, 250000, false});
    EXPECT_EQ(Open("D:\\out\\big.doc.env"), -1);
  }
  EXPECT_EQ(code_, ZRQV_ERR_FILE_WRITE);
  EXPECT_NE(std::string(text_).find("D:\\out\\big.doc"), std::string::npos) << text_;
  EXPECT_EQ(nimbra::test::TreeBytes(machine.Host("D:\\out\\x").parent_path()), before);
}

// A save folder that is there but cannot be written is no place to save: the
// save dialog asks, and nothing lands in that folder.
TEST_F(EnvelopeOnXp, ASaveFolderThatCannotBeWrittenAsksWithTheDialog) {
  MakeDir("D:\\locked");
  fs::permissions(machine.Host("D:\\locked"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  char locked[] = "D:\\locked";
  s_.saveDir = locked;
  s_.deEnvOption = 0x200 | 0x800;
  int asked = 0;
  op_.OnFileDialog([&](plat::testop::Win& w) {
    ++asked;
    w.Clear(PLAT_FILEDLG_NAME);
    w.Type(PLAT_FILEDLG_NAME, "D:\\out\\report.doc");
    w.Click(IDOK);
  });
  ASSERT_EQ(Open("C:\\work\\report.doc.env"), 0) << code_ << " " << text_;
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Read("D:\\out\\report.doc"), "quarterly numbers\n");
  EXPECT_TRUE(fs::is_empty(machine.Host("D:\\locked")));
  fs::permissions(machine.Host("D:\\locked"), fs::perms::owner_write, fs::perm_options::add);
}

}  // namespace
