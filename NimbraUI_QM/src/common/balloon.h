// The caps-lock and information balloons: owned pop-ups shaped as a rounded
// rectangle with a tail that points at a control, kept in place by thread
// hooks. One balloon of each class per process.
#pragma once
#include <plat/base.h>
#include <plat/gdi.h>
#include <plat/user.h>

#include <cstdint>
#include <string>

namespace nimui {

constexpr UINT kBalloonHideTimer = 11026;
constexpr UINT kBalloonRestartTimer = 11028;  // caps-lock balloon: hide timer restarts with 5,000 ms
constexpr UINT kBalloonSetShown = 11029;      // caps-lock balloon: shown flag = wParam
constexpr char kCapslockClass[] = "CapslockClass";
constexpr char kInfoBalloonClass[] = "ToolTipInfoClassEX";

struct BalloonRecord {
  char title[512];
  int32_t bold;
  int32_t titleHeight;
  char text[1024];
  int32_t placement;
  int32_t sideAnchored;
  HWND owner;
  HWND target;
  HWND balloon;
  HINSTANCE module;
  HICON icon;
  int32_t iconSize;
  int32_t timeout;
  COLORREF background, textColour, borderColour;
  HFONT bodyFont, titleFont;
  HRGN region;
  int32_t anchorX, anchorY;
  int32_t shown;
  int32_t keyboardHook, returnHook;
  HHOOK hooks[3];  // keyboard, call-window-procedure, call-window-procedure-return
  int32_t offsetX, offsetY;
  int32_t openBelow;
  int32_t rowTracking;
};

LRESULT CALLBACK CapslockBalloonProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK InfoBalloonProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// 1 when the balloon was created, 0 when the theme test suppresses a caps-lock
// balloon or the target control does not exist.
int CreateBalloon(const char* title, int bold, int titleHeight, const char* text, int placement, HWND owner,
                  HWND target, HINSTANCE module, WNDPROC proc, int timeout, int iconId, int iconSize,
                  int keyboardHook, int returnHook, COLORREF background, COLORREF textColour, COLORREF borderColour,
                  int showNow, const char* className);
// The two uses of the selection dialogs: the caps-lock balloon on a password
// field (texts 10057/10058, or the court texts 449/450) and the information
// balloon on the certificate list 3024 (texts 10055/10056).
int CreateCapslockBalloon(HWND dialog, int fieldId, int titleTextId, int bodyTextId);
int CreateInfoBalloon(HWND dialog);
// The balloon of a class while it exists (0 otherwise), for the dialogs and tests.
HWND BalloonWindow(const char* className);
// The title a balloon shows now ("" for another window).
std::string BalloonTitle(HWND balloon);
// The record a balloon works from (null for another window).
const BalloonRecord* BalloonRecordOf(HWND balloon);

// ---- geometry: pure functions of the anchor, the text extents and the work area ----
int ClampTitleHeight(int height);    // 1..19, else 12
int ClampIconSize(int size);         // 1..31, else 16
bool TimeoutStartsTimer(int timeout);  // 501..10,000
// Window size from the measured title and body (0 x 0 when absent).
SIZE BalloonSize(SIZE title, SIZE body, bool sideAnchored);
// Tail direction 1..6 for an anchor (screen) on a work area; targetWidth is the
// target's client width.
int BalloonDirection(int placement, bool sideAnchored, POINT anchor, const RECT& work, int targetWidth,
                     bool openBelow);
struct BalloonShape {
  int width = 0, height = 0;  // of the window (directions 5 and 6: + 20 wide)
  RECT body{};                // the round rectangle's box
  POINT tail[3]{};            // the tail triangle; tail[1] is its tip
};
BalloonShape ShapeFor(int direction, int width, int height);
// The window origin (screen) for a shape: anchor, target client rectangle in
// screen coordinates, offsets; then kept on the work area, the tail tip moved
// back the opposite way (the shape's tail is updated).
POINT BalloonOrigin(int placement, bool sideAnchored, int direction, POINT anchor, const RECT& targetScreen,
                    POINT offset, BalloonShape& shape, const RECT& work);
// The client rectangle inside a window rectangle for a direction.
RECT BalloonClient(RECT window, int direction);

}  // namespace nimui
