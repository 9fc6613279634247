// The Windows calls of the spooler over the machine's printers (printers.h)
// and IPP (ipp.h).
#include <plat/handles.h>
#include <plat/machine.h>
#include <plat/registry.h>
#include <plat/text.h>
#include <plat/winpath.h>
#include <plat/winspool.h>

#include <cstring>

#include "ipp.h"
#include "printers.h"

namespace plat::spool {
namespace {

// The record is copied in by OpenPrinterA, so later calls on the handle work from the name, driver
// and port read then, without another lookup.
struct PrinterHandle : KernelObject {
  Printer printer;
  DWORD access = PRINTER_ACCESS_USE;
  const char* kind() const override { return "printer"; }
};

// Level-2 records are laid out as Windows does: the fixed records first, then
// the device modes, then the texts they point to.
class InfoWriter {
 public:
  // Counting starts past the record array, so the first mode or text lands behind it. A null
  // buffer makes a writer that only measures.
  InfoWriter(LPBYTE buffer, DWORD size, size_t records)
      : base_(buffer), size_(size), used_(records * sizeof(PRINTER_INFO_2A)) {}
  size_t Needed() const { return used_; }
  bool Fits() const { return base_ && used_ <= size_; }
  LPSTR Text(const std::string& s) { return static_cast<LPSTR>(Place(s.c_str(), s.size() + 1, 1)); }
  LPDEVMODEA Mode(const DEVMODEA& dm) { return static_cast<LPDEVMODEA>(Place(&dm, sizeof dm, alignof(DEVMODEA))); }

 private:
  // Rounds the offset up to the alignment (10 with alignment 4 becomes 12), then copies only a
  // piece that fits whole and otherwise returns null. The offset advances either way, so the same
  // calls can measure or fill. Offsets are aligned, not addresses: the caller's buffer must be
  // aligned itself.
  void* Place(const void* data, size_t n, size_t align) {
    used_ = (used_ + align - 1) / align * align;
    void* at = nullptr;
    if (base_ && used_ + n <= size_) {
      at = base_ + used_;
      std::memcpy(at, data, n);
    }
    used_ += n;
    return at;
  }
  LPBYTE base_;
  DWORD size_;
  size_t used_;
};

// The record's pointers lead into the same buffer, so they hold only while the caller keeps that
// buffer in place. The mode goes first, as in the sizing passes, because its padding depends on
// what precedes it.
void Fill(PRINTER_INFO_2A* rec, InfoWriter& w, const Printer& p, bool is_default) {
  DEVMODEA dm = DefaultDevMode(p);
  PRINTER_INFO_2A info{};
  info.pDevMode = w.Mode(dm);
  info.pPrinterName = w.Text(p.name);
  info.pShareName = w.Text("");
  info.pPortName = w.Text(p.port);
  info.pDriverName = w.Text(p.driver);
  info.pComment = w.Text("");
  info.pLocation = w.Text("");
  info.pPrintProcessor = w.Text("winprint");
  info.pDatatype = w.Text("RAW");
  info.pParameters = w.Text("");
  info.Attributes = PRINTER_ATTRIBUTE_LOCAL | (is_default ? PRINTER_ATTRIBUTE_DEFAULT : 0);
  info.Priority = info.DefaultPriority = 1;
  info.Status = StatusNow(p);
  if (rec) *rec = info;
}

bool IsDefault(const Printer& p, const std::optional<std::string>& def) {
  return def && CompareNoCase(*def, p.name) == 0;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The shared pointer keeps the record alive for the length of a call, even if the handle is
// released meanwhile; null means the handle names no open printer.
std::shared_ptr<PrinterHandle> Handle(HANDLE h) { return HandleAs<PrinterHandle>(h); }

// DocumentProperties' merge: the fields the input names replace the default's.
void Merge(DEVMODEA& out, const DEVMODEA& in) {
  // Only these six fields are carried over: input naming just DM_COPIES with 3 changes dmCopies
  // and nothing else. The output's dmFields stays as it was, so a caller that keeps the result
  // must add the bits itself.
  if (in.dmFields & DM_ORIENTATION) out.dmOrientation = in.dmOrientation;
  if (in.dmFields & DM_PAPERSIZE) out.dmPaperSize = in.dmPaperSize;
  if (in.dmFields & DM_COPIES) out.dmCopies = in.dmCopies;
  if (in.dmFields & DM_PRINTQUALITY) out.dmPrintQuality = in.dmPrintQuality;
  if (in.dmFields & DM_YRESOLUTION) out.dmYResolution = in.dmYResolution;
  if (in.dmFields & DM_COLLATE) out.dmCollate = in.dmCollate;
}

// An empty name stands for a paper without an entry here; PlatPrintPdfJobA passes it on as the
// job's media.
const char* MediaOf(SHORT paper) {
  switch (paper) {
    case DMPAPER_A4: return "iso_a4_210x297mm";
    case DMPAPER_LETTER: return "na_letter_8.5x11in";
    case DMPAPER_LEGAL: return "na_legal_8.5x14in";
    default: return "";
  }
}

// False sends both profile calls to win.ini: on platform 1 (Windows 95/98), for a null section or
// for another section name.
bool WindowsSectionInRegistry(LPCSTR section) {
  return Machine().platform_id != 1 && section && CompareNoCase(section, "windows") == 0;
}

}  // namespace
}  // namespace plat::spool

using namespace plat::spool;

BOOL EnumPrintersA(DWORD flags, LPSTR, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed, LPDWORD returned) {
  if (!needed || !returned) return Fail(ERROR_INVALID_PARAMETER);
  *needed = *returned = 0;
  if (level != 2) return Fail(ERROR_INVALID_LEVEL);
  std::vector<Printer> printers;
  auto def = DefaultPrinterName();
  // Local or connections lists the whole machine and outranks the default flag, which alone yields
  // one printer at most; with none of these flags the list stays empty.
  if (flags & (PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS)) {
    printers = ListPrinters();
  } else if ((flags & PRINTER_ENUM_DEFAULT) && def) {
    if (auto p = FindPrinter(*def)) printers.push_back(*p);
  }
  // Sized first without asking the printers; filled only when it fits.
  InfoWriter sizing(nullptr, 0, printers.size());
  for (const Printer& p : printers) {
    // Must count the same pieces as Fill. Texts need no alignment, so their order within a printer
    // does not change the total, but a text added to Fill has to be added here and in GetPrinterA,
    // or the last pieces no longer fit and come back null.
    sizing.Mode(DEVMODEA{});
    for (const std::string* s : {&p.name, &p.port, &p.driver}) sizing.Text(*s);
    for (const char* s : {"", "", "", "winprint", "RAW", ""}) sizing.Text(s);
  }
  *needed = DWORD(sizing.Needed());
  if (!buffer || size < *needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  InfoWriter w(buffer, size, printers.size());
  auto* recs = reinterpret_cast<PRINTER_INFO_2A*>(buffer);
  for (size_t i = 0; i < printers.size(); ++i) Fill(&recs[i], w, printers[i], IsDefault(printers[i], def));
  *returned = DWORD(printers.size());
  return TRUE;
}

BOOL GetDefaultPrinterA(LPSTR buffer, LPDWORD size) {
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  auto def = DefaultPrinterName();
  if (!def) return Fail(ERROR_FILE_NOT_FOUND);
  // The size counts the terminator: "Laser" needs 6, so a buffer of 5 fails with 6 reported.
  if (!buffer || *size < def->size() + 1) {
    *size = DWORD(def->size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, def->c_str(), def->size() + 1);
  *size = DWORD(def->size() + 1);
  return TRUE;
}

BOOL SetDefaultPrinterA(LPCSTR name) {
  std::optional<Printer> p;
  if (!name || !*name) {
    auto all = ListPrinters();
    if (!all.empty()) p = all.front();
  } else {
    p = FindPrinter(name);
  }
  if (!p) return Fail(ERROR_INVALID_PRINTER_NAME);
  return StoreDefaultPrinter(*p) ? TRUE : Fail(ERROR_ACCESS_DENIED);
}

BOOL OpenPrinterA(LPSTR name, HANDLE* printer, LPPRINTER_DEFAULTSA defaults) {
  if (!printer) return Fail(ERROR_INVALID_PARAMETER);
  *printer = 0;
  if (!name) return Fail(ERROR_INVALID_PRINTER_NAME);
  auto p = FindPrinter(name);
  if (!p) return Fail(ERROR_INVALID_PRINTER_NAME);
  auto h = std::make_shared<PrinterHandle>();
  h->printer = *p;
  if (defaults && defaults->DesiredAccess) h->access = defaults->DesiredAccess;
  *printer = plat::AllocHandle(h);
  return *printer ? TRUE : Fail(ERROR_NOT_ENOUGH_MEMORY);
}

BOOL ClosePrinter(HANDLE printer) {
  if (!Handle(printer)) return Fail(ERROR_INVALID_HANDLE);
  plat::ReleaseHandle(printer);
  return TRUE;
}

BOOL GetPrinterA(HANDLE printer, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed) {
  auto h = Handle(printer);
  if (!h) return Fail(ERROR_INVALID_HANDLE);
  if (!needed) return Fail(ERROR_INVALID_PARAMETER);
  if (level != 2) return Fail(ERROR_INVALID_LEVEL);
  const Printer& p = h->printer;
  InfoWriter sizing(nullptr, 0, 1);
  sizing.Mode(DEVMODEA{});
  for (const std::string* s : {&p.name, &p.port, &p.driver}) sizing.Text(*s);
  for (const char* s : {"", "", "", "winprint", "RAW", ""}) sizing.Text(s);
  *needed = DWORD(sizing.Needed());
  if (!buffer || size < *needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  InfoWriter w(buffer, size, 1);
  Fill(reinterpret_cast<PRINTER_INFO_2A*>(buffer), w, p, IsDefault(p, DefaultPrinterName()));
  return TRUE;
}

BOOL SetPrinterA(HANDLE printer, DWORD level, LPBYTE info, DWORD command) {
  auto h = Handle(printer);
  if (!h) return Fail(ERROR_INVALID_HANDLE);
  if (command != 0) return Fail(ERROR_NOT_SUPPORTED);
  if (level != 2) return Fail(ERROR_INVALID_LEVEL);
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  // Windows 95/98 has no printer security: any handle may change the printer.
  if (plat::Machine().platform_id != 1 && !(h->access & PRINTER_ACCESS_ADMINISTER)) return Fail(ERROR_ACCESS_DENIED);
  const auto* pi = reinterpret_cast<const PRINTER_INFO_2A*>(info);
  if (pi->pDevMode) {
    DEVMODEA dm = DefaultDevMode(h->printer);
    DEVMODEA in{};
    // Copies no more than the caller's dmSize, so a shorter record leaves the remaining fields
    // zero; a dmSize of 0 is taken as the full size.
    std::memcpy(&in, pi->pDevMode, std::min<size_t>(sizeof in, pi->pDevMode->dmSize ? pi->pDevMode->dmSize : sizeof in));
    Merge(dm, in);
    // Old and new bits are joined, so the kept mode goes on naming the fields it named before.
    dm.dmFields |= in.dmFields;
    if (!KeepDevMode(h->printer, dm)) return Fail(ERROR_ACCESS_DENIED);
  }
  // The bit can only set the default; leaving it out does not withdraw it. A mode stored above
  // stays stored if this step fails.
  if ((pi->Attributes & PRINTER_ATTRIBUTE_DEFAULT) && !StoreDefaultPrinter(h->printer))
    return Fail(ERROR_ACCESS_DENIED);
  return TRUE;
}

LONG DocumentPropertiesA(HWND, HANDLE printer, LPSTR device, LPDEVMODEA output, LPDEVMODEA input, DWORD mode) {
  std::optional<Printer> p;
  // An open handle wins; the device name is looked up only without one.
  if (auto h = Handle(printer)) {
    p = h->printer;
  } else if (device) {
    p = FindPrinter(device);
  }
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  // Mode 0 asks for the size the output buffer must have, since a whole DEVMODEA is stored into it
  // below.
  if (mode == 0) return LONG(sizeof(DEVMODEA));
  DEVMODEA dm = DefaultDevMode(*p);
  if ((mode & DM_IN_BUFFER) && input) Merge(dm, *input);
  if (mode & DM_OUT_BUFFER) {
    if (!output) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return -1;
    }
    *output = dm;
  }
  return IDOK_DOCPROP;
}

DWORD GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR out, DWORD size) {
  if (!out || size == 0) return 0;
  if (!WindowsSectionInRegistry(section))
    return GetPrivateProfileStringA(section, key, def, out, size, (plat::Machine().system_root + "\\win.ini").c_str());
  std::string value = (key ? UserWindowsValue(key) : std::nullopt).value_or(def ? def : "");
  // One byte is held back for the terminator: "Laser" into 5 bytes gives "Lase" and returns 4.
  size_t len = std::min<size_t>(value.size(), size - 1);
  std::memcpy(out, value.data(), len);
  out[len] = 0;
  return DWORD(len);
}

BOOL WriteProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value) {
  if (!WindowsSectionInRegistry(section))
    return WritePrivateProfileStringA(section, key, value, (plat::Machine().system_root + "\\win.ini").c_str());
  if (!key) return Fail(ERROR_INVALID_PARAMETER);
  LONG rc = SetUserWindowsValue(key, value);
  return rc == ERROR_SUCCESS ? TRUE : Fail(DWORD(rc));
}

DWORD PlatPrintPdfJobA(HANDLE printer, LPCSTR job_name, LPCSTR pdf_path, const DEVMODEA* devmode) {
  auto h = Handle(printer);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  auto host = pdf_path ? plat::HostPath(pdf_path) : std::nullopt;
  std::error_code ec;
  // With the error_code a failing file check reads as false instead of throwing, and ends in the
  // same not-found error.
  if (!host || !std::filesystem::is_regular_file(*host, ec)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // A given mode is used whole, with no merge, so fields its dmFields does not name count too.
  DEVMODEA dm = devmode ? *devmode : DefaultDevMode(h->printer);
  JobOptions o;
  o.name_utf8 = plat::AnsiToUtf8(job_name ? job_name : "");
  o.copies = dm.dmCopies > 0 ? dm.dmCopies : 1;
  o.collate = dm.dmCollate == DMCOLLATE_TRUE;
  o.landscape = dm.dmOrientation == DMORIENT_LANDSCAPE;
  o.media = MediaOf(dm.dmPaperSize);
  // Negative qualities are the DMRES_ levels such as draft or high, not dots per inch, so they go
  // out as 0.
  o.resolution = dm.dmPrintQuality > 0 ? dm.dmPrintQuality : 0;
  DWORD error = 0;
  DWORD id = PrintPdf(h->printer.port, *host, o, &error);
  if (!id) SetLastError(error);
  return id;
}
