// Double of the certificate dialogs library: the eight exports the
// certificate manager binds by name. A dialog "confirms" when its scripted
// answer is non-zero, writing the scripted text back.
#include <plat/base.h>

#include "fake_script.h"

#include <oskel/pkcs11.h>
#include <strings.h>

FAKE_EXPORT int ZRGUI_Get_PWD_Single(int language, HWND, int kind, const char* prompt, char* out, int size) {
  fake::Log("ZRGUI_Get_PWD_Single",
            std::to_string(language) + " " + std::to_string(kind) + " " + fake::S(prompt) + " " + std::to_string(size));
  int r = fake::Answer("ZRGUI_Get_PWD_Single", 0);
  if (r && size > 0) fake::OutText("ZRGUI_Get_PWD_Single", out, static_cast<size_t>(size));
  return r;
}
FAKE_EXPORT int ZRGUI_Change_PWD(int language, HWND, int kind, int, char* oldPassword, char* newPassword) {
  fake::Log("ZRGUI_Change_PWD", std::to_string(language) + " " + std::to_string(kind));
  int r = fake::Answer("ZRGUI_Change_PWD", 0);
  if (r) {
    fake::NextOutText("ZRGUI_Change_PWD_OLD", oldPassword, 1024);
    fake::NextOutText("ZRGUI_Change_PWD_NEW", newPassword, 1024);
  }
  return r;
}
FAKE_EXPORT int ZRGUI_Get_PWD(int language, HWND, int kind, char* out, int size) {
  fake::Log("ZRGUI_Get_PWD", std::to_string(language) + " " + std::to_string(kind) + " " + std::to_string(size));
  int r = fake::Answer("ZRGUI_Get_PWD", 0);
  if (r && size > 0) fake::OutText("ZRGUI_Get_PWD", out, static_cast<size_t>(size));
  return r;
}
FAKE_EXPORT int ZRGUI_Import_Cert(int language, HWND, int mode, char (*)[4096], int count, char* out) {
  fake::Log("ZRGUI_Import_Cert", std::to_string(language) + " " + std::to_string(mode) + " " + std::to_string(count));
  fake::OutText("ZRGUI_Import_Cert", out, 4096);
  return fake::Answer("ZRGUI_Import_Cert", 0);
}
FAKE_EXPORT HWND ZRGUI_Show_Info(int language, HWND, const char* text) {
  fake::Log("ZRGUI_Show_Info", std::to_string(language) + " " + fake::S(text));
  return static_cast<HWND>(fake::Answer("ZRGUI_Show_Info", 0));
}
FAKE_EXPORT int ZRGUI_SelectCSP(HWND, char* provider, int mode, const char* text) {
  fake::Log("ZRGUI_SelectCSP", std::to_string(mode) + " " + fake::S(text));
  fake::OutText("ZRGUI_SelectCSP", provider, 256);
  return fake::Answer("ZRGUI_SelectCSP", 0);
}
FAKE_EXPORT int ZRGUI_SelectPKCS11Prov(HWND, KTO_PKCS11_PROVIDER* list, KTO_PKCS11_PROVIDER_INFO* info) {
  fake::Log("ZRGUI_SelectPKCS11Prov");
  if (!list || !info) return -1;
  int r = fake::Answer("ZRGUI_SelectPKCS11Prov", -1);
  // The row the user picks: the provider whose display name is scripted.
  char name[256] = {};
  if (r == 0 && fake::OutText("ZRGUI_SelectPKCS11Prov", name, sizeof name))
    for (KTO_PKCS11_PROVIDER* p = list; p; p = p->next)
      if (p->info && strcasecmp(p->info->szInfo, name) == 0) *info = *p->info;
  return r;
}
FAKE_EXPORT int ZRGUI_Select_CertType(int language, HWND, int* kind) {
  fake::Log("ZRGUI_Select_CertType", std::to_string(language));
  if (kind) *kind = fake::Answer("ZRGUI_Select_CertType_KIND", 0);
  return 0;
}
