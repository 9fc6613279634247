// The file dialog record the certificate dialogs start from.
#include <NimbraCertMng_QM.h>
#include <plat/guard.h>
#include <plat/shell.h>

#include <cstring>

namespace {
constexpr DWORD kStructSize = 76;  // the 32-bit record's size; the dialog accepts it
constexpr DWORD kMaxFile = 4096, kMaxFileTitle = 512;
}  // namespace

CERTMNG_API void SetOpenFileNameStruct(HWND owner, const char* filter, const char* defExt, OPENFILENAMEA* ofn) {
  plat::GuardedVoid([&] {
    if (!ofn) return;
    std::memset(ofn, 0, sizeof *ofn);
    ofn->lStructSize = kStructSize;
    ofn->hwndOwner = owner;
    ofn->lpstrFilter = filter;
    ofn->lpstrDefExt = defExt;
    ofn->lpstrInitialDir = "A:";
    ofn->nMaxFile = kMaxFile;
    ofn->nMaxFileTitle = kMaxFileTitle;
  });
}
