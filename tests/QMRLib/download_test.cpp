// The banner, message-image and error-page downloads against a loopback
// server that counts fetches: a folder per version whose files are reused only
// for the address they came from, a hostile mail's files never shown for a
// genuine one, look-alike senders and mail-made versions kept in their
// folder, the roots of each Windows and integrity, and failures that leave no
// file.
#include <gtest/gtest.h>

#include <QMRLib.h>
#include <http_server.h>
#include <machine_fixture.h>
#include <plat/system.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qmjSmime/downloads.h"
#include "test_pki.h"

namespace {

using nimbra::test::HttpReply;
using nimbra::test::LoopbackHttpServer;
using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;

// The count returned leaves out the terminating null, so it is the string's length; an unset
// variable gives 0 and therefore an empty string.
std::string Env(const char* name) {
  char buf[MAX_PATH + 1] = {};
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  return std::string(buf, n);
}

// A holder without a path becomes "(null)", so the tests can compare it as text and a failure
// prints it.
std::string Text(const QmjHeapText& t) { return t ? t.get() : "(null)"; }

// Members are built in the order they are declared: the machine before root, which reads its
// environment, and the server before any test asks for its port. Each test gets a new set, so
// request counts start at zero.
class Downloads : public ::testing::Test {
 protected:
  ScratchMachine machine{MachineSpec{}};  // Windows 7, medium integrity
  // The body repeats the path asked for, so the content of a saved file tells which address it
  // came from: "file /error" against "file /evil/error". A 404 also carries a body, which must not
  // end up in a file.
  LoopbackHttpServer server{[](const std::string&, const std::string& path) {
    if (path.starts_with("/missing")) return HttpReply{404, "<html>no such banner</html>"};
    return HttpReply{200, "file " + path};
  }};
  // The root for Windows 7 at medium integrity; the other roots are checked in DownloadRoots
  // below.
  std::string root = Env("USERPROFILE") + "\\AppData\\LocalLow\\Brenmoor\\QMJ\\Download";

  // The port is known only once the server runs, so addresses are put together at each use.
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server.port()) + path; }
  // Builds a parsed mail whose banner header carries the version and the address. With images
  // false the message-image and error headers are left out. Each header ends its own line, so the
  // line break before "body" is the blank line that closes the headers.
  qmj::CMimeEntity Header(const std::string& version, const std::string& bannerPath = "/banner",
                          bool images = true) const {
    std::string text = "X-QMJ_BANNER: b; version=" + version + "; url=" + Url(bannerPath) + "\r\n";
    if (images) text += "X-QMJ_PWD_IMG: " + Url("/msg") + "\r\nX-QMJ_ERROR: " + Url("/error") + "\r\n";
    qmj::CMimeEntity e;
    e.ParseTree((text + "\r\nbody\r\n").c_str());
    return e;
  }
  // The request lists in the tests expect this order: banner, image, error page. The banner step
  // also settles DownloadDir; the roots test calls it alone and finds the folder set.
  void Fetch(CSMIME& obj, const qmj::CMimeEntity& header) const {
    qmj::FetchBanner(obj, header);
    qmj::FetchMessageImage(obj, header);
    qmj::FetchErrorPage(obj, header);
  }
  // The default content "old" differs from everything the server sends, so a planted file that was
  // not replaced shows up when it is read back.
  void Put(const std::string& winpath, const std::string& bytes = "old") { machine.PutFile(winpath, bytes); }
  std::string Read(const std::string& winpath) {
    return nimbra::test::ReadText(machine.Host(winpath));
  }
};

// Each row plants folders, opens one mail and checks the folder chosen, the requests made and the
// content of all three files.
TEST_F(Downloads, EachVersionHasItsFolderAndAFileIsReusedOnlyForItsAddress) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;  // folder names under the root; "+" marks one holding all three files
    // The sender's domain is the first half of the folder name, whether the address stands alone
    // or in angle brackets. An empty sender falls back to the host of the banner's address, as in
    // the last row.
    std::string version, from, expectDir;
    // The expected DownloadReady: 1 in these rows, where the banner is fetched. The reused folder
    // in a later test gives 0.
    int ready;
    std::vector<std::string> fetched;
  } cases[] = {
      {"a newer version's folder is not used", {"example.com-1.10+"}, "1.2", "Kim <kim@example.com>",
       "example.com-1.2", 1, {"GET /banner", "GET /msg", "GET /error"}},
      {"nor one equal by its numbers", {"example.com-1.2.0+"}, "1.2", "kim@example.com", "example.com-1.2", 1,
       {"GET /banner", "GET /msg", "GET /error"}},
      {"files of no known address are fetched again", {"example.com-1.2+"}, "1.2", "kim@example.com",
       "example.com-1.2", 1, {"GET /banner", "GET /msg", "GET /error"}},
      {"a look-alike sender's folder", {"example.com.evil-1.2+"}, "1.2", "kim@example.com", "example.com-1.2", 1,
       {"GET /banner", "GET /msg", "GET /error"}},
      {"a version cannot climb out", {}, "../../..\\x1.2", "kim@example.com", "example.com-......1.2", 1,
       {"GET /banner", "GET /msg", "GET /error"}},
      {"key from the banner host", {}, "3", "", "127.0.0.1-3", 1, {"GET /banner", "GET /msg", "GET /error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the folder above root. Rows share a version and sender, so without this the second
    // row would find example.com-1.2 already filled from the same addresses by the first, and
    // would fetch nothing.
    std::filesystem::remove_all(machine.Host(root).parent_path());
    // Taken by value because the "+" marker is popped off before the name is used as a folder.
    for (std::string f : c.existing) {
      bool files = f.back() == '+';
      if (files) f.pop_back();
      std::filesystem::create_directories(machine.Host(root + "\\" + f));
      if (files)
        for (const char* name : {"banner.bmp", "msg.bmp", "error.html"}) Put(root + "\\" + f + "\\" + name);
    }
    // The server's list keeps growing over the rows, so this count marks where the current row's
    // requests begin.
    size_t before = server.requests().size();
    CSMIME obj;
    obj.From = c.from;
    Fetch(obj, Header(c.version));
    std::string dir = root + "\\" + c.expectDir;
    // For the version "../../..\x1.2" the slashes, the backslash and the letter go and the dots
    // and digits stay, which leaves "......1.2": one plain folder name directly under root.
    EXPECT_EQ(obj.DownloadDir, dir);
    EXPECT_EQ(Text(obj.BannerPath), dir + "\\banner.bmp");
    EXPECT_EQ(obj.DownloadReady, c.ready);
    std::vector<std::string> all = server.requests();
    std::vector<std::string> fetched(all.begin() + long(before), all.end());
    EXPECT_EQ(fetched, c.fetched);
    // Reading the content back proves that planted "old" files were overwritten, which the path
    // checks alone would not show.
    EXPECT_EQ(Read(dir + "\\banner.bmp"), "file /banner");
    EXPECT_EQ(Text(obj.PwdImagePath), dir + "\\msg.bmp");
    EXPECT_EQ(Read(dir + "\\msg.bmp"), "file /msg");
    EXPECT_EQ(Text(obj.ErrorPagePath), dir + "\\error.html");
    EXPECT_EQ(Read(dir + "\\error.html"), "file /error");
  }
}

// Both senders use the same address and so share a folder key; only the addresses of the files
// tell their mails apart. The round with version 1.2 leaves hostile files in the very folder the
// genuine mail will use.
TEST_F(Downloads, AGenuineMailFetchesItsOwnFilesAfterAHostileOne) {
  // A hostile mail in the bank's name: a high version, then the genuine
  // version from another address.
  for (const std::string version : {"999", "1.2"}) {
    CSMIME hostile;
    hostile.From = "x@bank.example";
    // The first mail of each round names only a banner, so its folder starts without an image or
    // error page. The second names the same banner and adds the other two.
    Fetch(hostile, Header(version, "/evil/banner", false));
    std::string text = "X-QMJ_BANNER: b; version=" + version + "; url=" + Url("/evil/banner") +
                       "\r\nX-QMJ_PWD_IMG: " + Url("/evil/msg") + "\r\nX-QMJ_ERROR: " + Url("/evil/error") +
                       "\r\n\r\nbody\r\n";
    qmj::CMimeEntity header;
    header.ParseTree(text.c_str());
    CSMIME again;
    again.From = "x@bank.example";
    Fetch(again, header);
  }
  // Counted after the hostile mails, so that only the genuine mail's requests are compared below.
  const size_t before = server.requests().size();
  CSMIME genuine;
  // The form with a display name must lead to the same folder as the bare address used by the
  // hostile mails.
  genuine.From = "Bank <x@bank.example>";
  Fetch(genuine, Header("1.2"));
  const std::string dir = root + "\\bank.example-1.2";
  const std::vector<std::string> all = server.requests();
  // The folder already holds all three files, yet each is fetched again because each came from an
  // /evil address.
  EXPECT_EQ(std::vector<std::string>(all.begin() + long(before), all.end()),
            (std::vector<std::string>{"GET /banner", "GET /msg", "GET /error"}));
  EXPECT_EQ(Read(dir + "\\banner.bmp"), "file /banner");
  EXPECT_EQ(Read(dir + "\\msg.bmp"), "file /msg");
  EXPECT_EQ(Read(dir + "\\error.html"), "file /error");

  // The next genuine mail fetches nothing; a hostile one naming the genuine
  // banner but its own page gets its own page fetched, which the genuine mail
  // after it does not show.
  CSMIME next;
  next.From = "x@bank.example";
  Fetch(next, Header("1.2"));
  // The three fetches of the genuine mail and no more: the addresses now match, so the files are
  // reused.
  EXPECT_EQ(server.requests().size(), before + 3);
  EXPECT_EQ(Text(next.ErrorPagePath), dir + "\\error.html");
  std::string text = "X-QMJ_BANNER: b; version=1.2; url=" + Url("/banner") + "\r\nX-QMJ_ERROR: " +
                     Url("/evil/error") + "\r\n\r\nbody\r\n";
  qmj::CMimeEntity copycat;
  copycat.ParseTree(text.c_str());
  CSMIME hostile;
  hostile.From = "x@bank.example";
  Fetch(hostile, copycat);
  // The banner's address matches the stored one, so the error page, whose address differs, is the
  // latest request. Reuse is decided file by file, not for the folder as a whole.
  EXPECT_EQ(server.requests().back(), "GET /evil/error");
  CSMIME last;
  last.From = "x@bank.example";
  Fetch(last, Header("1.2"));
  // The stored page now comes from /evil/error, so the genuine address no longer matches and the
  // page is fetched once more.
  EXPECT_EQ(server.requests().back(), "GET /error");
  EXPECT_EQ(Read(dir + "\\error.html"), "file /error");
}

TEST_F(Downloads, TheImageAndErrorPageAreFetchedOnceIntoAReusedFolder) {
  std::string dir = root + "\\example.com-1.2";
  CSMIME first;
  first.From = "kim@example.com";
  Fetch(first, Header("1.2"));
  // An assertion that stops the test, because the range taken from the fourth request on would be
  // invalid with fewer than three.
  ASSERT_EQ(server.requests().size(), 3u);
  // Only one of the three files is removed, to show that a missing file is fetched without
  // fetching its neighbours.
  std::filesystem::remove(machine.Host(dir + "\\error.html"));
  CSMIME obj;
  obj.From = "kim@example.com";
  Fetch(obj, Header("1.2"));
  const std::vector<std::string> all = server.requests();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()), std::vector<std::string>{"GET /error"});
  // Stays 0 although the error page was fetched: the banner itself was reused.
  EXPECT_EQ(obj.DownloadReady, 0);
  EXPECT_EQ(Text(obj.BannerPath), dir + "\\banner.bmp");
  EXPECT_EQ(Text(obj.ErrorPagePath), dir + "\\error.html");
  // A later mail of the same object without the error header clears its path.
  qmj::FetchErrorPage(obj, Header("1.2", "/banner", false));
  // The path set by the earlier call must not survive, or the object would go on showing a page
  // that the later mail does not name.
  EXPECT_EQ(Text(obj.ErrorPagePath), "(null)");
}

// The banner and the image get a 404 with a body, and the error page names a file address instead
// of a web one. None of them may leave a file or a path.
TEST_F(Downloads, FailuresLeaveNoFileAndNoPath) {
  CSMIME obj;
  obj.From = "kim@example.com";
  std::string text = "X-QMJ_BANNER: b; version=1; url=" + Url("/missing") + "\r\nX-QMJ_PWD_IMG: " + Url("/missing") +
                     "\r\nX-QMJ_ERROR: file:///etc/passwd\r\n\r\nbody\r\n";
  qmj::CMimeEntity header;
  header.ParseTree(text.c_str());
  Fetch(obj, header);
  std::string dir = root + "\\example.com-1";
  // The folder is chosen and recorded even though the banner download fails.
  EXPECT_EQ(obj.DownloadDir, dir);
  EXPECT_EQ(Text(obj.BannerPath), "(null)");
  EXPECT_EQ(Text(obj.PwdImagePath), "(null)");
  EXPECT_EQ(Text(obj.ErrorPagePath), "(null)");
  // Nothing but the count of the folder's users, which the open mail holds.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(machine.Host(dir + "\\x").parent_path()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"users.lck"});
  // The banner and the image name the same address and each asks for it: the first failure does
  // not stop the second request.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /missing", "GET /missing"}));

  // No sender key, or a path past 259 characters: no folder, so nothing is fetched.
  for (const std::string& from : std::vector<std::string>{"no address", "kim@" + std::string(240, 'k')}) {
    CSMIME other;
    other.From = from;
    Fetch(other, Header("1"));
    EXPECT_STREQ(other.DownloadDir, "");
    // The three paths are joined so that one comparison covers them; a path set in any place would
    // change the text. With 240 letters in the domain, the folder path passes 259 characters
    // before the user's profile folder is even counted.
    EXPECT_EQ(Text(other.BannerPath) + Text(other.PwdImagePath) + Text(other.ErrorPagePath), "(null)(null)(null)");
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

// Only the banner is fetched here, since that step picks the root and makes the folder. XP uses
// the program folder at both integrity levels; Windows 7 uses it only at high integrity and the
// LocalLow folder at medium.
TEST(DownloadRoots, EachWindowsAndIntegrityHasItsRoot) {
  LoopbackHttpServer server([](const std::string&, const std::string&) { return HttpReply{200, "bmp"}; });
  struct Case {
    MachineSpec::Os os;
    DWORD integrity;
    bool blockMaker;
    // base is a short mark, "pf" or "low", turned into a real path once the row's machine exists.
    // maker is the folder expected below it.
    std::string base, maker;
  } cases[] = {
      {MachineSpec::Os::WinXP, plat::kIntegrityMedium, false, "pf", "Brenmoor"},
      {MachineSpec::Os::WinXP, plat::kIntegrityHigh, false, "pf", "Brenmoor"},
      {MachineSpec::Os::Win7, plat::kIntegrityHigh, false, "pf", "Brenmoor"},
      {MachineSpec::Os::Win7, plat::kIntegrityMedium, false, "low", "Brenmoor"},
      {MachineSpec::Os::Win7, plat::kIntegrityMedium, true, "low", "Vestrel"},
  };
  for (const Case& c : cases) {
    // The maker is part of the trace because the last two rows have the same system and integrity.
    SCOPED_TRACE(std::string(nimbra::test::OsName(c.os)) + " " + std::to_string(c.integrity) + " " + c.maker);
    // Must come before the Env calls below, which read the folders of this row's machine.
    ScratchMachine machine{MachineSpec{c.os, c.integrity}};
    std::string base = c.base == "pf" ? Env("ProgramFiles") : Env("USERPROFILE") + "\\AppData\\LocalLow";
    // A plain file with the folder's name keeps the folder from being made, which forces the
    // second maker name.
    if (c.blockMaker) machine.PutFile(base + "\\Brenmoor", "a file where the folder would be");
    CSMIME obj;
    obj.From = "kim@example.com";
    std::string text = "X-QMJ_BANNER: b; version=1; url=http://127.0.0.1:" + std::to_string(server.port()) +
                       "/b\r\n\r\nbody\r\n";
    qmj::CMimeEntity header;
    header.ParseTree(text.c_str());
    qmj::FetchBanner(obj, header);
    std::string dir = base + "\\" + c.maker + "\\QMJ\\Download\\example.com-1";
    EXPECT_EQ(obj.DownloadDir, dir);
    EXPECT_EQ(Text(obj.BannerPath), dir + "\\banner.bmp");
    EXPECT_TRUE(std::filesystem::exists(machine.Host(dir + "\\banner.bmp")));
  }
}

TEST(DownloadHelpers, VersionsNamesAndFolders) {
  struct {
    const char *folder, *wanted;
    // The result is the difference of the first pair of numbers that differ: "1.10" against "1.2"
    // gives 10 - 2 = 8. A comma separates like a dot, empty text counts as 0, and parts beyond the
    // shorter text are ignored, so "2.0.1" equals "2.0". Numbers too large stop at INT_MAX:
    // 4294967295 equals 2147483647, and the twenty-digit one less 1 gives INT_MAX - 1.
    int diff;
  } versions[] = {{"1.10", "1.2", 8}, {"2.0.1", "2.0", 0}, {"1,3", "1.4", -1}, {"", "5", -5}, {"3", "", 3},
                {"2147483647", "4294967295", 0}, {"99999999999999999999", "1", INT_MAX - 1}};
  for (auto& v : versions) {
    int r = qmj::CompareVersionText(v.folder, v.wanted);
    EXPECT_EQ(r, v.diff) << v.folder << " vs " << v.wanted;
  }
  std::string name = "a\\b/c:d*e?f\"g<h>i|j";
  // The result is the length kept, not the number removed: of 19 characters, nine are dropped and
  // ten stay.
  EXPECT_EQ(qmj::RemoveFileNameChars(name), 10u);
  EXPECT_EQ(name, "abcdefghij");

  ScratchMachine machine{MachineSpec{MachineSpec::Os::WinXP}};
  // Both kinds of slash separate folders, and missing parents are made on the way.
  EXPECT_EQ(qmj::MakeDirectoryTree("C:\\one/two\\three"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(machine.Host("C:\\one\\two\\three\\x").parent_path()));
  EXPECT_EQ(qmj::MakeDirectoryTree("C:\\" + std::string(260, 'x')), -1);
  EXPECT_EQ(qmj::MakeDirectoryTree("C:\\bad\xff\xff"), -1);
}

TEST(DownloadExport, TheCallbackAndTheExportAnswerAsGiven) {
  qmj::CBSCallbackImpl cb;
  void* out = nullptr;
  EXPECT_EQ(cb.QueryInterface(IID_IBindStatusCallback, &out), S_OK);
  // COM callers use the returned pointer as the interface itself, so it must be the address of
  // that base.
  EXPECT_EQ(out, static_cast<IBindStatusCallback*>(&cb));
  EXPECT_EQ(cb.QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(cb.QueryInterface(IID_IDispatch, &out), E_NOINTERFACE);
  // A refused query must clear the pointer; out still held the address from the query before.
  EXPECT_EQ(out, nullptr);
  // The object starts with one reference and the two successful queries add one each; the refused
  // one adds none.
  EXPECT_EQ(cb.refs(), 3);
  EXPECT_EQ(cb.Release(), 2u);
  EXPECT_EQ(cb.GetPriority(nullptr), E_NOTIMPL);

  ScratchMachine machine{MachineSpec{}};
  LoopbackHttpServer server([](const std::string&, const std::string& path) {
    return path == "/ok" ? HttpReply{200, "x"} : HttpReply{404, "page"};
  });
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // With no target path a successful fetch still answers 0.
  EXPECT_EQ(qmjSMIME_URLDownloadToFile((base + "/ok").c_str(), nullptr, 0), 0);
  std::string target = Env("USERPROFILE") + "\\x.bmp";
  // A 404 counts as a failure even though it has a body, and the body must not be left at the
  // target.
  EXPECT_EQ(qmjSMIME_URLDownloadToFile((base + "/gone").c_str(), target.c_str(), 0), -1);
  EXPECT_FALSE(std::filesystem::exists(machine.Host(target)));
  EXPECT_EQ(qmjSMIME_URLDownloadToFile(nullptr, target.c_str(), 0), -1);
}

}  // namespace
