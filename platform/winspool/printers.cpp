/*
 * Reads the machine's printers from the registry, keeps the user's default printer and each
 * printer's default device mode, and reduces a printer's IPP answer to one status word.
 * ListPrinters goes to the registry on each call, and the Printer it yields is what the device
 * mode, default and status functions work from. StatusNow prefers answers planted for tests and
 * otherwise asks the printer over the network. Those planted answers are the only changing state
 * held in memory here, and a mutex guards them.
 */
#include "printers.h"

#include <plat/hostio.h>
#include <plat/machine.h>
#include <plat/registry.h>
#include <plat/text.h>

#include <cstring>
#include <map>
#include <mutex>

#include "ipp.h"

namespace plat::spool {
namespace {

constexpr const char* kPrintersKey = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";
constexpr const char* kWindowsKey = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

// A value that is missing, not REG_SZ or too long for the buffer reads as empty, so callers cannot
// tell these cases apart. UserWindowsValue is the variant that keeps a missing value distinct from
// an empty one.
std::string QueryString(HKEY key, const char* name) {
  char buf[1024];
  // One byte is held back so that the terminator written at buf[size] fits even when the stored
  // data fills the rest.
  DWORD type = 0, size = sizeof buf - 1;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  buf[size] = 0;
  return buf;
}

// Platform id 1 is the Windows 95/98 family; NT has 2.
bool Is9x() { return Machine().platform_id == 1; }

std::string WinIni() { return Machine().system_root + "\\win.ini"; }

// The device entry "name,driver-or-winspool,port": the name is up to the first comma.
std::optional<std::string> NameOfDevice(const std::string& device) {
  // Without a comma find gives npos, and substr then takes the whole text as the name.
  std::string name = device.substr(0, device.find(','));
  if (name.empty()) return std::nullopt;
  return name;
}

std::filesystem::path DevModeFile(const Printer& p) {
  // Named by a digest of the folded name, so a printer name never becomes a path.
  std::string folded = FoldCase(p.name);
  // Each byte is XORed in and the result multiplied, wrapping at 64 bits. Both numbers are part of
  // the file naming: changing either would leave every stored device mode under a name that is no
  // longer looked up.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : folded) h = (h ^ c) * 1099511628211ull;
  char name[32];
  // Sixteen hex digits, ".devmode" and the terminator make 25 bytes, within the 32 of the buffer.
  std::snprintf(name, sizeof name, "%016llx.devmode", static_cast<unsigned long long>(h));
  return MachineRoot() / "spool" / name;
}

// Replies planted by tests, both maps keyed by folded name. A word is a finished status, while an
// answer still passes through StatusOfAnswer. Hold mu around every access.
struct TestAnswers {
  std::mutex mu;
  std::map<std::string, std::optional<PrinterAnswer>> answers;  // by folded name
  std::map<std::string, DWORD> words;
};
TestAnswers& Answers() {
  static TestAnswers t;
  return t;
}

// One status bit per printer-state reason, the first of this list that the
// printer names wins ("-report" reasons only inform; "-warning" and "-error"
// name the same condition).
struct ReasonBit {
  const char* reason;
  DWORD bit;
};
constexpr ReasonBit kReasonBits[] = {
    {"paused", PRINTER_STATUS_PAUSED},
    {"moving-to-paused", PRINTER_STATUS_PAUSED},
    {"shutdown", PRINTER_STATUS_OFFLINE},
    {"offline", PRINTER_STATUS_OFFLINE},
    {"timed-out", PRINTER_STATUS_OFFLINE},
    {"connecting-to-device", PRINTER_STATUS_OFFLINE},
    {"media-jam", PRINTER_STATUS_PAPER_JAM},
    {"door-open", PRINTER_STATUS_DOOR_OPEN},
    {"cover-open", PRINTER_STATUS_DOOR_OPEN},
    {"media-empty", PRINTER_STATUS_PAPER_OUT},
    {"media-needed", PRINTER_STATUS_MANUAL_FEED},
    {"input-tray-missing", PRINTER_STATUS_PAPER_PROBLEM},
    {"output-area-full", PRINTER_STATUS_OUTPUT_BIN_FULL},
    {"toner-empty", PRINTER_STATUS_NO_TONER},
    {"marker-supply-empty", PRINTER_STATUS_NO_TONER},
    {"toner-low", PRINTER_STATUS_TONER_LOW},
    {"marker-supply-low", PRINTER_STATUS_TONER_LOW},
    {"spool-area-full", PRINTER_STATUS_OUT_OF_MEMORY},
    {"other", PRINTER_STATUS_ERROR},
};

// Strips one severity suffix, so "media-empty-warning" gives "media-empty". A reason that consists
// of the suffix alone is left as it is.
std::string Condition(std::string_view reason) {
  for (std::string_view suffix : {"-warning", "-error"}) {
    if (reason.size() > suffix.size() && reason.substr(reason.size() - suffix.size()) == suffix)
      return std::string(reason.substr(0, reason.size() - suffix.size()));
  }
  return std::string(reason);
}

}  // namespace

// Reasons outrank the state: a printer that is processing with low toner reports
// PRINTER_STATUS_TONER_LOW, not PRINTING. Reasons without a row in the table, such as "none",
// leave the decision to the state.
DWORD StatusOfAnswer(const std::optional<PrinterAnswer>& answer) {
  if (!answer) return PRINTER_STATUS_OFFLINE;
  // The table is the outer loop, so its order sets the priority and the printer's order does not
  // count. With "toner-low-warning" and "media-jam-error" the result is PRINTER_STATUS_PAPER_JAM,
  // whichever came first.
  for (const ReasonBit& rb : kReasonBits) {
    for (const std::string& r : answer->reasons) {
      if (r.ends_with("-report")) continue;
      if (Condition(r) == rb.reason) return rb.bit;
    }
  }
  switch (answer->state) {
    case 3: return 0;                            // idle
    case 4: return PRINTER_STATUS_PRINTING;      // processing
    case 5: return PRINTER_STATUS_ERROR;         // stopped for no reason it names
    default: return PRINTER_STATUS_SERVER_UNKNOWN;
  }
}

// nullopt removes the planted answer, after which StatusNow asks the real printer again, unless a
// status word is planted too.
void SetAnswerForTest(std::string_view printer, std::optional<PrinterAnswer> answer) {
  std::lock_guard lock(Answers().mu);
  if (answer)
    Answers().answers[FoldCase(printer)] = std::move(answer);
  else
    Answers().answers.erase(FoldCase(printer));
}

void SetStatusWordForTest(std::string_view printer, std::optional<DWORD> word) {
  std::lock_guard lock(Answers().mu);
  if (word)
    Answers().words[FoldCase(printer)] = *word;
  else
    Answers().words.erase(FoldCase(printer));
}

void ClearTestAnswers() {
  std::lock_guard lock(Answers().mu);
  Answers().answers.clear();
  Answers().words.clear();
}

std::vector<Printer> ListPrinters() {
  std::vector<Printer> out;
  HKEY root = 0;
  // A machine without the key simply has no printers; this is not reported as an error.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPrintersKey, 0, KEY_READ, &root) != ERROR_SUCCESS) return out;
  char name[256];
  for (DWORD i = 0; RegEnumKeyA(root, i, name, sizeof name) == ERROR_SUCCESS; ++i) {
    HKEY sub = 0;
    // A subkey that cannot be opened is skipped, and the index still moves on to the next.
    if (RegOpenKeyExA(root, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    out.push_back({name, QueryString(sub, "Printer Driver"), QueryString(sub, "Port")});
    RegCloseKey(sub);
  }
  RegCloseKey(root);
  return out;
}

// An exact match is sought through the whole list before case is ignored, so a name that differs
// from another only in case still finds its own printer.
std::optional<Printer> FindPrinter(std::string_view name) {
  auto all = ListPrinters();
  for (auto& p : all)
    if (p.name == name) return p;
  for (auto& p : all)
    if (CompareNoCase(p.name, name) == 0) return p;
  return std::nullopt;
}

std::optional<std::string> UserWindowsValue(const char* name) {
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kWindowsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  char buf[1024];
  DWORD type = 0, size = sizeof buf - 1;
  LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  buf[size] = 0;
  return std::string(buf);
}

// A null value deletes the entry. The key is created when absent, so the first write for a user
// works.
LONG SetUserWindowsValue(const char* name, const char* value) {
  HKEY key = 0;
  LONG rc = RegCreateKeyExA(HKEY_CURRENT_USER, kWindowsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  // The size of a REG_SZ value counts its terminator, hence the + 1.
  rc = value ? RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), DWORD(std::strlen(value) + 1))
             : RegDeleteValueA(key, name);
  RegCloseKey(key);
  return rc;
}

// The name comes back as stored and is not checked against ListPrinters, so it may belong to a
// printer that no longer exists.
std::optional<std::string> DefaultPrinterName() {
  if (Is9x()) {
    char buf[512];
    GetPrivateProfileStringA("windows", "device", "", buf, sizeof buf, WinIni().c_str());
    return NameOfDevice(buf);
  }
  return NameOfDevice(UserWindowsValue("Device").value_or(""));
}

bool StoreDefaultPrinter(const Printer& p) {
  // NameOfDevice reads this text back up to the first comma: a printer "Laser" is stored as
  // "Laser,winspool," followed by its port.
  std::string device = p.name + ",winspool," + p.port;
  if (Is9x()) return WritePrivateProfileStringA("windows", "device", device.c_str(), WinIni().c_str());
  return SetUserWindowsValue("Device", device.c_str()) == ERROR_SUCCESS;
}

DEVMODEA DefaultDevMode(const Printer& p) {
  DEVMODEA dm{};
  // Only a file of exactly sizeof dm, 156 bytes, is used. A missing file or one of another size
  // falls back to the built-in defaults.
  if (auto kept = ReadHostFile(DevModeFile(p)); kept && kept->size() == sizeof dm) {
    std::memcpy(&dm, kept->data(), sizeof dm);
  } else {
    dm.dmSpecVersion = DM_SPECVERSION;
    dm.dmSize = sizeof dm;
    // Names the fields filled in below; keep the two in step, because dmFields tells a reader
    // which members hold a value.
    dm.dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_COPIES | DM_PRINTQUALITY | DM_YRESOLUTION | DM_COLLATE;
    dm.dmOrientation = DMORIENT_PORTRAIT;
    dm.dmPaperSize = DMPAPER_LETTER;
    dm.dmCopies = 1;
    dm.dmPrintQuality = 300;
    dm.dmYResolution = 300;
    dm.dmCollate = DMCOLLATE_TRUE;
  }
  // The device name always names this printer, cut to its field.
  std::memset(dm.dmDeviceName, 0, sizeof dm.dmDeviceName);
  // At most 31 of the 32 bytes are filled, so a zero from the memset ends the name.
  std::memcpy(dm.dmDeviceName, p.name.data(), std::min(p.name.size(), sizeof dm.dmDeviceName - 1));
  return dm;
}

bool KeepDevMode(const Printer& p, const DEVMODEA& dm) {
  std::filesystem::path file = DevModeFile(p);
  if (!MakePrivateFolders(file.parent_path())) return false;
  // The struct's raw bytes are the file format. If its size changes, DefaultDevMode ignores the
  // files written before.
  return WriteFileAtomic(file, std::string_view(reinterpret_cast<const char*>(&dm), sizeof dm));
}

DWORD StatusNow(const Printer& p) {
  {
    // The inner block releases the lock before the printer is asked, as the connect alone may take
    // 3 seconds and would hold up other callers. A planted word wins over a planted answer.
    std::lock_guard lock(Answers().mu);
    std::string key = FoldCase(p.name);
    if (auto w = Answers().words.find(key); w != Answers().words.end()) return w->second;
    if (auto a = Answers().answers.find(key); a != Answers().answers.end()) return StatusOfAnswer(a->second);
  }
  // A port that is empty or no ipp or ipps address gets no answer and so reads as offline.
  return StatusOfAnswer(AskPrinter(p.port));
}

}  // namespace plat::spool
