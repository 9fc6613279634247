// The certificate dialogs library's password dialogs on the screen, one after
// the other: a new certificate password (typed twice, under the password rule
// at the level given), a token PIN, a certificate password, a password change,
// the court password change and a virtual smart card's ID. Run with
// NIMBRA_PRESENT=1 on a display (see examples/README.md).
//   password_dialogs [1042|1033] [password level]
// Only whether each dialog was confirmed is printed, never what was typed.
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/secure.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "password_dialogs.h"

int main(int argc, char** argv) {
  const char* present = std::getenv("NIMBRA_PRESENT");
  const char* display = std::getenv("DISPLAY");
  if (!present || std::strcmp(present, "1") != 0 || !display || !*display) {
    std::fprintf(stderr, "password_dialogs shows its dialogs on a display: run it with NIMBRA_PRESENT=1 and DISPLAY set\n");
    return 2;
  }
  const WORD language = WORD(argc > 1 ? std::atoi(argv[1]) : 1042);
  if (argc > 2) set_ENVNUM("passwd_level", std::atoi(argv[2]));
  char a[256] = "", b[256] = "";
  auto said = [&](const char* what, int confirmed) {
    std::printf("%-28s %s\n", what, confirmed ? "confirmed" : "cancelled");
    plat::Wipe(a, sizeof a);
    plat::Wipe(b, sizeof b);
  };
  said("new certificate password", ZRGUI_Get_PWD(language, 0, 0, a, 128));
  said("new token PIN", ZRGUI_Get_PWD(language, 0, 3, a, 128));
  said("certificate password", ZRGUI_Get_PWD_Single(language, 0, 6, nullptr, a, 128));
  said("token PIN", ZRGUI_Get_PWD_Single(language, 0, 7, nullptr, a, 128));
  said("password change", ZRGUI_Change_PWD(language, 0, 11, nullptr, a, b));
  said("court password change", nimui::ChangePasswordForCourt(language, 0, a, b));
  said("court new password", ZRGUI_Get_PWD4Court(language, 0, 0, a, 128));
  said("virtual smart card", ZRGUI_Get_VSC_ID(language, 0, 0, a));
  return 0;
}
