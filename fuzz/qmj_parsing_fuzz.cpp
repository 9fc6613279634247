// The S/MIME engine's parsing driver over a mail from anywhere. The first byte
// scripts the outside: bit 0 whether the password prompts answer ("pw", and
// "id" where an ID is asked) or are cancelled, bits 1-2 the certificate
// dialog's answer (a record without pairs, cancelled, a wrong password), bit 3
// whether downloads succeed, bit 4 the ID-and-password mode, bit 5 the
// multi-view mode. Prompts and downloads are this file's own definitions,
// which the engine's static copy binds to; the dialog is the dialogs double
// in the throwaway machine's ActiveX folder, loaded for the whole run.
#include <QMRLib.h>
#include <QMRUI.h>
#include <plat/module.h>
#include <plat/urlmon.h>
#include <plat/winpath.h>
#include <zrqv_viewer_log.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "throwaway_root.h"

namespace {

uint8_t g_script = 0;

int Prompt(char* id, char* password) {
  if (!(g_script & 1)) return 0;
  if (id) std::strcpy(id, "id");
  std::strcpy(password, "pw");
  return 1;
}

// Placed and loaded once for the whole run: the engine then uses the loaded
// module and never unloads it, as libFuzzer needs of every instrumented one.
void PlaceDialogsDouble() {
  char pf[1024] = {};
  GetViewerProgramFilesDir(pf);
  const std::string folder = std::string(pf) + "\\Brenmoor\\TarvokWeb\\ActiveX\\";
  auto to = plat::HostPath(folder + "libNimbraUI_QM.so");
  if (!to) return;
  std::error_code ec;
  std::filesystem::create_directories(to->parent_path(), ec);
  std::filesystem::copy_file(NIMBRA_FAKE_CHOICE_LIBRARY, *to, std::filesystem::copy_options::overwrite_existing, ec);
  LoadLibraryExA((folder + "NimbraUI_QM.dll").c_str(), 0, 0);
}

}  // namespace

extern "C" int ZRGUI_QMJ_GetSinglePWD(HWND, const char*, const char*, char* password, const char*, int, int) {
  return Prompt(nullptr, password);
}
extern "C" int ZRGUI_QMJ_GetSingleIDPWD(HWND, const char*, const char*, char* id, char* password, const char*, int,
                                        int) {
  return Prompt(id, password);
}
extern "C" int ZRGUI_QMJ_MessageBox(HWND, int, UINT) { return 1; }  // OK

extern "C" HRESULT URLDownloadToFileA(LPUNKNOWN, LPCSTR url, LPCSTR file, DWORD, LPBINDSTATUSCALLBACK) {
  if (!(g_script & 8) || !url || !file) return INET_E_CANNOT_CONNECT;
  auto host = plat::HostPath(file);
  if (!host) return INET_E_DOWNLOAD_FAILURE;
  FILE* f = std::fopen(host->c_str(), "wb");
  if (!f) return INET_E_DOWNLOAD_FAILURE;
  std::fputs("BM", f);
  std::fclose(f);
  return S_OK;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzroot::UseThrowawayMachineRoot();
  PlaceDialogsDouble();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  g_script = data[0];
  static const char* const kDialog[] = {"0", "0", "-1", "-2"};
  setenv("NIMBRA_FAKE_ZRGUI_Select_Cert_SignEx", kDialog[(g_script >> 1) & 3], 1);
  std::string mail(reinterpret_cast<const char*>(data + 1), size - 1);
  CSMIME* obj = qmjSMIME_createSmimeObj(mail.c_str(), int(mail.size()));
  if (!obj) return 0;
  int len = -1;
  char* text = qmjSMIME_parsingSmimeMessage(obj, 0, 0, (g_script >> 4) & 1, &len, (g_script >> 5) & 1);
  if (text && len > 0) {
    if (std::strlen(text) > size_t(len)) std::abort();  // the copy holds its length and a NUL
    qmjSMIME_free(text);
  }
  qmjSMIME_destroySmimeObj(obj);
  return 0;
}
