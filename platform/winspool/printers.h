// The machine's printers as the registry names them, the user's default, and
// the device modes the spooler keeps.
#pragma once
#include <plat/winspool.h>

#include <optional>
#include <string>
#include <vector>

namespace plat::spool {

struct Printer {
  std::string name;    // code-page text
  std::string driver;  // "Printer Driver"
  std::string port;    // "Port": the printer's ipp:// address
};

std::vector<Printer> ListPrinters();
// Exact name first, then one that differs in letter case only.
std::optional<Printer> FindPrinter(std::string_view name);

// WIN.INI's [windows] section on NT: the user's key of that name.
std::optional<std::string> UserWindowsValue(const char* name);
LONG SetUserWindowsValue(const char* name, const char* value);  // nullptr deletes it

std::optional<std::string> DefaultPrinterName();
bool StoreDefaultPrinter(const Printer& p);

// The printer's default device mode: the kept one, else A4 portrait, one copy.
DEVMODEA DefaultDevMode(const Printer& p);
bool KeepDevMode(const Printer& p, const DEVMODEA& dm);

// The status word the printer gives now (the test seam's answer if set).
DWORD StatusNow(const Printer& p);

}  // namespace plat::spool
