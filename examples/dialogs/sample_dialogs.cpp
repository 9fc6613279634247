// Sample dialogs on the screen: run with NIMBRA_PRESENT=1 on a display (see
// examples/README.md). Every dialog here is ordinary window-system code; the
// presenter shows it and turns the mouse and keys into its messages.
#include <plat/system.h>
#include <plat/text.h>
#include <plat/user.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

namespace {

enum : int {
  kMainDialog = 100,
  kPasswordDialog = 101,
  kFormDialog = 102,
  kPassword = 1001,
  kShowPassword = 1002,
  kName = 1003,
  kKinds = 1004,
  kStores = 1005,
  kKeep = 1006,
  kRadioFile = 1007,
  kRadioCard = 1008,
  kOpenPassword = 2001,
  kOpenForm = 2002,
  kOpenMessage = 2003,
  kOpenMenu = 2004,
};

const DialogControl kMainControls[] = {
    {"STATIC", "견본 대화 상자를 고르십시오.", -1, 0, 10, 8, 180, 10},
    {"BUTTON", "인증서 암호...", kOpenPassword, WS_TABSTOP, 10, 24, 85, 16},
    {"BUTTON", "인증서 정보...", kOpenForm, WS_TABSTOP, 105, 24, 85, 16},
    {"BUTTON", "메시지 상자...", kOpenMessage, WS_TABSTOP, 10, 46, 85, 16},
    {"BUTTON", "메뉴...", kOpenMenu, WS_TABSTOP, 105, 46, 85, 16},
    {"BUTTON", "닫기", IDCANCEL, BS_DEFPUSHBUTTON | WS_TABSTOP, 140, 72, 50, 14},
};

const DialogControl kPasswordControls[] = {
    {"STATIC", "인증서 암호를 입력하십시오.", -1, 0, 10, 8, 160, 10},
    {"EDIT", "", kPassword, WS_BORDER | WS_TABSTOP | ES_PASSWORD | ES_AUTOHSCROLL, 10, 22, 160, 13},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 66, 44, 50, 14},
    {"BUTTON", "취소", IDCANCEL, WS_TABSTOP, 120, 44, 50, 14},
};

const DialogControl kFormControls[] = {
    {"STATIC", "이름:", -1, 0, 10, 10, 30, 10},
    {"EDIT", "홍길동", kName, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 45, 8, 140, 13},
    {"STATIC", "용도:", -1, 0, 10, 28, 30, 10},
    {"COMBOBOX", "", kKinds, CBS_DROPDOWNLIST | WS_TABSTOP, 45, 26, 140, 13},
    {"BUTTON", "저장 위치", -1, BS_GROUPBOX, 10, 44, 175, 30},
    {"BUTTON", "하드 디스크", kRadioFile, BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 18, 56, 70, 10},
    {"BUTTON", "스마트 카드", kRadioCard, BS_AUTORADIOBUTTON, 100, 56, 70, 10},
    {"LISTBOX", "", kStores, LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 10, 80, 175, 40},
    {"BUTTON", "이 설정을 기억", kKeep, BS_AUTOCHECKBOX | WS_TABSTOP, 10, 124, 100, 10},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 80, 140, 50, 14},
    {"BUTTON", "취소", IDCANCEL, WS_TABSTOP, 135, 140, 50, 14},
};

const DialogTemplate kTemplates[] = {
    {kMainDialog, "견본 대화 상자", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 40, 40, 200, 92, "굴림", 9,
     kMainControls},
    {kPasswordDialog, "인증서 암호", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 60, 60, 180, 64, "굴림", 9,
     kPasswordControls},
    {kFormDialog, "인증서 정보", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 60, 60, 195, 160, "굴림", 9,
     kFormControls},
};
PLAT_DIALOG_TEMPLATES(kTemplates);

std::string A(const char* utf8) { return plat::Utf8ToAnsi(utf8); }

INT_PTR PasswordProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) {
    // Only the length is shown: the password itself stays in the edit.
    int n = GetWindowTextLengthA(GetDlgItem(dlg, kPassword));
    EndDialog(dlg, LOWORD(wp) == IDOK ? n : -1);
  }
  return msg == WM_INITDIALOG;
}

INT_PTR FormProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) {
    for (const char* k : {"전자 서명", "암호화", "본인 확인"})
      SendDlgItemMessageA(dlg, kKinds, CB_ADDSTRING, 0, (LPARAM)A(k).c_str());
    SendDlgItemMessageA(dlg, kKinds, CB_SETCURSEL, 0, 0);
    for (const char* s : {"개인", "신뢰할 수 있는 루트", "중간 기관", "기타 사람", "신뢰하지 않음"})
      SendDlgItemMessageA(dlg, kStores, LB_ADDSTRING, 0, (LPARAM)A(s).c_str());
    CheckRadioButton(dlg, kRadioFile, kRadioCard, kRadioFile);
    return TRUE;
  }
  if (msg == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) EndDialog(dlg, LOWORD(wp));
  return FALSE;
}

void ShowMenu(HWND owner) {
  HMENU menu = CreatePopupMenu();
  AppendMenuA(menu, MF_STRING, 1, A("열기").c_str());
  AppendMenuA(menu, MF_STRING, 2, A("내보내기...").c_str());
  AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(menu, MF_STRING, 3, A("삭제").c_str());
  POINT at;
  GetCursorPos(&at);
  UINT cmd = (UINT)TrackPopupMenu(menu, TPM_RETURNCMD | TPM_LEFTALIGN, at.x, at.y, 0, owner, nullptr);
  DestroyMenu(menu);
  char text[64];
  std::snprintf(text, sizeof text, "%s %u", A("고른 항목:").c_str(), cmd);
  MessageBoxA(owner, text, A("메뉴").c_str(), MB_OK | MB_ICONINFORMATION);
}

INT_PTR MainProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
  if (msg != WM_COMMAND) return msg == WM_INITDIALOG;
  switch (LOWORD(wp)) {
    case kOpenPassword: {
      INT_PTR n = DialogBoxParamA(0, MAKEINTRESOURCE(kPasswordDialog), dlg, PasswordProc, 0);
      char text[80];
      if (n >= 0) std::snprintf(text, sizeof text, "%s %d", A("입력한 암호의 길이:").c_str(), (int)n);
      else std::snprintf(text, sizeof text, "%s", A("취소했습니다.").c_str());
      MessageBoxA(dlg, text, A("인증서 암호").c_str(), MB_OK | MB_ICONINFORMATION);
      return TRUE;
    }
    case kOpenForm: DialogBoxParamA(0, MAKEINTRESOURCE(kFormDialog), dlg, FormProc, 0); return TRUE;
    case kOpenMessage:
      MessageBoxA(dlg, A("선택한 인증서를 삭제하시겠습니까?").c_str(), A("확인").c_str(), MB_YESNO | MB_ICONQUESTION);
      return TRUE;
    case kOpenMenu: ShowMenu(dlg); return TRUE;
    case IDCANCEL: EndDialog(dlg, 0); return TRUE;
  }
  return FALSE;
}

}  // namespace

int main() {
  const char* present = std::getenv("NIMBRA_PRESENT");
  const char* display = std::getenv("DISPLAY");
  if (!present || std::strcmp(present, "1") != 0 || !display || !*display) {
    std::fprintf(stderr, "sample_dialogs shows its dialogs on a display: run it with NIMBRA_PRESENT=1 and DISPLAY set\n");
    return 2;
  }
  DialogBoxParamA(0, MAKEINTRESOURCE(kMainDialog), 0, MainProc, 0);
  return 0;
}
