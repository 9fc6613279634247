// The script saves and deletes a page asks for: confined to the product's
// per-user download and temporary folders where the path leads, deletes only
// of files this control wrote, and which targets need the elevated instance.
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/shell.h>
#include <plat/system.h>
#include <plat/test_operator.h>
#include <plat/text.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <QMRUI.h>

#include "attach_files.h"
#include "control_fixture.h"
#include "machine_fixture.h"
#include "mime_parts.h"
#include "paths.h"
#include "viewer.h"
#include "write_fault.h"
#include "seen_texts.h"

namespace {

using qmrctrl::CVelmoraViewer;

using ctrltest::Profile;
using ctrltest::AnsiBstr;

class Attach : public ::testing::Test {
 protected:
  void TearDown() override { v_->Release(); }
  int Save(const std::string& path, bool mode = true) {
    BSTR on = AnsiBstr(mode ? "TRUE" : "FALSE");
    v_->put_SaveAttachMode(on);
    SysFreeString(on);
    BSTR h = AnsiBstr("no key line"), pw = AnsiBstr("secret"), blk = AnsiBstr("00"), p = AnsiBstr(path),
         data = AnsiBstr("414243");
    int ret = 12345;
    EXPECT_EQ(v_->SaveAttachFile(h, pw, blk, p, data, &ret), S_OK);
    for (BSTR b : {h, pw, blk, p, data}) SysFreeString(b);
    return ret;
  }
  int Delete(const std::string& path) {
    BSTR p = AnsiBstr(path);
    int ret = 12345;
    EXPECT_EQ(v_->DeleteAttach(p, &ret), S_OK);
    SysFreeString(p);
    return ret;
  }
  std::filesystem::path Host(const std::string& winpath) { return machine_.Host(winpath); }

  nimbra::test::ScratchMachine machine_;
  CVelmoraViewer* v_ = new CVelmoraViewer();
  const std::string download_ = Profile() + "\\AppData\\LocalLow\\Brenmoor\\QMJ\\Download";
};

TEST_F(Attach, APageReachesTheEngineOnlyForPathsInsideTheProductFolders) {
  machine_.PutFile(download_ + "\\keep.txt", "kept");
  machine_.PutFile(Profile() + "\\Documents\\doc.txt", "doc");
  // A folder inside that leads out, and a second name of an outside file.
  std::filesystem::create_directory_symlink(Host(Profile() + "\\Documents"), Host(download_ + "\\out"));
  std::filesystem::create_hard_link(Host(Profile() + "\\Documents\\doc.txt"), Host(download_ + "\\twin.txt"));

  // 601: the engine was reached (the header has no key line); -1: refused.
  const struct {
    std::string path;
    int result;
  } rows[] = {
      {download_ + "\\new.txt", 601},
      {download_ + "\\sub\\..\\new.txt", 601},
      {download_ + "\\..\\Download2\\x.txt", -1},
      {download_, -1},
      {Profile() + "\\Documents\\doc.txt", -1},
      {"C:\\Windows\\x.txt", -1},
      {download_ + "\\out\\doc.txt", -1},
      {download_ + "\\twin.txt", -1},
      {download_ + "\\" + std::string(260, 'a'), -1},  // too long: refused, never cut
      {"", -1},
  };
  for (const auto& r : rows) EXPECT_EQ(Save(r.path), r.result) << r.path;
  EXPECT_EQ(Save(download_ + "\\new.txt", false), -1);  // save mode off
}

TEST_F(Attach, APageDeletesOnlyWhatThisControlWrote) {
  machine_.PutFile(download_ + "\\keep.txt", "kept");
  machine_.PutFile(Profile() + "\\Documents\\doc.txt", "doc");
  EXPECT_EQ(Delete(download_ + "\\keep.txt"), 0);
  EXPECT_EQ(Delete(Profile() + "\\Documents\\doc.txt"), 0);
  EXPECT_EQ(Delete(download_ + "\\missing.txt"), 0);
  EXPECT_TRUE(std::filesystem::exists(Host(download_ + "\\keep.txt")));
  EXPECT_TRUE(std::filesystem::exists(Host(Profile() + "\\Documents\\doc.txt")));
}

TEST(ElevationPath, OnlyTheProfileDriveOutsideTheProfileNeedsIt) {
  nimbra::test::ScratchMachine machine;
  const std::string home = Profile();
  ASSERT_FALSE(home.empty());
  const struct {
    std::string path;
    int need;
  } rows[] = {
      {"C:\\Program Files\\Brenmoor\\a.txt", 1},
      {"c:\\pROGRAM fILES\\a.txt", 1},
      {home + "\\Documents\\a.txt", 0},
      {plat::AsciiLower(home) + "\\a.txt", 0},
      {"D:\\a.txt", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(qmrctrl::NeedElevationForPath(r.path.c_str()), r.need) << r.path;
  SetEnvironmentVariableA("UserProfile", nullptr);
  EXPECT_EQ(qmrctrl::NeedElevationForPath("C:\\Program Files\\a.txt"), 0);
  SetEnvironmentVariableA("UserProfile", home.c_str());
}

// The attachment menu over a list of a body and three attachments, two of
// one name: items with their sizes, then the multi-save into the current
// folder, where the first of the two names is written once per selection.
TEST_F(Attach, TheMenuListsSizesAndTheMultiSaveWritesTheFirstOfANameEachTime) {
  using plat::testop::Win;
  // The engine keeps each part's last line end: 1, 1,023 and 1,024 bytes.
  const std::string b1023 = std::string(1022, 'b') + "\n", a1024 = std::string(1023, 'c') + "\n";
  const char* attachment = "Content-Disposition: attachment\r\n";
  MimeContent* list = ctrltest::ContentOf(ctrltest::Part("text/html", "", "<p>body</p>") +
                                          ctrltest::Part("text/plain; name=\"a.txt\"", attachment, "") +
                                          ctrltest::Part("application/x-b; name=\"b.bin\"", attachment, b1023.substr(0, 1022)) +
                                          ctrltest::Part("text/plain; name=\"a.txt\"", attachment, a1024.substr(0, 1023)));
  ASSERT_TRUE(list);
  v_->TakeContent(list);  // the control frees it
  machine_.PutFile("C:\\Out\\x", "x");
  char saved[1024] = {};
  GetCurrentDirectoryA(sizeof saved, saved);
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\Out"));

  plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  std::vector<std::string> items;
  std::vector<UINT> ids;
  op.OnMenu([&](plat::testop::MenuView& m) {
    for (auto& i : m.Items()) items.push_back(i.separator ? "-" : i.text);
    ids = m.Ids();
    m.Pick(7000);
  });
  op.OnDialog(3146, [](Win& w) { w.Click(IDOK); });  // every name selected
  int exists_boxes = 0;
  op.On([](Win& w) { return w.IsMessageBox(); }, [&](Win& w) {
    ++exists_boxes;
    w.Click(IDYES);
  }, 0);
  HWND owner = CreateWindowExA(0, "Static", "", WS_POPUP | WS_VISIBLE, 0, 0, 200, 200, 0, 0, 0, nullptr);
  ASSERT_TRUE(owner);
  v_->RunAttachMenu(owner, 100, 100, list);
  DestroyWindow(owner);
  SetCurrentDirectoryA(saved);

  EXPECT_EQ(items, (std::vector<std::string>{"a.txt (1Kb)", "b.bin (1Kb)", "a.txt (2Kb)", "-",
                                             plat::Utf8ToAnsi("첨부 파일 저장 ...")}));
  EXPECT_EQ(ids, (std::vector<UINT>{7001, 7002, 7003, 7000}));
  auto read = [&](const char* win) {
    std::ifstream f(machine_.Host(win), std::ios::binary);
    return f ? std::string(std::istreambuf_iterator<char>(f), {}) : std::string("<none>");
  };
  EXPECT_EQ(read("C:\\Out\\b.bin"), b1023);
  EXPECT_EQ(read("C:\\Out\\a.txt"), "\n");  // the first a.txt, both times
  EXPECT_EQ(exists_boxes, 1);                 // the second write asked first
}

// A save that fails midway (the disk fills) keeps the file that was there
// byte for byte, with nothing beside it, and says the file was not written.
TEST_F(Attach, ASaveFailingMidwayKeepsTheFileThatWasThere) {
  using plat::testop::Win;
  std::string big;
  for (int i = 0; i < 50000; ++i) big += char('a' + i % 26);
  MimeContent* list = ctrltest::ContentOf(ctrltest::Part("text/html", "", "<p>body</p>") +
                                          ctrltest::Part("application/x-b; name=\"big.bin\"",
                                                         "Content-Disposition: attachment\r\n", big));
  ASSERT_TRUE(list);
  v_->TakeContent(list);  // the control frees it
  const MimeContent* part = list;
  while (part && !part->nAttachment) part = part->pNext;
  ASSERT_TRUE(part);
  machine_.PutFile("C:\\Out\\big.bin", "the file that was there");
  const auto folder = Host("C:\\Out\\big.bin").parent_path();
  const auto before = nimbra::test::TreeBytes(folder);

  plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  ::nimbra::test::SeenTexts boxes;
  op.On([](Win& w) { return w.IsMessageBox(); }, [&](Win& w) {
    boxes.push_back(w.MessageText());
    w.Click(boxes.size() == 1 ? IDYES : IDOK);  // replace it: yes
  }, 0);
  {
    nimbra::test::ScopedWriteFault fault({0, 10000, false});
    qmrctrl::SaveAttachmentTo(part, "C:\\Out\\big.bin");
  }
  EXPECT_EQ(nimbra::test::TreeBytes(folder), before);
  ZRGUI_QMJ_MessageBox(0, 509, MB_OK | MB_SYSTEMMODAL);  // the text of "not written"
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[1], boxes[2]);
}

// One attachment from the menu: saved where the user chose in the save
// dialog, or opened from a fresh "Att" folder, where a file without an
// association goes to the open-with choice (no command line).
TEST_F(Attach, TheMenuSavesOneWhereTheUserChoseAndOpensOneFromAFreshFolder) {
  using plat::testop::Win;
  const char* attachment = "Content-Disposition: attachment\r\n";
  MimeContent* list = ctrltest::ContentOf(ctrltest::Part("text/html", "", "<p>body</p>") +
                                          ctrltest::Part("text/plain; name=\"..\\a.txt\"", attachment, "alpha") +
                                          ctrltest::Part("application/x-b; name=\"b.zzz\"", attachment, "beta"));
  ASSERT_TRUE(list);
  v_->TakeContent(list);  // the control frees it
  machine_.PutFile("C:\\Out\\x", "x");

  plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  std::string preset, opened;
  op.OnMenu([](plat::testop::MenuView& m) { m.Pick(7001); });
  op.OnDialog(3145, [](Win& w) {
    EXPECT_EQ(w.Text(207), "a.txt");  // the name's last component
    w.Click(210);                      // save
    w.Click(IDOK);
  });
  op.OnFileDialog([&](Win& w) {
    preset = w.Text(PLAT_FILEDLG_NAME);
    w.Clear(PLAT_FILEDLG_NAME);
    w.Type(PLAT_FILEDLG_NAME, "C:\\Out\\kept.txt");
    w.Click(IDOK);
  });
  op.OnMenu([](plat::testop::MenuView& m) { m.Pick(7002); });
  op.OnDialog(3145, [](Win& w) { w.Click(IDOK); });  // open, the preset choice
  op.OnDialog(PLAT_OPENWITH_TEMPLATE, [&](Win& w) {
    opened = w.Text(PLAT_OPENWITH_FILE);
    w.Click(IDCANCEL);
  });
  HWND owner = CreateWindowExA(0, "Static", "", WS_POPUP | WS_VISIBLE, 0, 0, 200, 200, 0, 0, 0, nullptr);
  ASSERT_TRUE(owner);
  v_->RunAttachMenu(owner, 100, 100, list);
  v_->RunAttachMenu(owner, 100, 100, list);
  DestroyWindow(owner);
  EXPECT_EQ(op.HandlersLeft(), 0);

  auto read = [&](const std::string& win) {
    std::ifstream f(machine_.Host(win), std::ios::binary);
    return f ? std::string(std::istreambuf_iterator<char>(f), {}) : std::string("<none>");
  };
  EXPECT_EQ(preset, "a.txt");
  EXPECT_EQ(read("C:\\Out\\kept.txt").substr(0, 5), "alpha");
  char temp[MAX_PATH] = {};
  GetTempPathA(sizeof temp, temp);
  std::string folder(temp);
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  folder += "Att";
  EXPECT_EQ(opened.rfind(folder, 0), 0u) << opened;
  EXPECT_EQ(opened.size() > 6 ? opened.substr(opened.size() - 6) : opened, "\\b.zzz");
  EXPECT_EQ(read(opened).substr(0, 4), "beta");
}

}  // namespace

namespace {

// Inline parts the view neither references by content id nor shows as an
// image are offered under Attach: the menu lists them (an unnamed one under
// the name the view writes it by) and saves each byte for byte.
TEST_F(Attach, InlinePartsTheViewOffersUnderAttachAreInTheMenuAndSaveWhole) {
  using plat::testop::Win;
  const std::string photo("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\r\n\xff\xd9", 16);
  const char* b64 = "Content-Transfer-Encoding: base64\r\n";
  MimeContent* list = ctrltest::ContentOf(ctrltest::Part("text/html", "", "<p>body</p>") +
                                          ctrltest::Part("image/jpeg; name=\"photo.jpeg\"", b64, "/9j/4AAQSkZJRgABDQr/2Q==") +
                                          ctrltest::Part("image/png; name=\"shown.png\"", "Content-ID: <c1>\r\n", "png") +
                                          ctrltest::Part("image/tiff", b64, "AAEC"));
  ASSERT_TRUE(list);
  v_->TakeContent(list);  // the control frees it
  machine_.PutFile("C:\\Out\\x", "x");

  plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  std::vector<std::string> items;
  int save_as = 0;
  for (UINT pick : {7001u, 7002u}) {
    op.OnMenu([&items, pick](plat::testop::MenuView& m) {
      items.clear();
      for (auto& i : m.Items()) items.push_back(i.separator ? "-" : i.text);
      m.Pick(pick);
    });
    op.OnDialog(3145, [](Win& w) {
      w.Click(210);  // save
      w.Click(IDOK);
    });
    op.OnFileDialog([&save_as](Win& w) {
      w.Clear(PLAT_FILEDLG_NAME);
      w.Type(PLAT_FILEDLG_NAME, "C:\\Out\\saved" + std::to_string(++save_as));
      w.Click(IDOK);
    });
  }
  HWND owner = CreateWindowExA(0, "Static", "", WS_POPUP | WS_VISIBLE, 0, 0, 200, 200, 0, 0, 0, nullptr);
  ASSERT_TRUE(owner);
  v_->RunAttachMenu(owner, 100, 100, list);
  v_->RunAttachMenu(owner, 100, 100, list);
  DestroyWindow(owner);
  EXPECT_EQ(op.HandlersLeft(), 0);

  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], "photo.jpeg (1Kb)");
  EXPECT_EQ(items[1], "qmj_part1.bin (1Kb)");
  auto read = [&](const std::string& win) {
    std::ifstream f(machine_.Host(win), std::ios::binary);
    return f ? std::string(std::istreambuf_iterator<char>(f), {}) : std::string("<none>");
  };
  EXPECT_EQ(read("C:\\Out\\saved1"), photo);
  EXPECT_EQ(read("C:\\Out\\saved2"), std::string("\x00\x01\x02", 3));
}

}  // namespace
