/* The print spooler ("winspool.drv"): the machine's printers, each user's
 * default printer, printer handles with their level-2 information and default
 * device mode, and a job call that sends a PDF as one IPP job through libcups.
 *
 * The machine root names its printers in the registry, as Windows keeps them:
 * HKLM\SYSTEM\CurrentControlSet\Control\Print\Printers\<name> with the values
 * "Printer Driver" (the driver name) and "Port" (the printer's ipp:// or
 * ipps:// address). The user's default is "Device" ("name,winspool,port") of
 * HKCU\Software\Microsoft\Windows NT\CurrentVersion\Windows, which is also the
 * [windows] device entry of WIN.INI on NT; on Windows 95/98 WIN.INI is a file
 * in the Windows folder. The spooler, a service of its own on Windows, keeps a
 * printer's default device mode in <root>/spool (0700), so a caller of any
 * integrity may change it with full access.
 *
 * Status: the printer is asked for "printer-state" and "printer-state-reasons"
 * on every enumeration and GetPrinter; the answer becomes one PRINTER_STATUS
 * bit (table in platform/README.md); no answer reads PRINTER_STATUS_OFFLINE.
 * Texts are code-page text. */
#pragma once
#include <plat/base.h>

#ifndef ERROR_INVALID_LEVEL
#define ERROR_INVALID_LEVEL 124L
#endif
#define ERROR_PRINT_CANCELLED 63L
#define ERROR_INVALID_PRINTER_NAME 1801L

#define PRINTER_ENUM_DEFAULT 0x00000001
#define PRINTER_ENUM_LOCAL 0x00000002
#define PRINTER_ENUM_CONNECTIONS 0x00000004

#define PRINTER_ACCESS_ADMINISTER 0x00000004
#define PRINTER_ACCESS_USE 0x00000008
#define PRINTER_ALL_ACCESS 0x000F000C

#define PRINTER_ATTRIBUTE_DEFAULT 0x00000004
#define PRINTER_ATTRIBUTE_LOCAL 0x00000040
#define PRINTER_ATTRIBUTE_NETWORK 0x00000010

#define PRINTER_STATUS_PAUSED 0x00000001
#define PRINTER_STATUS_ERROR 0x00000002
#define PRINTER_STATUS_PENDING_DELETION 0x00000004
#define PRINTER_STATUS_PAPER_JAM 0x00000008
#define PRINTER_STATUS_PAPER_OUT 0x00000010
#define PRINTER_STATUS_MANUAL_FEED 0x00000020
#define PRINTER_STATUS_PAPER_PROBLEM 0x00000040
#define PRINTER_STATUS_OFFLINE 0x00000080
#define PRINTER_STATUS_IO_ACTIVE 0x00000100
#define PRINTER_STATUS_BUSY 0x00000200
#define PRINTER_STATUS_PRINTING 0x00000400
#define PRINTER_STATUS_OUTPUT_BIN_FULL 0x00000800
#define PRINTER_STATUS_NOT_AVAILABLE 0x00001000
#define PRINTER_STATUS_WAITING 0x00002000
#define PRINTER_STATUS_PROCESSING 0x00004000
#define PRINTER_STATUS_INITIALIZING 0x00008000
#define PRINTER_STATUS_WARMING_UP 0x00010000
#define PRINTER_STATUS_TONER_LOW 0x00020000
#define PRINTER_STATUS_NO_TONER 0x00040000
#define PRINTER_STATUS_PAGE_PUNT 0x00080000
#define PRINTER_STATUS_USER_INTERVENTION 0x00100000
#define PRINTER_STATUS_OUT_OF_MEMORY 0x00200000
#define PRINTER_STATUS_DOOR_OPEN 0x00400000
#define PRINTER_STATUS_SERVER_UNKNOWN 0x00800000
#define PRINTER_STATUS_POWER_SAVE 0x01000000

/* Device mode fields (dmFields) and values. */
#define DM_ORIENTATION 0x00000001
#define DM_PAPERSIZE 0x00000002
#define DM_COPIES 0x00000100
#define DM_PRINTQUALITY 0x00000400
#define DM_YRESOLUTION 0x00002000
#define DM_COLLATE 0x00008000
#define DMORIENT_PORTRAIT 1
#define DMORIENT_LANDSCAPE 2
#define DMPAPER_LETTER 1
#define DMPAPER_LEGAL 5
#define DMPAPER_A4 9
#define DMCOLLATE_FALSE 0
#define DMCOLLATE_TRUE 1
#define DM_SPECVERSION 0x0401

/* DocumentProperties modes. */
#define DM_OUT_BUFFER 2
#define DM_IN_PROMPT 4
#define DM_IN_BUFFER 8
#define IDOK_DOCPROP 1

#define CCHDEVICENAME 32
#define CCHFORMNAME 32

/* The printer arm of Windows' DEVMODEA, at its Windows size. */
typedef struct _devicemodeA {
  BYTE dmDeviceName[CCHDEVICENAME];
  WORD dmSpecVersion;
  WORD dmDriverVersion;
  WORD dmSize;
  WORD dmDriverExtra;
  DWORD dmFields;
  SHORT dmOrientation;
  SHORT dmPaperSize;
  SHORT dmPaperLength;
  SHORT dmPaperWidth;
  SHORT dmScale;
  SHORT dmCopies;
  SHORT dmDefaultSource;
  SHORT dmPrintQuality;
  SHORT dmColor;
  SHORT dmDuplex;
  SHORT dmYResolution;
  SHORT dmTTOption;
  SHORT dmCollate;
  BYTE dmFormName[CCHFORMNAME];
  WORD dmLogPixels;
  DWORD dmBitsPerPel;
  DWORD dmPelsWidth;
  DWORD dmPelsHeight;
  DWORD dmNup;
  DWORD dmDisplayFrequency;
  DWORD dmICMMethod;
  DWORD dmICMIntent;
  DWORD dmMediaType;
  DWORD dmDitherType;
  DWORD dmReserved1;
  DWORD dmReserved2;
  DWORD dmPanningWidth;
  DWORD dmPanningHeight;
} DEVMODEA, *PDEVMODEA, *LPDEVMODEA;

typedef struct _PRINTER_INFO_2A {
  LPSTR pServerName;
  LPSTR pPrinterName;
  LPSTR pShareName;
  LPSTR pPortName;
  LPSTR pDriverName;
  LPSTR pComment;
  LPSTR pLocation;
  LPDEVMODEA pDevMode;
  LPSTR pSepFile;
  LPSTR pPrintProcessor;
  LPSTR pDatatype;
  LPSTR pParameters;
  LPVOID pSecurityDescriptor;
  DWORD Attributes;
  DWORD Priority;
  DWORD DefaultPriority;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD Status;
  DWORD cJobs;
  DWORD AveragePPM;
} PRINTER_INFO_2A, *PPRINTER_INFO_2A, *LPPRINTER_INFO_2A;

typedef struct _PRINTER_DEFAULTSA {
  LPSTR pDatatype;
  LPDEVMODEA pDevMode;
  DWORD DesiredAccess;
} PRINTER_DEFAULTSA, *LPPRINTER_DEFAULTSA;

PLAT_BEGIN
/* Level 2 only (level 1 and 4 give ERROR_INVALID_LEVEL). Local and connection
 * printers are the same set here. Too small a buffer: FALSE with
 * ERROR_INSUFFICIENT_BUFFER and *needed. */
PLAT_API BOOL EnumPrintersA(DWORD flags, LPSTR name, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed,
                            LPDWORD returned);
/* *size in characters, terminator included; no default: ERROR_FILE_NOT_FOUND. */
PLAT_API BOOL GetDefaultPrinterA(LPSTR buffer, LPDWORD size);
/* A printer of this machine becomes the user's default; NULL or "" picks the
 * first printer. Unknown name: ERROR_INVALID_PRINTER_NAME. */
PLAT_API BOOL SetDefaultPrinterA(LPCSTR name);
PLAT_API BOOL OpenPrinterA(LPSTR name, HANDLE* printer, LPPRINTER_DEFAULTSA defaults);
PLAT_API BOOL ClosePrinter(HANDLE printer);
/* Level 2; the status is asked of the printer at the call. */
PLAT_API BOOL GetPrinterA(HANDLE printer, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed);
/* Level 2 keeps pDevMode as the printer's default device mode (a handle opened
 * with PRINTER_ALL_ACCESS or PRINTER_ACCESS_ADMINISTER); the PRINTER_ATTRIBUTE_DEFAULT
 * bit in Attributes makes it the user's default, as on Windows 95/98. */
PLAT_API BOOL SetPrinterA(HANDLE printer, DWORD level, LPBYTE info, DWORD command);
/* mode 0: the size of the device mode; DM_OUT_BUFFER: the printer's default
 * (merged with input under DM_IN_BUFFER: the fields dmFields names) into
 * output; IDOK_DOCPROP (1) on success, a negative value on failure. No dialog
 * (DM_IN_PROMPT is ignored). */
PLAT_API LONG DocumentPropertiesA(HWND wnd, HANDLE printer, LPSTR device, LPDEVMODEA output, LPDEVMODEA input,
                                  DWORD mode);

/* WIN.INI's own entries: the [windows] section is the user's registry key on
 * NT (as Windows maps it), every other section and Windows 95/98 the file
 * win.ini in the Windows folder. */
PLAT_API DWORD GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR out, DWORD size);
PLAT_API BOOL WriteProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value);

/* Not a Windows call: the PDF file (a machine-root path) printed as one IPP
 * job named job_name, with the device mode's copies, collation, orientation,
 * paper and resolution (NULL: the printer's default device mode). While the
 * printer is busy it waits (at most 120 s). The job id, or 0 with the reason
 * in GetLastError (ERROR_FILE_NOT_FOUND, ERROR_NOT_READY for a printer that
 * never became free or does not answer, ERROR_PRINT_CANCELLED when it refused
 * the job). */
PLAT_API DWORD PlatPrintPdfJobA(HANDLE printer, LPCSTR job_name, LPCSTR pdf_path, const DEVMODEA* devmode);
PLAT_END

#ifdef __cplusplus
static_assert(sizeof(DEVMODEA) == 156, "DEVMODEA keeps its Windows size");
#endif
