/* Common dialogs (comdlg32) and shell services (shell32): the open and save
 * dialogs and the folder browser, our own dialogs over the machine root's
 * drives in the machine's language. Records keep the layout of this build;
 * callers may write the 32-bit sizes (76 and 88, 32) literally, so a size is
 * only checked to be at least the smallest one. */
#pragma once
#include <plat/com.h>
#include <plat/user.h>

/* ---- Open and save dialogs ---- */
typedef UINT_PTR(CALLBACK* LPOFNHOOKPROC)(HWND, UINT, WPARAM, LPARAM);
typedef struct tagOFNA {
  DWORD lStructSize;
  HWND hwndOwner;
  HINSTANCE hInstance;
  LPCSTR lpstrFilter;        /* pairs "description\0pattern\0", ended by another NUL */
  LPSTR lpstrCustomFilter;
  DWORD nMaxCustFilter;
  DWORD nFilterIndex;        /* 1-based; 0 takes the first pair */
  LPSTR lpstrFile;           /* in: proposed name; out: the choice */
  DWORD nMaxFile;
  LPSTR lpstrFileTitle;
  DWORD nMaxFileTitle;
  LPCSTR lpstrInitialDir;
  LPCSTR lpstrTitle;
  DWORD Flags;
  WORD nFileOffset;
  WORD nFileExtension;
  LPCSTR lpstrDefExt;
  LPARAM lCustData;
  LPOFNHOOKPROC lpfnHook;
  LPCSTR lpTemplateName;
  void* pvReserved;
  DWORD dwReserved;
  DWORD FlagsEx;
} OPENFILENAMEA, *LPOPENFILENAMEA;
#define OPENFILENAME_SIZE_VERSION_400A 76

#define OFN_READONLY 0x00000001
#define OFN_OVERWRITEPROMPT 0x00000002
#define OFN_HIDEREADONLY 0x00000004
#define OFN_NOCHANGEDIR 0x00000008
#define OFN_ALLOWMULTISELECT 0x00000200
#define OFN_PATHMUSTEXIST 0x00000800
#define OFN_FILEMUSTEXIST 0x00001000
#define OFN_CREATEPROMPT 0x00002000
#define OFN_EXPLORER 0x00080000
#define OFN_NODEREFERENCELINKS 0x00100000

#define CDERR_STRUCTSIZE 0x0001
#define CDERR_INITIALIZATION 0x0002
#define FNERR_SUBCLASSFAILURE 0x3001
#define FNERR_INVALIDFILENAME 0x3002
#define FNERR_BUFFERTOOSMALL 0x3003

PLAT_API BOOL GetOpenFileNameA(LPOPENFILENAMEA ofn);
PLAT_API BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn);
PLAT_API DWORD CommDlgExtendedError(void);
/* Platform addition: a library that reshapes a dialog's result (and finds it
 * does not fit its caller) reports that through the same extended error. */
PLAT_API void PlatSetCommDlgExtendedError(DWORD code);

/* ---- Folder browser ---- */
#pragma pack(push, 1)
typedef struct _SHITEMID {
  USHORT cb; /* of the whole item, cb included */
  BYTE abID[1];
} SHITEMID;
typedef struct _ITEMIDLIST {
  SHITEMID mkid;
} ITEMIDLIST, *LPITEMIDLIST;
#pragma pack(pop)
typedef const ITEMIDLIST* LPCITEMIDLIST;
typedef int(CALLBACK* BFFCALLBACK)(HWND hwnd, UINT msg, LPARAM lParam, LPARAM data);
typedef struct _browseinfoA {
  HWND hwndOwner;
  LPCITEMIDLIST pidlRoot;
  LPSTR pszDisplayName; /* MAX_PATH bytes: the chosen folder's name */
  LPCSTR lpszTitle;
  UINT ulFlags;
  BFFCALLBACK lpfn;
  LPARAM lParam;
  int iImage;
} BROWSEINFOA, *LPBROWSEINFOA;

#define BIF_RETURNONLYFSDIRS 0x0001
#define BIF_DONTGOBELOWDOMAIN 0x0002
#define BIF_STATUSTEXT 0x0004
#define BIF_RETURNFSANCESTORS 0x0008
#define BIF_EDITBOX 0x0010
#define BIF_VALIDATE 0x0020

#define BFFM_INITIALIZED 1
#define BFFM_SELCHANGED 2
#define BFFM_VALIDATEFAILEDA 3
#define BFFM_SETSTATUSTEXTA (WM_USER + 100)
#define BFFM_ENABLEOK (WM_USER + 101)
#define BFFM_SETSELECTIONA (WM_USER + 102)

/* The shell's allocator (item lists are freed through it). */
struct IMalloc : IUnknown {
  virtual void* Alloc(SIZE_T cb) = 0;
  virtual void* Realloc(void* pv, SIZE_T cb) = 0;
  virtual void Free(void* pv) = 0;
  virtual SIZE_T GetSize(void* pv) = 0;
  virtual int DidAlloc(void* pv) = 0;
  virtual void HeapMinimize() = 0;
};
typedef IMalloc* LPMALLOC;

PLAT_API LPITEMIDLIST SHBrowseForFolderA(LPBROWSEINFOA bi);
PLAT_API BOOL SHGetPathFromIDListA(LPCITEMIDLIST pidl, LPSTR path);
PLAT_API HRESULT SHGetMalloc(LPMALLOC* out);

/* Template ids and control ids of our dialogs (the operator finds them by these). */
#define PLAT_FILEDLG_TEMPLATE 1536
#define PLAT_FOLDERDLG_TEMPLATE 1537
#define PLAT_FILEDLG_FOLDER 1091   /* static: the folder shown */
#define PLAT_FILEDLG_LIST 1120     /* list box: [folders] and matching files */
#define PLAT_FILEDLG_TYPES 1136    /* combo box: the filter descriptions */
#define PLAT_FILEDLG_NAME 1152     /* edit: the file name(s) */
#define PLAT_FOLDERDLG_TITLE 14146 /* static: the caller's title */
#define PLAT_FOLDERDLG_STATUS 14147
#define PLAT_FOLDERDLG_EDIT 14148
#define PLAT_FOLDERDLG_LIST 14145  /* list box: the folder shown and its subfolders */

/* ---- Shell execute, open-with and file information ---- */
/* "open" (or no verb): a machine-root program is started with an argument
 * vector (the parameters are one argument, never a command line), a document
 * by the machine's registry associations (HKCR\.ext -> class ->
 * shell\open\command), an http or https address by the host opener that the
 * machine names ([shell] opener, xdg-open by default). Other addresses
 * (file:, javascript:, ...) are refused. Results as Windows gives them:
 * above 32 when started, else one of the SE_ERR_ codes. */
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_NOASSOC 31
PLAT_API HINSTANCE ShellExecuteA(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, INT show);

/* The system's open-with choice: our dialog lists the programs the machine's
 * associations name and takes a typed machine-root program; the chosen one
 * is started with the file as its one argument. S_OK when started,
 * HRESULT_FROM_WIN32(ERROR_CANCELLED) after a cancel. */
typedef enum {
  OAIF_ALLOW_REGISTRATION = 0x1,
  OAIF_REGISTER_EXT = 0x2,
  OAIF_EXEC = 0x4,
  OAIF_FORCE_REGISTRATION = 0x8,
  OAIF_HIDE_REGISTRATION = 0x20,
  OAIF_URL_PROTOCOL = 0x40,
  OAIF_FILE_IS_URI = 0x80,
} OPEN_AS_INFO_FLAGS;
typedef struct _openasinfo {
  LPCWSTR pcszFile;
  LPCWSTR pcszClass;
  OPEN_AS_INFO_FLAGS oaifInFlags;
} OPENASINFO;
PLAT_API HRESULT SHOpenWithDialog(HWND owner, const OPENASINFO* info);

typedef struct _SHFILEINFOA {
  HICON hIcon;
  int iIcon;
  DWORD dwAttributes;
  CHAR szDisplayName[MAX_PATH];
  CHAR szTypeName[80];
} SHFILEINFOA;
#define SHGFI_LARGEICON 0x000000
#define SHGFI_SMALLICON 0x000001
#define SHGFI_USEFILEATTRIBUTES 0x000010
#define SHGFI_ICON 0x000100
#define SHGFI_DISPLAYNAME 0x000200
#define SHGFI_TYPENAME 0x000400
#define SHGFI_SYSICONINDEX 0x004000
/* Icons (16 pixels with SHGFI_SMALLICON, else 32; the caller destroys them),
 * display names (a drive's as Explorer shows it: "Local Disk (C:)") and type
 * names. Icon indexes: PLAT_SHICON_*. 0 on failure. */
#define PLAT_SHICON_DOCUMENT 0
#define PLAT_SHICON_FOLDER 1
#define PLAT_SHICON_PROGRAM 2
#define PLAT_SHICON_DRIVE 3
PLAT_API DWORD_PTR SHGetFileInfoA(LPCSTR path, DWORD attributes, SHFILEINFOA* info, UINT size, UINT flags);

#define PLAT_OPENWITH_TEMPLATE 1538
#define PLAT_OPENWITH_FILE 1539    /* static: the file's name */
#define PLAT_OPENWITH_LIST 1540    /* list box: programs of the associations */
#define PLAT_OPENWITH_PROGRAM 1541 /* edit: a typed program path */
