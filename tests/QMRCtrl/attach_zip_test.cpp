// Attachment blocks saved through the control's dialogs, and added one entry
// per call to a zip archive: checked by the engine, written at deflate level
// 9, the archive read back by unzip and Python's zipfile; the batch of the
// dialog form from its first call to the call marked last, through the
// elevated instance where the archive needs it.
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/shell.h>
#include <plat/system.h>
#include <plat/test_operator.h>
#include <plat/text.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "control_fixture.h"
#include "crypto_fixture.h"
#include "elevated.h"
#include "viewer.h"

namespace {

using qmrctrl::CVelmoraViewer;
using qmrtest::B;
using qmrtest::Hex;

using ctrltest::Profile;
BSTR Bs(const std::string& ansi) { return ctrltest::AnsiBstr(ansi); }

// What the sender hands the page for one attachment.
struct Block {
  std::string header, block, data;
};
Block Sent(const std::string& bytes, const std::string& password = "att pw") {
  auto s = qmrtest::SendAttachment(13, 99, password, Hex(B(bytes)));
  return {s.header, s.block, Hex(B(bytes))};
}

// Python's zipfile over the archive: one line per entry, "name method size
// crc-ok", then the bytes of each entry as hex.
std::string ZipListing(const std::filesystem::path& host) {
  std::string out;
  EXPECT_EQ(nimbra::test::RunProgram(
                {"/usr/bin/python3", "-c",
                 "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                 "for i in z.infolist(): print(i.filename, i.compress_type, i.file_size, z.read(i).hex())",
                 host.string()},
                &out),
            0);
  return out;
}

class AttachZip : public ::testing::Test {
 protected:
  void TearDown() override { v_->Release(); }
  void Mode(bool on) {
    BSTR b = Bs(on ? "TRUE" : "FALSE");
    v_->put_SaveAttachMode(b);
    SysFreeString(b);
  }
  int Add(const Block& s, const std::string& name, const std::string& zip, const std::string& password = "att pw") {
    BSTR h = Bs(s.header), pw = Bs(password), blk = Bs(s.block), n = Bs(name), d = Bs(s.data), z = Bs(zip);
    int ret = 12345;
    EXPECT_EQ(v_->SaveAttachAdd(h, pw, blk, n, d, z, &ret), S_OK);
    for (BSTR b : {h, pw, blk, n, d, z}) SysFreeString(b);
    return ret;
  }
  int AddDlg(const Block& s, const std::string& name, long last) {
    BSTR h = Bs(s.header), pw = Bs("att pw"), blk = Bs(s.block), n = Bs(name), d = Bs(s.data);
    int ret = 12345;
    EXPECT_EQ(v_->SaveAttachAddDlg(h, pw, blk, n, d, last, &ret), S_OK);
    for (BSTR b : {h, pw, blk, n, d}) SysFreeString(b);
    return ret;
  }
  int SaveDlg(const Block& s, const std::string& name) {
    BSTR h = Bs(s.header), pw = Bs("att pw"), blk = Bs(s.block), n = Bs(name), d = Bs(s.data);
    int ret = 12345;
    EXPECT_EQ(v_->SaveAttachFileDlg(h, pw, blk, n, d, &ret), S_OK);
    for (BSTR b : {h, pw, blk, n, d}) SysFreeString(b);
    return ret;
  }
  std::filesystem::path Host(const std::string& winpath) { return machine_->Host(winpath); }

  std::unique_ptr<nimbra::test::ScratchMachine> machine_ = std::make_unique<nimbra::test::ScratchMachine>();
  CVelmoraViewer* v_ = new CVelmoraViewer();
  const std::string download_ = Profile() + "\\AppData\\LocalLow\\Brenmoor\\QMJ\\Download";
};

TEST_F(AttachZip, EntriesGoInAtLevelNineAndAnArchiveIsCreatedWhenMissing) {
  Mode(true);
  machine_->PutFile(download_ + "\\keep.txt", "the folder as the product makes it");
  const std::string zip = download_ + "\\mail.zip";
  const std::string pdf(std::string("%PDF\0\x01\xff", 7) + std::string(3000, 'p'));
  EXPECT_EQ(Add(Sent(pdf), "a.pdf", zip), 0);
  EXPECT_EQ(Add(Sent("second"), "C:\\elsewhere\\..\\b.txt", zip), 0);  // named by its last component
  EXPECT_EQ(Add(Sent("replaced"), "b.txt", zip), 0);

  const auto host = Host(zip);
  EXPECT_EQ(ZipListing(host), "a.pdf 8 3007 " + Hex(B(pdf)) + "\nb.txt 8 8 " + Hex(B("replaced")) + "\n");
  std::string out;
  EXPECT_EQ(nimbra::test::RunProgram({"unzip", "-t", host.string()}, &out), 0) << out;
  EXPECT_EQ(nimbra::test::RunProgram({"unzip", "-v", host.string()}, &out), 0);
  EXPECT_NE(out.find("Defl:X"), std::string::npos) << out;  // maximum compression
}

TEST_F(AttachZip, RefusedCallsLeaveTheArchiveAsItWas) {
  Mode(true);
  machine_->PutFile(download_ + "\\keep.txt", "the folder as the product makes it");
  const std::string zip = download_ + "\\mail.zip";
  ASSERT_EQ(Add(Sent("kept"), "kept.txt", zip), 0);
  const std::string before = ZipListing(Host(zip));
  machine_->PutFile(Profile() + "\\Documents\\other.zip", "not ours");

  const Block good = Sent("new");
  Block changed = good;
  changed.data = Hex(B("newer"));  // the digest no longer matches
  const struct {
    const char* why;
    Block block;
    std::string name, zip, password;
    int result;
  } rows[] = {
      {"a wrong password", good, "n.txt", zip, "att px", 34310},  // the cipher's padding check
      {"a changed attachment", changed, "n.txt", zip, "att pw", -1},
      {"an empty entry name", good, "", zip, "att pw", -1},
      {"a name that is only a folder step", good, "C:\\x\\..", zip, "att pw", -1},
      {"an archive the page may not name", good, "n.txt", Profile() + "\\Documents\\other.zip", "att pw", -1},
      {"an archive path of 260 characters", good, "n.txt", download_ + "\\" + std::string(260, 'z') + ".zip",
       "att pw", -1},
  };
  for (const auto& r : rows) EXPECT_EQ(Add(r.block, r.name, r.zip, r.password), r.result) << r.why;
  Mode(false);
  EXPECT_EQ(Add(good, "n.txt", zip), -1) << "save mode off";
  EXPECT_EQ(ZipListing(Host(zip)), before);
  std::ifstream other(Host(Profile() + "\\Documents\\other.zip"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), {}), "not ours");
}

// The single save's dialog proposes the attachment's last name component and
// writes the checked bytes where the user chose.
TEST_F(AttachZip, TheSaveDialogWritesTheBlockWhereTheUserChose) {
  Mode(true);
  const std::string target = Profile() + "\\Documents\\report.pdf";
  machine_->PutFile(Profile() + "\\Documents\\keep", "the folder");
  plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  std::string preset;
  op.OnFileDialog([&](plat::testop::Win& w) {
    preset = w.Text(PLAT_FILEDLG_NAME);
    w.Clear(PLAT_FILEDLG_NAME);
    w.Type(PLAT_FILEDLG_NAME, target);
    w.Click(IDOK);
  });
  op.OnFileDialog([](plat::testop::Win& w) { w.Click(IDCANCEL); });
  const std::string pdf("%PDF\x01 the report", 17);
  EXPECT_EQ(SaveDlg(Sent(pdf), "..\\..\\report.pdf"), 0);
  EXPECT_EQ(preset, "report.pdf");
  std::ifstream f(Host(target), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), pdf);
  EXPECT_EQ(SaveDlg(Sent(pdf), "report.pdf"), -2);  // cancelled
  Mode(false);
  EXPECT_EQ(SaveDlg(Sent(pdf), "report.pdf"), -1);  // no dialog with saving off
  EXPECT_EQ(op.HandlersLeft(), 0);
}

// The dialog form: the first call asks for the archive (a name without
// ".zip" gains it), removes an old file of that name and the call marked last
// ends the batch, so the next call asks again.
TEST_F(AttachZip, TheDialogBatchStartsANewArchiveAndEndsAtTheLastCall) {
  Mode(true);
  const std::string docs = Profile() + "\\Documents";
  machine_->PutFile(docs + "\\report.ZIP.zip", "an old file of that name");
  plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  std::vector<std::string> presets;
  auto choose = [&](const std::string& path) {
    return [&, path](plat::testop::Win& w) {
      presets.push_back(w.Text(PLAT_FILEDLG_NAME));
      w.Clear(PLAT_FILEDLG_NAME);
      w.Type(PLAT_FILEDLG_NAME, path);
      w.Click(IDOK);
    };
  };
  op.OnFileDialog(choose(docs + "\\report.ZIP"));
  op.OnFileDialog(choose(docs + "\\one.zip"));
  op.OnFileDialog([&](plat::testop::Win& w) { w.Click(IDCANCEL); });

  EXPECT_EQ(AddDlg(Sent("first"), "1.txt", 0), 0);
  EXPECT_EQ(AddDlg(Sent("second"), "2.txt", 1), 0);
  EXPECT_EQ(ZipListing(Host(docs + "\\report.ZIP.zip")),
            "1.txt 8 5 " + Hex(B("first")) + "\n2.txt 8 6 " + Hex(B("second")) + "\n");
  // bIsLast 1 on the first call: a one-entry archive and the batch ended.
  EXPECT_EQ(AddDlg(Sent("only"), "only.txt", 1), 0);
  EXPECT_EQ(ZipListing(Host(docs + "\\one.zip")), "only.txt 8 4 " + Hex(B("only")) + "\n");
  EXPECT_EQ(AddDlg(Sent("x"), "x.txt", 1), -2);  // asked again, cancelled
  EXPECT_EQ(presets, (std::vector<std::string>{"qmm.zip", "qmm.zip"}));
  EXPECT_EQ(op.HandlersLeft(), 0);
  Mode(false);
  EXPECT_EQ(AddDlg(Sent("x"), "x.txt", 1), -1);  // no dialog with saving off
}

// An archive under C:\Program Files from a medium caller: the elevated
// instance removes the old file and adds every entry of the batch.
TEST_F(AttachZip, AProgramFilesArchiveIsWrittenThroughTheElevatedInstance) {
  nimbra::test::MachineSpec spec;
  spec.integrity = plat::kIntegrityHigh;
  machine_.reset();  // one machine at a time
  machine_ = std::make_unique<nimbra::test::ScratchMachine>(spec);
  ctrltest::Install(*machine_);
  ctrltest::Library lib;
  ASSERT_TRUE(lib);
  ASSERT_EQ(lib.Call("DllRegisterServer"), S_OK);
  machine_->config().integrity = plat::kIntegrityMedium;
  machine_->config().elevation = "grant";
  machine_->Apply();
  const std::string zip = "C:\\Program Files\\Brenmoor\\TarvokVelmora\\mail.zip";
  machine_->PutFile(zip, "an old archive");

  Mode(true);
  plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  op.OnFileDialog([&](plat::testop::Win& w) {
    w.Clear(PLAT_FILEDLG_NAME);
    w.Type(PLAT_FILEDLG_NAME, zip);
    w.Click(IDOK);
  });
  op.On([](plat::testop::Win& w) { return w.IsMessageBox(); }, [](plat::testop::Win& w) { w.Click(IDYES); });
  EXPECT_EQ(AddDlg(Sent("first"), "1.txt", 0), 0);
  EXPECT_TRUE(qmrctrl::HaveElevatedViewer());
  EXPECT_EQ(AddDlg(Sent("second"), "2.txt", 1), 0);
  EXPECT_FALSE(qmrctrl::HaveElevatedViewer());
  EXPECT_EQ(ZipListing(Host(zip)), "1.txt 8 5 " + Hex(B("first")) + "\n2.txt 8 6 " + Hex(B("second")) + "\n");
}

}  // namespace
