/* The window system: windows, classes, messages and queues, hooks, timers,
 * focus and keyboard state, dialogs from registered templates, the basic
 * controls and message boxes. Every window paints through the raster of
 * plat/gdi.h into an in-memory surface; nothing here needs a display. */
#pragma once
#include <plat/base.h>
#include <plat/gdi.h>
#include <plat/ipc.h> /* COPYDATASTRUCT, WM_COPYDATA: windows of other processes are on its bus */

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
// Unlike a WNDPROC, a dialog procedure mostly returns non-zero for "handled" and zero to ask for
// default handling; a real message result goes through DWLP_MSGRESULT.
typedef INT_PTR (*DLGPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void (*TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);
// code comes first and decides how the other two arguments are read. A procedure hands on to the
// next hook with CallNextHookEx.
typedef LRESULT (*HOOKPROC)(int code, WPARAM, LPARAM);
// Returning FALSE stops the enumeration.
typedef BOOL (*WNDENUMPROC)(HWND, LPARAM);
typedef HANDLE HMONITOR;
typedef WORD ATOM;

// One queue entry. hwnd is 0 for a message posted to a thread rather than a window, and pt is in
// screen coordinates.
typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *PMSG, *LPMSG;

typedef struct tagWNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
} WNDCLASSA, *LPWNDCLASSA;
// WNDCLASSA with cbSize in front and hIconSm at the end. The leading field shifts the others, so a
// pointer to one structure cannot be cast to the other.
typedef struct tagWNDCLASSEXA {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
  HICON hIconSm;
} WNDCLASSEXA, *LPWNDCLASSEXA;

// Size and position run backwards (cy, cx, y, x) compared with the arguments of CreateWindowExA,
// so fill the fields by name. lpCreateParams carries that call's param.
typedef struct tagCREATESTRUCTA {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTA, *LPCREATESTRUCTA;

// Filled by BeginPaint and handed back unchanged to EndPaint. A non-zero fErase means the
// background still has to be drawn by the painter.
typedef struct tagPAINTSTRUCT {
  HDC hdc;
  BOOL fErase;
  RECT rcPaint;
  BOOL fRestore;
  BOOL fIncUpdate;
  BYTE rgbReserved[32];
} PAINTSTRUCT, *LPPAINTSTRUCT;

// The lParam of WM_DRAWITEM. CtlType holds an ODT_ value, while itemAction and itemState hold ODA_
// and ODS_ bits.
typedef struct tagDRAWITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemAction;
  UINT itemState;
  HWND hwndItem;
  HDC hDC;
  RECT rcItem;
  ULONG_PTR itemData;
} DRAWITEMSTRUCT, *LPDRAWITEMSTRUCT;

// The common head of WM_NOTIFY data. Richer notifications place it first in their own structure,
// so code decides which cast is right before reading further.
typedef struct tagNMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
} NMHDR, *LPNMHDR;

// The fields run in the reverse order of the window procedure's arguments, so a positional
// initializer written as hwnd, message, wParam, lParam would mix them up.
typedef struct tagCWPSTRUCT {
  LPARAM lParam;
  WPARAM wParam;
  UINT message;
  HWND hwnd;
} CWPSTRUCT, *PCWPSTRUCT;
// CWPSTRUCT with the result in front, for WH_CALLWNDPROCRET, which runs after the window procedure
// has answered.
typedef struct tagCWPRETSTRUCT {
  LRESULT lResult;
  LPARAM lParam;
  WPARAM wParam;
  UINT message;
  HWND hwnd;
} CWPRETSTRUCT, *PCWPRETSTRUCT;

// Passed by SetWindowPos with WM_WINDOWPOSCHANGING, where changes to x, y, cx and cy take effect,
// and again with WM_WINDOWPOSCHANGED, where they hold the outcome. cx and cy are a size, not the
// right and bottom edges.
typedef struct tagWINDOWPOS {
  HWND hwnd;
  HWND hwndInsertAfter;
  int x;
  int y;
  int cx;
  int cy;
  UINT flags;
} WINDOWPOS, *LPWINDOWPOS;
typedef struct tagNCCALCSIZE_PARAMS {
  // On entry the first rectangle is the proposed window rectangle; the handler leaves the client
  // rectangle in its place.
  RECT rgrc[3];
  WINDOWPOS* lppos;
} NCCALCSIZE_PARAMS, *LPNCCALCSIZE_PARAMS;

// fMask tells which of the other fields count in a call, so a caller can set the position without
// touching the range.
typedef struct tagSCROLLINFO {
  UINT cbSize;
  UINT fMask;
  int nMin;
  // Inclusive. For 100 lines the range is 0..99, and with a page of 10 the highest position is 99
  // - 10 + 1 = 90.
  int nMax;
  UINT nPage;
  int nPos;
  int nTrackPos;
} SCROLLINFO, *LPSCROLLINFO;
typedef const SCROLLINFO* LPCSCROLLINFO;

typedef struct tagMONITORINFO {
  DWORD cbSize;
  RECT rcMonitor;
  // rcMonitor without the task bar; GetMonitorInfoA fills both rectangles.
  RECT rcWork;
  DWORD dwFlags;
} MONITORINFO, *LPMONITORINFO;

/* Window messages */
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETREDRAW 0x000B
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_ERASEBKGND 0x0014
#define WM_SYSCOLORCHANGE 0x0015
#define WM_SHOWWINDOW 0x0018
#define WM_ACTIVATEAPP 0x001C
#define WM_SETCURSOR 0x0020
#define WM_MOUSEACTIVATE 0x0021
#define WM_GETMINMAXINFO 0x0024
#define WM_DRAWITEM 0x002B
#define WM_MEASUREITEM 0x002C
#define WM_DELETEITEM 0x002D
#define WM_NEXTDLGCTL 0x0028
#define WM_SETFONT 0x0030
#define WM_GETFONT 0x0031
// Sent before the new rectangle is stored, so a handler still sees the old geometry;
// WM_WINDOWPOSCHANGED follows once the change is made.
#define WM_WINDOWPOSCHANGING 0x0046
#define WM_WINDOWPOSCHANGED 0x0047
#define WM_COPYDATA 0x004A
#define WM_NOTIFY 0x004E
#define WM_HELP 0x0053
#define WM_CONTEXTMENU 0x007B
#define WM_STYLECHANGED 0x007D
#define WM_GETICON 0x007F
#define WM_SETICON 0x0080
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_NCCALCSIZE 0x0083
// lParam holds screen coordinates, unlike the client coordinates of WM_LBUTTONDOWN. The answer is
// one of the HT values.
#define WM_NCHITTEST 0x0084
#define WM_NCPAINT 0x0085
#define WM_NCACTIVATE 0x0086
#define WM_GETDLGCODE 0x0087
#define WM_NCLBUTTONDOWN 0x00A1
#define WM_NCLBUTTONUP 0x00A2
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_SYSKEYDOWN 0x0104
#define WM_SYSKEYUP 0x0105
#define WM_SYSCHAR 0x0106
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_HSCROLL 0x0114
#define WM_VSCROLL 0x0115
#define WM_INITMENUPOPUP 0x0117
#define WM_CTLCOLORMSGBOX 0x0132
// The control's parent answers the WM_CTLCOLOR messages with the brush for the background, after
// setting colours in the device context passed as wParam.
#define WM_CTLCOLOREDIT 0x0133
#define WM_CTLCOLORLISTBOX 0x0134
#define WM_CTLCOLORBTN 0x0135
#define WM_CTLCOLORDLG 0x0136
#define WM_CTLCOLORSCROLLBAR 0x0137
#define WM_CTLCOLORSTATIC 0x0138
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
// The high word of wParam is a signed distance in units of WHEEL_DELTA, and lParam holds screen
// coordinates.
#define WM_MOUSEWHEEL 0x020A
#define WM_CAPTURECHANGED 0x0215
#define WM_PRINT 0x0317
#define WM_PRINTCLIENT 0x0318
// From here up numbers are private to a window class, so they overlap: DM_SETDEFID and
// PBM_SETRANGE are both 0x0401. Such a message makes sense only when sent to the right class.
#define WM_USER 0x0400
#define WM_APP 0x8000

/* Window styles */
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
// Decides how a window's rect is read: relative to the parent's client area when set together with
// a parent, otherwise in screen coordinates.
#define WS_CHILD 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CLIPSIBLINGS 0x04000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_MAXIMIZE 0x01000000L
// Two bits, WS_BORDER and WS_DLGFRAME together. Testing with & alone is also true for a window
// that has just a border; compare the masked value with WS_CAPTION.
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_DLGFRAME 0x00400000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
// Shares its bit with WS_MINIMIZEBOX, as WS_TABSTOP does with WS_MAXIMIZEBOX. On a control the
// bits steer keyboard navigation, on a captioned window they mean the boxes.
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
// Adds up to 0x00CF0000. WS_OVERLAPPED contributes nothing, being 0, and so cannot be tested for.
#define WS_OVERLAPPEDWINDOW (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_POPUPWINDOW (WS_POPUP | WS_BORDER | WS_SYSMENU)
#define WS_EX_DLGMODALFRAME 0x00000001L
#define WS_EX_NOPARENTNOTIFY 0x00000004L
// SetWindowPos sets and clears this bit when given HWND_TOPMOST or HWND_NOTOPMOST for a window
// without WS_CHILD.
#define WS_EX_TOPMOST 0x00000008L
#define WS_EX_TRANSPARENT 0x00000020L
#define WS_EX_TOOLWINDOW 0x00000080L
#define WS_EX_WINDOWEDGE 0x00000100L
#define WS_EX_CLIENTEDGE 0x00000200L
#define WS_EX_CONTEXTHELP 0x00000400L
#define WS_EX_STATICEDGE 0x00020000L
#define WS_EX_APPWINDOW 0x00040000L
#define WS_EX_CONTROLPARENT 0x00010000L
#define WS_EX_LAYERED 0x00080000L
#define WS_EX_NOACTIVATE 0x08000000L
// The smallest 32-bit int, which no real coordinate is expected to use, so it can stand for
// "choose for me".
#define CW_USEDEFAULT ((int)0x80000000)

/* Class styles */
#define CS_VREDRAW 0x0001
// Together with CS_VREDRAW asks for the whole window to be repainted when its size changes,
// instead of just the newly exposed part.
#define CS_HREDRAW 0x0002
// Without this class style a second quick press arrives as another WM_LBUTTONDOWN rather than
// WM_LBUTTONDBLCLK.
#define CS_DBLCLKS 0x0008
#define CS_OWNDC 0x0020
#define CS_PARENTDC 0x0080
#define CS_NOCLOSE 0x0200
#define CS_SAVEBITS 0x0800
#define CS_GLOBALCLASS 0x4000
#define CS_DROPSHADOW 0x00020000

/* Window longs */
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWL_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)
#define GWL_USERDATA (-21)
#define DWLP_MSGRESULT 0
// The offsets 0, 8 and 16 leave eight bytes per slot, enough for a 64-bit pointer. DLGWINDOWEXTRA
// is larger than the 24 bytes they span.
#define DWLP_DLGPROC 8
#define DWLP_USER 16
#define GCLP_HBRBACKGROUND (-10)
#define GCLP_HICON (-14)
#define GCLP_WNDPROC (-24)
#define GCL_STYLE (-26)
#define DLGWINDOWEXTRA 30

/* ShowWindow */
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
// Shows without activating; SetWindowPos picks it over SW_SHOW when SWP_NOACTIVATE comes with
// SWP_SHOWWINDOW.
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10

/* SetWindowPos */
#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)
// This and HWND_NOTOPMOST are the 32-bit patterns of -1 and -2. They are markers for SetWindowPos,
// not windows.
#define HWND_TOPMOST ((HWND)0xFFFFFFFFu)
#define HWND_NOTOPMOST ((HWND)0xFFFFFFFEu)
#define HWND_BROADCAST ((HWND)0xFFFFu)
#define HWND_DESKTOP ((HWND)0)
// The NO flags switch parts of the call off, so flags of 0 moves, resizes and reorders at once.
// SWP_NOMOVE | SWP_NOSIZE (0x0003) makes SetWindowPos ignore all four numbers.
#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOREDRAW 0x0008
#define SWP_NOACTIVATE 0x0010
// Forces the client area to be computed again and the frame repainted although the size is
// unchanged, as needed after a style change that alters the borders.
#define SWP_FRAMECHANGED 0x0020
#define SWP_SHOWWINDOW 0x0040
#define SWP_HIDEWINDOW 0x0080
#define SWP_NOOWNERZORDER 0x0200

/* GetWindow, GetAncestor */
#define GW_HWNDFIRST 0
#define GW_HWNDLAST 1
#define GW_HWNDNEXT 2
#define GW_HWNDPREV 3
#define GW_OWNER 4
#define GW_CHILD 5
#define GW_ENABLEDPOPUP 6
#define GA_PARENT 1
// Follows parents only, whereas GA_ROOTOWNER also follows owners, so for a dialog owned by a main
// window the two differ.
#define GA_ROOT 2
#define GA_ROOTOWNER 3

/* RedrawWindow */
#define RDW_INVALIDATE 0x0001
#define RDW_INTERNALPAINT 0x0002
#define RDW_ERASE 0x0004
#define RDW_VALIDATE 0x0008
#define RDW_NOINTERNALPAINT 0x0010
#define RDW_NOERASE 0x0020
#define RDW_NOCHILDREN 0x0040
#define RDW_ALLCHILDREN 0x0080
// Paints before the call returns; without it an invalidated area waits for a later WM_PAINT.
#define RDW_UPDATENOW 0x0100
#define RDW_ERASENOW 0x0200
#define RDW_FRAME 0x0400
#define RDW_NOFRAME 0x0800

/* MsgWaitForMultipleObjects */
#define QS_KEY 0x0001
#define QS_MOUSEMOVE 0x0002
#define QS_MOUSEBUTTON 0x0004
#define QS_POSTMESSAGE 0x0008
#define QS_TIMER 0x0010
#define QS_PAINT 0x0020
#define QS_SENDMESSAGE 0x0040
// The key and mouse bits (0x0007) plus 0x0400, which has no name of its own in this list.
#define QS_INPUT 0x0407
#define QS_ALLEVENTS 0x04BF
// QS_ALLEVENTS plus QS_SENDMESSAGE: 0x04BF | 0x0040 = 0x04FF.
#define QS_ALLINPUT 0x04FF

/* PeekMessage */
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define PM_NOYIELD 0x0002

/* Activation, mouse activation, hit test */
#define WA_INACTIVE 0
#define WA_ACTIVE 1
#define WA_CLICKACTIVE 2
#define MA_ACTIVATE 1
// Activates the window but drops the click, so the press that raises a window does not also push a
// button in it.
#define MA_ACTIVATEANDEAT 2
#define MA_NOACTIVATE 3
#define MA_NOACTIVATEANDEAT 4
#define HTERROR (-2)
// Makes HitWindow go on to the next window under the point. The value is negative, so keep it in a
// signed type.
#define HTTRANSPARENT (-1)
#define HTNOWHERE 0
#define HTCLIENT 1
#define HTCAPTION 2
#define HTCLOSE 20
#define MK_LBUTTON 0x0001
#define MK_RBUTTON 0x0002
#define MK_SHIFT 0x0004
#define MK_CONTROL 0x0008

/* WM_SIZE, WM_SHOWWINDOW, WM_SYSCOMMAND */
#define SIZE_RESTORED 0
// On Windows the low four bits of a WM_SYSCOMMAND wParam are used by the system, so mask it with
// 0xFFF0 before comparing with an SC_ value.
#define SC_SIZE 0xF000
#define SC_MOVE 0xF010
#define SC_MINIMIZE 0xF020
#define SC_MAXIMIZE 0xF030
#define SC_CLOSE 0xF060
#define SC_RESTORE 0xF120

/* Scroll bars */
#define SB_HORZ 0
#define SB_VERT 1
#define SB_CTL 2
#define SB_LINEUP 0
#define SB_LINEDOWN 1
#define SB_PAGEUP 2
#define SB_PAGEDOWN 3
#define SB_THUMBPOSITION 4
// Sent repeatedly while the thumb is dragged; SB_THUMBPOSITION comes when it is let go.
#define SB_THUMBTRACK 5
#define SB_TOP 6
#define SB_BOTTOM 7
#define SB_ENDSCROLL 8
#define WHEEL_DELTA 120
#define SIF_RANGE 0x0001
#define SIF_PAGE 0x0002
#define SIF_POS 0x0004
#define SIF_DISABLENOSCROLL 0x0008
#define SIF_TRACKPOS 0x0010
// Adds up to 0x0017. SIF_DISABLENOSCROLL is left out, since it asks for a behaviour and selects no
// field.
#define SIF_ALL (SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS)
#define HTHSCROLL 6
#define HTVSCROLL 7

/* Menus */
#define MF_INSERT 0x00000000L
#define MF_CHANGE 0x00000080L
#define MF_APPEND 0x00000100L
#define MF_DELETE 0x00000200L
#define MF_REMOVE 0x00001000L
#define MF_BYCOMMAND 0x00000000L
// Without this bit the item argument is a command id, because MF_BYCOMMAND is 0. Position 0 and id
// 0 are therefore told apart by the flags alone.
#define MF_BYPOSITION 0x00000400L
#define MF_SEPARATOR 0x00000800L
#define MF_ENABLED 0x00000000L
#define MF_GRAYED 0x00000001L
#define MF_DISABLED 0x00000002L
#define MF_UNCHECKED 0x00000000L
#define MF_CHECKED 0x00000008L
// Zero, like MF_ENABLED and MF_UNCHECKED, so these states can only be recognised by the absence of
// the opposing bits.
#define MF_STRING 0x00000000L
#define MF_BITMAP 0x00000004L
// Several item flags reuse the bits of older action flags: this one equals MF_APPEND, MF_HILITE
// equals MF_CHANGE and MF_DEFAULT equals MF_REMOVE. Which meaning applies depends on the function
// called.
#define MF_OWNERDRAW 0x00000100L
#define MF_POPUP 0x00000010L
#define MF_MENUBARBREAK 0x00000020L
#define MF_MENUBREAK 0x00000040L
#define MF_HILITE 0x00000080L
#define MF_DEFAULT 0x00001000L
#define TPM_LEFTBUTTON 0x0000L
#define TPM_RIGHTBUTTON 0x0002L
#define TPM_LEFTALIGN 0x0000L
#define TPM_CENTERALIGN 0x0004L
#define TPM_RIGHTALIGN 0x0008L
#define TPM_TOPALIGN 0x0000L
#define TPM_VCENTERALIGN 0x0010L
#define TPM_BOTTOMALIGN 0x0020L
#define TPM_NONOTIFY 0x0080L
// The chosen command id becomes the return value of TrackPopupMenu instead of a WM_COMMAND to the
// owner; 0 then means nothing was chosen.
#define TPM_RETURNCMD 0x0100L
#define WM_MENUSELECT 0x011F
#define WM_UNINITMENUPOPUP 0x0125
#define WM_ENTERMENULOOP 0x0211
#define WM_EXITMENULOOP 0x0212
#define MN_GETHMENU 0x01E1
#define MENU_CLASS "#32768"

/* Hooks */
#define WH_MSGFILTER (-1)
#define WH_GETMESSAGE 3
#define WH_CALLWNDPROC 4
#define WH_KEYBOARD 2
#define WH_CBT 5
#define WH_MOUSE 7
#define WH_CALLWNDPROCRET 12
#define HC_ACTION 0
// Tells a WH_KEYBOARD or WH_MOUSE procedure that the message was only peeked at, so the same input
// can come by again.
#define HC_NOREMOVE 3

/* Virtual keys */
#define VK_LBUTTON 0x01
#define VK_RBUTTON 0x02
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_PAUSE 0x13
#define VK_CAPITAL 0x14
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_INSERT 0x2D
#define VK_DELETE 0x2E
// The number pad has codes apart from the digit row, so a handler for digits has to check both
// ranges.
#define VK_NUMPAD0 0x60
#define VK_NUMPAD1 0x61
#define VK_NUMPAD2 0x62
#define VK_NUMPAD3 0x63
#define VK_NUMPAD4 0x64
#define VK_NUMPAD5 0x65
#define VK_NUMPAD6 0x66
#define VK_NUMPAD7 0x67
#define VK_NUMPAD8 0x68
#define VK_NUMPAD9 0x69
#define VK_MULTIPLY 0x6A
#define VK_ADD 0x6B
#define VK_SEPARATOR 0x6C
#define VK_SUBTRACT 0x6D
#define VK_DECIMAL 0x6E
#define VK_DIVIDE 0x6F
// The character behind a VK_OEM_ code can depend on the keyboard layout; read typed text from
// WM_CHAR instead.
#define VK_OEM_1 0xBA
#define VK_OEM_PLUS 0xBB
#define VK_OEM_COMMA 0xBC
#define VK_OEM_MINUS 0xBD
#define VK_OEM_PERIOD 0xBE
#define VK_OEM_2 0xBF
#define VK_OEM_3 0xC0
#define VK_OEM_4 0xDB
#define VK_OEM_5 0xDC
#define VK_OEM_6 0xDD
#define VK_OEM_7 0xDE
#define VK_F1 0x70
#define VK_F4 0x73
#define VK_NUMLOCK 0x90
#define VK_SCROLL 0x91
// Key messages carry VK_SHIFT for either side; the left and right codes are for key state queries.
#define VK_LSHIFT 0xA0
#define VK_RSHIFT 0xA1
#define VK_HANGUL 0x15

/* Dialog codes and messages */
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDCLOSE 8
#define IDHELP 9
#define DLGC_WANTARROWS 0x0001
#define DLGC_WANTTAB 0x0002
#define DLGC_WANTALLKEYS 0x0004
// The same bit as DLGC_WANTALLKEYS. A control can inspect the message passed in lParam and claim
// just that one key.
#define DLGC_WANTMESSAGE 0x0004
#define DLGC_HASSETSEL 0x0008
#define DLGC_DEFPUSHBUTTON 0x0010
#define DLGC_UNDEFPUSHBUTTON 0x0020
#define DLGC_RADIOBUTTON 0x0040
#define DLGC_WANTCHARS 0x0080
#define DLGC_STATIC 0x0100
#define DLGC_BUTTON 0x2000
#define DM_GETDEFID (WM_USER + 0)
#define DM_SETDEFID (WM_USER + 1)
#define DM_REPOSITION (WM_USER + 2)
// Found in the high word of the DM_GETDEFID answer when the low word holds a default button id; it
// separates a real id from an answer of 0.
#define DC_HASDEFID 0x534B
#define DS_ABSALIGN 0x01L
#define DS_SYSMODAL 0x02L
#define DS_LOCALEDIT 0x20L
#define DS_SETFONT 0x40L
#define DS_MODALFRAME 0x80L
#define DS_NOIDLEMSG 0x100L
#define DS_SETFOREGROUND 0x200L
#define DS_3DLOOK 0x0004L
#define DS_FIXEDSYS 0x0008L
#define DS_CONTROL 0x0400L
#define DS_CENTER 0x0800L
#define DS_CENTERMOUSE 0x1000L
#define DS_CONTEXTHELP 0x2000L
// Contains DS_SETFONT, so test for the full value 0x48 to tell it from a template that merely sets
// a font.
#define DS_SHELLFONT (DS_SETFONT | DS_FIXEDSYS)

/* Message boxes */
#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_ABORTRETRYIGNORE 0x00000002L
// The button sets are numbers, not bits: this 3 equals MB_OKCANCEL | MB_ABORTRETRYIGNORE. Mask
// with MB_TYPEMASK and compare.
#define MB_YESNOCANCEL 0x00000003L
#define MB_YESNO 0x00000004L
#define MB_RETRYCANCEL 0x00000005L
#define MB_TYPEMASK 0x0000000FL
#define MB_ICONHAND 0x00000010L
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONQUESTION 0x00000020L
// 0x30 has the bits of both MB_ICONHAND and MB_ICONQUESTION, so icons too have to be compared
// after masking with MB_ICONMASK.
#define MB_ICONEXCLAMATION 0x00000030L
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040L
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_ICONMASK 0x000000F0L
#define MB_DEFBUTTON1 0x00000000L
#define MB_DEFBUTTON2 0x00000100L
#define MB_DEFBUTTON3 0x00000200L
#define MB_DEFMASK 0x00000F00L
#define MB_APPLMODAL 0x00000000L
#define MB_SYSTEMMODAL 0x00001000L
#define MB_TASKMODAL 0x00002000L
#define MB_NOFOCUS 0x00008000L
#define MB_SETFOREGROUND 0x00010000L
#define MB_TOPMOST 0x00040000L

/* Buttons */
#define BS_PUSHBUTTON 0x00000000L
#define BS_DEFPUSHBUTTON 0x00000001L
#define BS_CHECKBOX 0x00000002L
#define BS_AUTOCHECKBOX 0x00000003L
#define BS_RADIOBUTTON 0x00000004L
#define BS_3STATE 0x00000005L
#define BS_AUTO3STATE 0x00000006L
#define BS_GROUPBOX 0x00000007L
#define BS_AUTORADIOBUTTON 0x00000009L
#define BS_OWNERDRAW 0x0000000BL
// The button kinds below this mask are consecutive numbers, so (style & BS_TYPEMASK) is compared,
// never tested bit by bit. BS_AUTOCHECKBOX (3) would otherwise look like BS_DEFPUSHBUTTON (1).
#define BS_TYPEMASK 0x0000000FL
#define BS_LEFTTEXT 0x00000020L
#define BS_TEXT 0x00000000L
#define BS_ICON 0x00000040L
#define BS_BITMAP 0x00000080L
#define BS_LEFT 0x00000100L
#define BS_RIGHT 0x00000200L
// Both side bits together, as BS_VCENTER is BS_TOP | BS_BOTTOM; check for the pair before checking
// either side.
#define BS_CENTER 0x00000300L
#define BS_TOP 0x00000400L
#define BS_BOTTOM 0x00000800L
#define BS_VCENTER 0x00000C00L
#define BS_PUSHLIKE 0x00001000L
#define BS_MULTILINE 0x00002000L
#define BS_NOTIFY 0x00004000L
#define BS_FLAT 0x00008000L
#define BST_UNCHECKED 0x0000
#define BST_CHECKED 0x0001
// Occurs only with the three-state kinds, so code that treats any non-zero check as "on" takes the
// undecided state for checked.
#define BST_INDETERMINATE 0x0002
#define BST_PUSHED 0x0004
#define BST_FOCUS 0x0008
#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BM_GETSTATE 0x00F2
#define BM_SETSTATE 0x00F3
#define BM_SETSTYLE 0x00F4
#define BM_CLICK 0x00F5
#define BM_GETIMAGE 0x00F6
#define BM_SETIMAGE 0x00F7
#define BM_SETDONTCLICK 0x00F8

// Arrives in the high word of the WM_COMMAND wParam with the control id in the low word. A menu
// command also has 0 there; lParam, the control's window, tells them apart.
#define BN_CLICKED 0
#define BN_PAINT 1
#define BN_DISABLE 4
#define BN_DOUBLECLICKED 5
#define BN_SETFOCUS 6
#define BN_KILLFOCUS 7

/* Statics */
#define SS_LEFT 0x00000000L
#define SS_CENTER 0x00000001L
#define SS_RIGHT 0x00000002L
#define SS_ICON 0x00000003L
#define SS_BLACKRECT 0x00000004L
#define SS_GRAYRECT 0x00000005L
#define SS_WHITERECT 0x00000006L
#define SS_BLACKFRAME 0x00000007L
#define SS_GRAYFRAME 0x00000008L
#define SS_WHITEFRAME 0x00000009L
#define SS_SIMPLE 0x0000000BL
#define SS_LEFTNOWORDWRAP 0x0000000CL
#define SS_OWNERDRAW 0x0000000DL
#define SS_BITMAP 0x0000000EL
#define SS_ETCHEDHORZ 0x00000010L
#define SS_ETCHEDVERT 0x00000011L
#define SS_ETCHEDFRAME 0x00000012L
// Five bits wide where the button mask has four, because the etched kinds go up to 0x12.
#define SS_TYPEMASK 0x0000001FL
#define SS_REALSIZECONTROL 0x00000040L
#define SS_NOPREFIX 0x00000080L
#define SS_NOTIFY 0x00000100L
#define SS_CENTERIMAGE 0x00000200L
#define SS_RIGHTJUST 0x00000400L
#define SS_REALSIZEIMAGE 0x00000800L
#define SS_SUNKEN 0x00001000L
#define SS_ENDELLIPSIS 0x00004000L
#define STM_SETICON 0x0170
#define STM_GETICON 0x0171
#define STM_SETIMAGE 0x0172
#define STM_GETIMAGE 0x0173
#define STN_CLICKED 0
#define STN_DBLCLK 1

/* Edits */
#define ES_LEFT 0x0000L
#define ES_CENTER 0x0001L
#define ES_RIGHT 0x0002L
#define ES_MULTILINE 0x0004L
#define ES_UPPERCASE 0x0008L
#define ES_LOWERCASE 0x0010L
#define ES_PASSWORD 0x0020L
#define ES_AUTOVSCROLL 0x0040L
#define ES_AUTOHSCROLL 0x0080L
#define ES_NOHIDESEL 0x0100L
#define ES_READONLY 0x0800L
#define ES_WANTRETURN 0x1000L
#define ES_NUMBER 0x2000L
#define EM_GETSEL 0x00B0
#define EM_SETSEL 0x00B1
#define EM_GETMODIFY 0x00B8
#define EM_SETMODIFY 0x00B9
#define EM_GETLINECOUNT 0x00BA
#define EM_REPLACESEL 0x00C2
#define EM_GETLINE 0x00C4
#define EM_LIMITTEXT 0x00C5
#define EM_SETLIMITTEXT EM_LIMITTEXT
#define EM_SETPASSWORDCHAR 0x00CC
#define EM_GETPASSWORDCHAR 0x00D2
#define EM_SETREADONLY 0x00CF
#define EM_GETLIMITTEXT 0x00D5
// Edit codes start at 0x0100, clear of the small button and list codes, yet a WM_COMMAND handler
// should still check the control id first.
#define EN_SETFOCUS 0x0100
#define EN_KILLFOCUS 0x0200
#define EN_CHANGE 0x0300
#define EN_UPDATE 0x0400
#define EN_MAXTEXT 0x0501

/* List boxes */
#define LBS_NOTIFY 0x0001L
#define LBS_SORT 0x0002L
#define LBS_MULTIPLESEL 0x0008L
#define LBS_EXTENDEDSEL 0x0800L
#define LBS_NOINTEGRALHEIGHT 0x0100L
#define LBS_STANDARD (LBS_NOTIFY | LBS_SORT | WS_VSCROLL | WS_BORDER)
#define LB_OKAY 0
// Indexes start at 0, so a search or selection query has to be compared with LB_ERR; testing the
// result for zero would reject the first item.
#define LB_ERR (-1)
#define LB_ERRSPACE (-2)
#define LB_ADDSTRING 0x0180
#define LB_INSERTSTRING 0x0181
#define LB_DELETESTRING 0x0182
#define LB_RESETCONTENT 0x0184
// For multiple-selection lists, with the on/off state in wParam and the index in lParam.
// LB_SETCURSEL is the single-selection counterpart and takes the index in wParam.
#define LB_SETSEL 0x0185
#define LB_SETCURSEL 0x0186
#define LB_GETSEL 0x0187
#define LB_GETCURSEL 0x0188
#define LB_GETTEXT 0x0189
#define LB_GETTEXTLEN 0x018A
#define LB_GETCOUNT 0x018B
#define LB_SELECTSTRING 0x018C
#define LB_GETTOPINDEX 0x018E
// Matches the beginning of an item, so "Ab" finds "Abc"; LB_FINDSTRINGEXACT needs the whole text.
#define LB_FINDSTRING 0x018F
#define LB_GETSELCOUNT 0x0190
#define LB_GETSELITEMS 0x0191
#define LB_SETTOPINDEX 0x0197
#define LB_GETITEMRECT 0x0198
#define LB_GETITEMHEIGHT 0x01A1
#define LB_GETCARETINDEX 0x019F
#define LB_SETCARETINDEX 0x019E
#define LB_GETITEMDATA 0x0199
#define LB_SETITEMDATA 0x019A
#define LB_FINDSTRINGEXACT 0x01A2
#define LBN_ERRSPACE (-2)
#define LBN_SELCHANGE 1
#define LBN_DBLCLK 2

/* Combo boxes */
#define CBS_SIMPLE 0x0001L
#define CBS_DROPDOWN 0x0002L
// Equal to CBS_SIMPLE | CBS_DROPDOWN, so the low two bits form a number to be compared as a whole.
#define CBS_DROPDOWNLIST 0x0003L
#define CBS_AUTOHSCROLL 0x0040L
#define CBS_SORT 0x0100L
#define CBS_HASSTRINGS 0x0200L
#define CB_OKAY 0
#define CB_ERR (-1)
#define CB_GETEDITSEL 0x0140
#define CB_LIMITTEXT 0x0141
#define CB_SETEDITSEL 0x0142
#define CB_ADDSTRING 0x0143
#define CB_DELETESTRING 0x0144
#define CB_GETCOUNT 0x0146
#define CB_GETCURSEL 0x0147
#define CB_GETLBTEXT 0x0148
#define CB_GETLBTEXTLEN 0x0149
#define CB_INSERTSTRING 0x014A
#define CB_RESETCONTENT 0x014B
#define CB_FINDSTRING 0x014C
#define CB_SELECTSTRING 0x014D
#define CB_SETCURSEL 0x014E
#define CB_SHOWDROPDOWN 0x014F
#define CB_GETITEMDATA 0x0150
#define CB_SETITEMDATA 0x0151
#define CB_GETDROPPEDSTATE 0x0157
#define CB_FINDSTRINGEXACT 0x0158
#define CBN_SELCHANGE 1
#define CBN_DBLCLK 2
#define CBN_SETFOCUS 3
#define CBN_KILLFOCUS 4
#define CBN_EDITCHANGE 5
#define CBN_DROPDOWN 7
#define CBN_CLOSEUP 8
#define CBN_SELENDOK 9

/* Progress bars */
#define PBS_SMOOTH 0x01
// Packs both limits into lParam at 16 bits each; PBM_SETRANGE32 passes them as wParam and lParam
// for larger ranges.
#define PBM_SETRANGE (WM_USER + 1)
#define PBM_SETPOS (WM_USER + 2)
#define PBM_DELTAPOS (WM_USER + 3)
#define PBM_SETSTEP (WM_USER + 4)
#define PBM_STEPIT (WM_USER + 5)
#define PBM_SETRANGE32 (WM_USER + 6)
#define PBM_GETRANGE (WM_USER + 7)
#define PBM_GETPOS (WM_USER + 8)
#define PBM_SETBARCOLOR (WM_USER + 9)
#define PBM_SETBKCOLOR 0x2001

/* Owner draw */
#define ODT_MENU 1
#define ODT_LISTBOX 2
#define ODT_COMBOBOX 3
#define ODT_BUTTON 4
#define ODT_STATIC 5
#define ODA_DRAWENTIRE 0x0001
#define ODA_SELECT 0x0002
#define ODA_FOCUS 0x0004
// State bits can be combined, so an item may be selected and focused at once; test each with &
// rather than comparing the whole value.
#define ODS_SELECTED 0x0001
#define ODS_GRAYED 0x0002
#define ODS_DISABLED 0x0004
#define ODS_CHECKED 0x0008
#define ODS_FOCUS 0x0010
#define ODS_DEFAULT 0x0020
#define ODS_NOFOCUSRECT 0x0200

/* System metrics and parameters, monitors, cursors */
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXVSCROLL 2
#define SM_CYHSCROLL 3
#define SM_CYCAPTION 4
#define SM_CXBORDER 5
#define SM_CYBORDER 6
#define SM_CXDLGFRAME 7
#define SM_CYDLGFRAME 8
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXCURSOR 13
#define SM_CYCURSOR 14
#define SM_CYMENU 15
#define SM_CXFULLSCREEN 16
#define SM_CYFULLSCREEN 17
#define SM_CXEDGE 45
#define SM_CYEDGE 46
#define SM_CXSMICON 49
#define SM_CYSMICON 50
// Another name for the same index, so GetSystemMetrics needs no case of its own for it.
#define SM_CXFIXEDFRAME SM_CXDLGFRAME
#define SM_CYFIXEDFRAME SM_CYDLGFRAME
#define SM_CMONITORS 80
#define SPI_GETWORKAREA 0x0030
#define MONITOR_DEFAULTTONULL 0
#define MONITOR_DEFAULTTOPRIMARY 1
#define MONITOR_DEFAULTTONEAREST 2
#define MONITORINFOF_PRIMARY 1
// A small number carried in a string pointer. It must not be read as text; LoadCursorA recognises
// it with IS_INTRESOURCE.
#define IDC_ARROW MAKEINTRESOURCE(32512)
#define IDC_IBEAM MAKEINTRESOURCE(32513)
#define IDC_WAIT MAKEINTRESOURCE(32514)
#define IDC_HAND MAKEINTRESOURCE(32649)

/* AnimateWindow */
#define AW_HOR_POSITIVE 0x00000001
#define AW_VER_POSITIVE 0x00000004
#define AW_CENTER 0x00000010
// Turns the animation into a disappearance; without it the other flags describe how the window
// comes into view.
#define AW_HIDE 0x00010000
#define AW_ACTIVATE 0x00020000
#define AW_SLIDE 0x00040000
#define AW_BLEND 0x00080000

#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
// The step through DWORD keeps the upper half of a 64-bit value clear: for (5, -1) the packed
// 0xFFFF0005 is widened with zeros, not with sign bits.
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))
#define MAKELRESULT(l, h) ((LRESULT)(DWORD)MAKELONG(l, h))
// The cast to short restores the sign: a low word of 0xFFF6 gives -10, where LOWORD alone gives
// 65526. Coordinates left of or above the origin depend on it.
#define GET_X_LPARAM(lp) ((int)(short)LOWORD(lp))
#define GET_Y_LPARAM(lp) ((int)(short)HIWORD(lp))
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#define ERROR_RESOURCE_NOT_FOUND_DLG 1814L

PLAT_BEGIN

/* Classes and windows */
ATOM RegisterClassA(const WNDCLASSA* wc);
ATOM RegisterClassExA(const WNDCLASSEXA* wc);
BOOL UnregisterClassA(LPCSTR name, HINSTANCE inst);
BOOL GetClassInfoA(HINSTANCE inst, LPCSTR name, LPWNDCLASSA out);
// For a child window the menu argument carries the control id rather than a menu.
HWND CreateWindowExA(DWORD exstyle, LPCSTR cls, LPCSTR name, DWORD style, int x, int y, int w, int h, HWND parent,
                     HMENU menu, HINSTANCE inst, LPVOID param);
HWND CreateWindowA(LPCSTR cls, LPCSTR name, DWORD style, int x, int y, int w, int h, HWND parent, HMENU menu,
                   HINSTANCE inst, LPVOID param);
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
BOOL IsWindowVisible(HWND hwnd);
BOOL IsWindowEnabled(HWND hwnd);
BOOL IsChild(HWND parent, HWND hwnd);
BOOL IsIconic(HWND hwnd);
BOOL IsZoomed(HWND hwnd);
BOOL ShowWindow(HWND hwnd, int cmd);
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL UpdateWindow(HWND hwnd);
BOOL AnimateWindow(HWND hwnd, DWORD time, DWORD flags);
HWND GetParent(HWND hwnd);
HWND SetParent(HWND hwnd, HWND parent);
HWND GetAncestor(HWND hwnd, UINT flags);
HWND GetWindow(HWND hwnd, UINT cmd);
HWND GetTopWindow(HWND hwnd);
HWND GetDesktopWindow(void);
HWND FindWindowA(LPCSTR cls, LPCSTR title);
HWND FindWindowExA(HWND parent, HWND after, LPCSTR cls, LPCSTR title);
BOOL EnumWindows(WNDENUMPROC fn, LPARAM lp);
BOOL EnumChildWindows(HWND parent, WNDENUMPROC fn, LPARAM lp);
BOOL EnumThreadWindows(DWORD tid, WNDENUMPROC fn, LPARAM lp);
// The return value is the thread id; the process id comes through the pointer.
DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD pid);
int GetClassNameA(HWND hwnd, LPSTR out, int size);
LONG GetWindowLongA(HWND hwnd, int index);
LONG SetWindowLongA(HWND hwnd, int index, LONG value);
// Pointer-sized, unlike GetWindowLongA, whose LONG result cannot hold a 64-bit pointer. Use this
// pair for procedures and user data.
LONG_PTR GetWindowLongPtrA(HWND hwnd, int index);
LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value);
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);  // GWLP_WNDPROC marks the window Unicode
BOOL IsWindowUnicode(HWND hwnd);
ULONG_PTR GetClassLongPtrA(HWND hwnd, int index);
ULONG_PTR SetClassLongPtrA(HWND hwnd, int index, LONG_PTR value);
BOOL SetPropA(HWND hwnd, LPCSTR name, HANDLE value);
HANDLE GetPropA(HWND hwnd, LPCSTR name);
HANDLE RemovePropA(HWND hwnd, LPCSTR name);
BOOL SetWindowTextA(HWND hwnd, LPCSTR text);
BOOL SetWindowTextW(HWND hwnd, LPCWSTR text);
int GetWindowTextA(HWND hwnd, LPSTR out, int size);
int GetWindowTextW(HWND hwnd, LPWSTR out, int size);
int GetWindowTextLengthA(HWND hwnd);

/* Geometry */
BOOL GetWindowRect(HWND hwnd, LPRECT out);
BOOL GetClientRect(HWND hwnd, LPRECT out);
BOOL MoveWindow(HWND hwnd, int x, int y, int w, int h, BOOL repaint);
BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags);
BOOL BringWindowToTop(HWND hwnd);
BOOL ClientToScreen(HWND hwnd, LPPOINT pt);
BOOL ScreenToClient(HWND hwnd, LPPOINT pt);
// Shifts the points in place and returns the shift, x in the low word and y in the high word.
int MapWindowPoints(HWND from, HWND to, LPPOINT pts, UINT n);
HWND WindowFromPoint(POINT pt);
HWND ChildWindowFromPoint(HWND parent, POINT pt);
BOOL AdjustWindowRectEx(LPRECT rc, DWORD style, BOOL menu, DWORD exstyle);
// On success the window takes over a non-null region and the handle is gone; the caller must not
// use or delete it afterwards.
int SetWindowRgn(HWND hwnd, HRGN rgn, BOOL redraw);
int GetWindowRgn(HWND hwnd, HRGN out);
int GetSystemMetrics(int index);
BOOL SystemParametersInfoA(UINT action, UINT param, LPVOID out, UINT win_ini);
HMONITOR MonitorFromPoint(POINT pt, DWORD flags);
HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags);
HMONITOR MonitorFromRect(LPCRECT rc, DWORD flags);
BOOL GetMonitorInfoA(HMONITOR mon, LPMONITORINFO out);
BOOL GetCursorPos(LPPOINT out);
BOOL SetCursorPos(int x, int y);
HCURSOR LoadCursorA(HINSTANCE inst, LPCSTR name);
HCURSOR SetCursor(HCURSOR c);
HWND SetCapture(HWND hwnd);
BOOL ReleaseCapture(void);
HWND GetCapture(void);

/* Painting */
HDC BeginPaint(HWND hwnd, LPPAINTSTRUCT ps);
// Takes the structure filled by the matching BeginPaint, which has to come first.
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
HDC GetDC(HWND hwnd);
HDC GetWindowDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC hdc);
BOOL InvalidateRect(HWND hwnd, const RECT* rc, BOOL erase);
BOOL InvalidateRgn(HWND hwnd, HRGN rgn, BOOL erase);
BOOL ValidateRect(HWND hwnd, const RECT* rc);
BOOL GetUpdateRect(HWND hwnd, LPRECT out, BOOL erase);
BOOL RedrawWindow(HWND hwnd, const RECT* rc, HRGN rgn, UINT flags);
HWND WindowFromDC(HDC hdc);

/* Messages */
LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
/* Non-zero when the message was answered in time (*result holds the answer). */
LRESULT SendMessageTimeoutA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT flags, UINT timeout_ms, DWORD_PTR* result);
BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
BOOL PostThreadMessageA(DWORD tid, UINT msg, WPARAM wp, LPARAM lp);

/* Modal dialogs of a process that runs with NIMBRA_BUS_DIALOGS=1 (processes it
 * starts inherit it) are published on the window bus while they run: class
 * PLAT_BUS_DIALOG_CLASS, their caption as the title. Another process of the
 * same user answers them as a user would: WM_COPYDATA of kind
 * PLAT_BUS_SETITEMTEXT sets the text of control wParam (code-page bytes),
 * WM_COMMAND presses the button wParam. Requests run on the dialog's thread,
 * in the order they came. */
#define PLAT_BUS_DIALOG_CLASS "#32770"
#define PLAT_BUS_SETITEMTEXT 0x4E42u
void PostQuitMessage(int code);
// Returns 0 for WM_QUIT and can return -1 on failure, so a loop should run while the result is
// greater than 0.
BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT min, UINT max);
BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT min, UINT max, UINT remove);
BOOL WaitMessage(void);
/* Waits for the handles or for a message in this thread's queue (WAIT_OBJECT_0 + n). */
DWORD MsgWaitForMultipleObjects(DWORD n, const HANDLE* handles, BOOL all, DWORD ms, DWORD wake_mask);
// Turns key presses into WM_CHAR messages, so a loop calls it before DispatchMessageA.
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageA(const MSG* msg);
// Used by a replacement window procedure to pass a message on to the one it replaced.
LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
BOOL InSendMessage(void);
DWORD GetMessagePos(void);
LONG GetMessageTime(void);
UINT RegisterWindowMessageA(LPCSTR name);
BOOL MessageBeep(UINT type);

/* Hooks and timers */
HHOOK SetWindowsHookExA(int id, HOOKPROC proc, HINSTANCE mod, DWORD tid);
BOOL UnhookWindowsHookEx(HHOOK hook);
// Takes the handle returned by SetWindowsHookExA to find the caller's place in the chain.
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wp, LPARAM lp);
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT ms, TIMERPROC fn);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

/* Focus, activation, keyboard state */
HWND SetFocus(HWND hwnd);
HWND GetFocus(void);
HWND SetActiveWindow(HWND hwnd);
HWND GetActiveWindow(void);
HWND GetForegroundWindow(void);
BOOL SetForegroundWindow(HWND hwnd);
// The result is negative while the key is down, and its lowest bit gives the toggle state of keys
// such as VK_CAPITAL.
SHORT GetKeyState(int vk);
SHORT GetAsyncKeyState(int vk);
BOOL GetKeyboardState(LPBYTE out);
BOOL SetKeyboardState(LPBYTE in);

/* Dialogs */
INT_PTR DialogBoxParamA(HINSTANCE inst, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param);
HWND CreateDialogParamA(HINSTANCE inst, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param);
BOOL EndDialog(HWND dlg, INT_PTR result);
LRESULT DefDlgProcA(HWND dlg, UINT msg, WPARAM wp, LPARAM lp);
BOOL IsDialogMessageA(HWND dlg, LPMSG msg);
HWND GetDlgItem(HWND dlg, int id);
int GetDlgCtrlID(HWND hwnd);
BOOL SetDlgItemTextA(HWND dlg, int id, LPCSTR text);
UINT GetDlgItemTextA(HWND dlg, int id, LPSTR out, int size);
BOOL SetDlgItemInt(HWND dlg, int id, UINT value, BOOL is_signed);
// A result of 0 may be a typed zero or unreadable text; ok tells which.
UINT GetDlgItemInt(HWND dlg, int id, BOOL* ok, BOOL is_signed);
LRESULT SendDlgItemMessageA(HWND dlg, int id, UINT msg, WPARAM wp, LPARAM lp);
BOOL CheckDlgButton(HWND dlg, int id, UINT check);
UINT IsDlgButtonChecked(HWND dlg, int id);
BOOL CheckRadioButton(HWND dlg, int first, int last, int check);
HWND GetNextDlgTabItem(HWND dlg, HWND ctl, BOOL previous);
HWND GetNextDlgGroupItem(HWND dlg, HWND ctl, BOOL previous);
// Converts dialog units to pixels in place: four horizontal units make one average character width
// of the dialog font, eight vertical units one height. With an 8 by 16 font, (40, 16) becomes (80,
// 32).
BOOL MapDialogRect(HWND dlg, LPRECT rc);
LONG GetDialogBaseUnits(void);
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
int MessageBoxExA(HWND owner, LPCSTR text, LPCSTR caption, UINT type, WORD lang);

/* Menus: templates registered per library (PLAT_MENU_TEMPLATES), popup
 * menus tracked in a modal loop. */
HMENU CreateMenu(void);
HMENU CreatePopupMenu(void);
BOOL DestroyMenu(HMENU menu);
BOOL IsMenu(HMENU menu);
HMENU LoadMenuA(HINSTANCE inst, LPCSTR name);
HMENU GetSubMenu(HMENU menu, int pos);
// With MF_POPUP the id argument carries the handle of the submenu instead of a command id.
BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text);
BOOL InsertMenuA(HMENU menu, UINT at, UINT flags, UINT_PTR id, LPCSTR text);
BOOL ModifyMenuA(HMENU menu, UINT at, UINT flags, UINT_PTR id, LPCSTR text);
BOOL DeleteMenu(HMENU menu, UINT at, UINT flags);
BOOL RemoveMenu(HMENU menu, UINT at, UINT flags);
DWORD CheckMenuItem(HMENU menu, UINT at, UINT flags);
BOOL EnableMenuItem(HMENU menu, UINT at, UINT flags);
int GetMenuItemCount(HMENU menu);
UINT GetMenuItemID(HMENU menu, int pos);
UINT GetMenuState(HMENU menu, UINT at, UINT flags);
int GetMenuStringA(HMENU menu, UINT at, LPSTR out, int size, UINT flags);
BOOL GetMenuItemRect(HWND hwnd, HMENU menu, UINT pos, LPRECT out);
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rc);
BOOL EndMenu(void);

/* The scroll bars of a window with WS_VSCROLL (drawn in its frame). */
int SetScrollInfo(HWND hwnd, int bar, LPCSCROLLINFO si, BOOL redraw);
BOOL GetScrollInfo(HWND hwnd, int bar, LPSCROLLINFO si);
int SetScrollPos(HWND hwnd, int bar, int pos, BOOL redraw);
int GetScrollPos(HWND hwnd, int bar);
BOOL SetScrollRange(HWND hwnd, int bar, int min, int max, BOOL redraw);
BOOL GetScrollRange(HWND hwnd, int bar, int* min, int* max);

/* The caret of the focused window. */
BOOL CreateCaret(HWND hwnd, HBITMAP bmp, int w, int h);
BOOL DestroyCaret(void);
BOOL ShowCaret(HWND hwnd);
BOOL HideCaret(HWND hwnd);
BOOL SetCaretPos(int x, int y);
BOOL GetCaretPos(LPPOINT out);

/* Resources */
int LoadStringA(HINSTANCE inst, UINT id, LPSTR out, int size);

PLAT_END

#ifdef __cplusplus
#include <span>
#include <string>
#include <string_view>

namespace plat::ui {

/* One control of a dialog template, in dialog units. Texts are UTF-8 in the
 * source and become code-page text (949) when the dialog is created. A text
 * of the form "#<id>" on a bitmap static names a bitmap resource of the
 * template's module. */
struct DialogControl {
  const char* cls;  // "BUTTON", "STATIC", "EDIT", "LISTBOX", "COMBOBOX", "msctls_progress32", or a registered class
  const char* text;
  int id;
  DWORD style;  // WS_CHILD | WS_VISIBLE are added
  // Scaled with the dialog's font, so the same template gives other pixel sizes with another font.
  short x, y, cx, cy;
  // This and hidden have defaults, so a table row may stop after cy.
  DWORD exstyle = 0;
  bool hidden = false;  // created without WS_VISIBLE
};

/* A dialog template as data: id, caption, style, size in dialog units, the
 * font (face UTF-8, points), and its controls in tab order. */
struct DialogTemplate {
  int id;
  const char* caption;
  DWORD style;
  short x, y, cx, cy;
  const char* font_face;
  WORD font_points;
  // A view, not a copy: the control array has to outlive the template.
  std::span<const DialogControl> controls;
  DWORD exstyle = 0;
  WORD font_weight = FW_NORMAL;
};

/* A string resource (LoadString), UTF-8 in the source. */
struct StringResource {
  UINT id;
  // Just the pointer is held, so the text must stay valid as long as the table, as a string
  // literal does.
  const char* text;
};

/* Registers a library's templates under the library's own module: pass any
 * address inside the library (e.g. the template array). The arrays must live
 * as long as the library (static storage). Later registration of an id wins. */
PLAT_CXX void RegisterDialogTemplates(const void* module_address, std::span<const DialogTemplate> templates);
// The address only identifies the library, so equal ids in different libraries need not clash.
PLAT_CXX void RegisterStringResources(const void* module_address, std::span<const StringResource> strings);
PLAT_CXX const DialogTemplate* FindDialogTemplate(HINSTANCE inst, int id);

/* Runs a template directly (message boxes, tests). */
PLAT_CXX INT_PTR DialogBoxTemplate(HINSTANCE inst, const DialogTemplate& t, HWND parent, DLGPROC proc, LPARAM param);
// The modeless counterpart of DialogBoxTemplate: it gives back the window rather than a result.
PLAT_CXX HWND CreateDialogTemplate(HINSTANCE inst, const DialogTemplate& t, HWND parent, DLGPROC proc, LPARAM param);

/* What the window system knows about a window, for the operator and for
 * later services (common controls, presenter). */
PLAT_CXX int DialogTemplateId(HWND dlg);  // 0 when not created from a template
PLAT_CXX bool IsMessageBox(HWND dlg);
PLAT_CXX std::string WindowText(HWND hwnd);  // code-page text
PLAT_CXX std::string ClassName(HWND hwnd);
/* The surface a window paints into and the window's offset in it. */
PLAT_CXX cairo_surface_t* WindowSurface(HWND hwnd, POINT* origin);
/* Paints every invalid window of the tree under hwnd's top-level window now. */
PLAT_CXX void PaintNow(HWND hwnd);

}  // namespace plat::ui

namespace plat::ui {
/* A menu template as data: items with UTF-8 texts (nullptr or MF_SEPARATOR:
 * a separator), command ids, MF_ flags, and the items of a popup. */
struct MenuItemTemplate {
  const char* text;
  UINT id;
  UINT flags = 0;
  // Items nest through this view, which can refer to its own element type because it holds no
  // elements itself. The submenu array has to be defined before the item that names it and must
  // outlive it.
  std::span<const MenuItemTemplate> popup = {};
};
struct MenuTemplate {
  int id;
  // Top-level entries in order; a position passed to GetSubMenu counts them from 0.
  std::span<const MenuItemTemplate> items;
};
PLAT_CXX void RegisterMenuTemplates(const void* module_address, std::span<const MenuTemplate> menus);
}  // namespace plat::ui

/* Registers menus at library load: PLAT_MENU_TEMPLATES(kMenus); */
#define PLAT_MENU_TEMPLATES(array)                                                                     \
  static const bool plat_menu_templates_registered_##array = [] {                                      \
    ::plat::ui::RegisterMenuTemplates(static_cast<const void*>(&(array)), std::span(array));           \
    return true;                                                                                       \
  }()

/* Registers templates at library load: PLAT_DIALOG_TEMPLATES(kTemplates); */
#define PLAT_DIALOG_TEMPLATES(array)                                                                   \
  static const bool plat_dialog_templates_registered_##array = [] {                                    \
    ::plat::ui::RegisterDialogTemplates(static_cast<const void*>(&(array)), std::span(array));         \
    return true;                                                                                       \
  }()
#endif
