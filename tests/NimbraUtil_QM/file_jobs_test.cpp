// The file jobs behind the progress dialog: a real signing stream cancelled
// through the operator, workers that end without their message or post
// others, the -3 paths (the worker is stopped and joined before the record
// goes), the progress callback's texts and ends, and the extract job without
// a callback.
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/module.h>
#include <plat/sync.h>
#include <plat/system.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <tarvok/bin.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "util_fixture.h"
#include "file_jobs/file_jobs.h"

namespace {

using plat::testop::Operator;
using plat::testop::Win;
namespace fs = std::filesystem;

std::atomic<DWORD> g_ui{0};
std::atomic<bool> g_worker_done{false};
std::atomic<bool> g_clicked{false};

std::string g_title, g_label, g_cancel;
bool g_gone_at_once = false;

std::string WindowText(HWND h) {
  char buf[256] = {0};
  GetWindowTextA(h, buf, sizeof buf);
  return buf;
}

// The stream's first block presses Cancel and waits until the dialog has
// gone, so that the press falls in the middle of the stream.
int CancelGate(void* user, const char* name, int64_t total, int64_t done, int flags) {
  HWND dialog = util::ProgressDialog();
  if (done > 0 && !g_clicked.exchange(true)) {
    char buf[256] = {0};
    g_title = WindowText(dialog);
    GetDlgItemTextA(dialog, 3274, buf, sizeof buf);
    g_label = buf;
    GetDlgItemTextA(dialog, IDCANCEL, buf, sizeof buf);
    g_cancel = buf;
    PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
    while (IsWindow(dialog)) std::this_thread::yield();  // the UI thread closes it when it takes the press
    g_gone_at_once = true;
  }
  return cb_file_cms_progress(user, name, total, done, flags);
}

std::string Text(int id) {
  char buf[1024] = {0};
  ZRQV_LoadString(ZRQV_GetLanguage(), 0, id, 0, buf, sizeof buf);
  return buf;
}

std::string ItemText(HWND dialog, int id) {
  char buf[256] = {0};
  GetDlgItemTextA(dialog, id, buf, sizeof buf);
  return buf;
}

class FileJobs : public ::testing::Test, public utiltest::OnMachine {
 protected:
  FileJobs() {
    ZRQV_SetLanguage(1033);
    g_ui = GetCurrentThreadId();
    g_worker_done = false;
    // The dialogs library whose template the jobs show, loaded as a page's control loads it.
    fs::path to = machine.Host(std::string(utiltest::kActiveX) + "libNimbraUI_QM.so");
    fs::copy_file(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so", to, fs::copy_options::overwrite_existing);
    ui_ = LoadLibraryA((std::string(utiltest::kActiveX) + "NimbraUI_QM.dll").c_str());
  }
  ~FileJobs() override {
    if (ui_) FreeLibrary(ui_);
  }
  HMODULE ui_ = 0;
  // The jobs' loops wait on worker threads, which a loaded machine may start late.
  Operator op_{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }, .real_wait_ms = 60000}};
};

TEST_F(FileJobs, CancelClosesTheDialogAtOnceAndTheSigningStreamEndsWithMinusTwo) {
  // A signer made now, and a file of 24 MiB to stream through the digest.
  auto dir = tmp.path();
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                      (dir / "k.pem").string(), "-subj", "/CN=signer", "-days", "30", "-outform", "DER",
                                      "-out", (dir / "c.der").string()}),
            0);
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "rsa", "-in", (dir / "k.pem").string(), "-traditional", "-outform",
                                      "DER", "-out", (dir / "k.der").string()}),
            0);
  {
    std::ofstream big(machine.Host("C:\\work\\big.bin"), std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 24; ++i) big << block;
  }
  auto read = [&](const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string certDer = read("c.der"), keyDer = read("k.der");
  KTO_BIN cert{}, key{};
  KTO_BIN_Set(&cert, certDer.data(), uint32_t(certDer.size()));
  KTO_BIN_Set(&key, keyDer.data(), uint32_t(keyDer.size()));

  KTO_CMS_CTX ctx{};
  ctx.digestId = 6;
  ctx.progress = CancelGate;
  g_clicked = false;
  KTO_CMS_DATA in{}, out{};
  in.kind = KTO_CMS_KIND_FILE;
  in.contentType = 1;
  in.path = "C:\\work\\big.bin";
  out.kind = KTO_CMS_KIND_MEMORY;
  util::FileCmsJob job{};
  job.context = &ctx;
  job.input = &in;
  job.output = &out;
  job.signerCert = &cert;
  job.privateKey = &key;

  EXPECT_EQ(util::_do_progress(0, &job, util::_do_sign_job), -2);
  EXPECT_TRUE(g_gone_at_once);
  EXPECT_EQ(g_title, Text(1425));
  EXPECT_EQ(g_label, Text(1299));
  EXPECT_EQ(g_cancel, Text(1108));
  EXPECT_EQ(util::ProgressDialog(), HWND(0));

  // Without a Cancel the same job signs the whole file.
  ctx.progress = cb_file_cms_progress;
  EXPECT_EQ(util::_do_progress(0, &job, util::_do_sign_job), 0);
  EXPECT_GT(out.data.length, 0u);
  KTO_BIN_Reset(&out.data);
  KTO_BIN_Reset(&cert);
  KTO_BIN_Reset(&key);
}

// Posts a message that carries its own id, then ends without WM_PROGRESS_END.
DWORD SilentWorker(void*) {
  PostThreadMessageA(g_ui, WM_USER + 5, 0, LPARAM(GetCurrentThreadId()));
  PostThreadMessageA(g_ui, WM_USER + 6, 0, 12345);  // another sender's message: dispatched, not taken
  return 42;
}

TEST_F(FileJobs, AWorkerEndingWithoutItsMessageStillEndsTheJobWithItsExitCode) {
  util::FileCmsJob job{};
  EXPECT_EQ(util::_do_progress(0, &job, SilentWorker), 42);
}

// Asks the UI thread to quit, then streams until the job is cancelled.
DWORD QuittingWorker(void*) {
  PostThreadMessageA(g_ui, WM_QUIT, 0, 0);
  while (cb_file_cms_progress(nullptr, "f", 100, 1, 0) != -2) {
  }
  g_worker_done = true;
  return 0;
}

TEST_F(FileJobs, AQuitMessageFailsTheJobAfterTheWorkerIsStoppedAndJoined) {
  auto job = std::make_unique<util::FileCmsJob>();
  EXPECT_EQ(util::_do_progress(0, job.get(), QuittingWorker), util::kNoJobWindow);
  EXPECT_TRUE(g_worker_done) << "the job record may be freed only after its worker ended";
  job.reset();
}

struct ActionCase {
  int flags;
  int text;  // 0: line left as it was
};
std::atomic<int> g_flags{0};
std::string g_action, g_file;
std::atomic<int> g_minus5{0};
std::atomic<bool> g_alive_after_minus5{false}, g_gone_after_end{false};

DWORD CallbackWorker(void*) {
  HWND dialog = util::ProgressDialog();
  cb_file_cms_progress(nullptr, "report.txt", 1 << 20, 0, g_flags);
  g_action = ItemText(dialog, 3015);
  g_file = ItemText(dialog, 3197);
  g_minus5 = cb_file_cms_progress(nullptr, "report.txt", 1 << 20, -5, 0);
  g_alive_after_minus5 = IsWindow(dialog);
  cb_file_cms_progress(nullptr, "report.txt", 1 << 20, -1, 0);
  g_gone_after_end = !IsWindow(dialog);
  PostThreadMessageA(g_ui, util::WM_PROGRESS_END, 7, LPARAM(GetCurrentThreadId()));
  return 0;
}

TEST_F(FileJobs, TheCallbackNamesTheFirstActionAndEndsTheDialogOnlyOnMinusOne) {
  const ActionCase cases[] = {{0x60 | 0x80, 10172}, {0x10 | 0x400, 10173}, {0x800, 10174},
                              {0x20, 10175},        {0x400, 10176},        {0x1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    g_flags = c.flags;
    EXPECT_EQ(util::_do_progress(0, std::make_unique<util::FileCmsJob>().get(), CallbackWorker), 7);
    EXPECT_EQ(g_action, c.text ? Text(c.text) : "");
    EXPECT_EQ(g_file, "report.txt");
    EXPECT_EQ(g_minus5, -1);
    EXPECT_TRUE(g_alive_after_minus5);
    EXPECT_TRUE(g_gone_after_end);
  }
}

TEST_F(FileJobs, ExtractWithoutACallbackRunsWithoutTheDialogAndReportsTheToolkitsCode) {
  KTO_CMS_CTX ctx{};
  int code = 0;
  char text[1024] = {0};
  EXPECT_EQ(ExtractOrgFile(&ctx, "C:\\work\\missing.sig", "C:\\work\\out.txt", &code, text), -1);
  EXPECT_NE(code, 0);
  EXPECT_FALSE(Exists("C:\\work\\out.txt"));
  EXPECT_EQ(util::ProgressDialog(), HWND(0));
  EXPECT_TRUE(op_.MessageBoxes().empty());
}

}  // namespace
