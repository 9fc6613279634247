// The print manager on the screen, for a person: the printer choice (dialog
// 206) over the machine's printers, then a sample document with a print
// header printed in landscape, two copies, on the printer chosen. Run with
// NIMBRA_PRESENT=1 on a display (see examples/README.md).
//   print_document <ipp:// address of a printer>
// The address is registered as the machine's printer "Example Printer" (this
// writes the machine's registry: a machine root that lets the process write
// it, Windows XP or high integrity) and made the user's default.
#include <plat/registry.h>
#include <plat/winspool.h>

#include <Tabrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool RegisterPrinter(const std::string& address) {
  HKEY key = 0;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Example Printer", 0,
                      nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  const char* driver = "IPP Everywhere";
  bool ok = RegSetValueExA(key, "Printer Driver", 0, REG_SZ, reinterpret_cast<const BYTE*>(driver),
                           DWORD(std::strlen(driver) + 1)) == ERROR_SUCCESS &&
            RegSetValueExA(key, "Port", 0, REG_SZ, reinterpret_cast<const BYTE*>(address.c_str()),
                           DWORD(address.size() + 1)) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok && SetDefaultPrinterA("Example Printer");
}

}  // namespace

int main(int argc, char** argv) {
  const char* present = std::getenv("NIMBRA_PRESENT");
  const char* display = std::getenv("DISPLAY");
  if (!present || std::strcmp(present, "1") != 0 || !display || !*display) {
    std::fprintf(stderr, "print_document shows its dialog on a display: run it with NIMBRA_PRESENT=1 and DISPLAY set\n");
    return 2;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: print_document <ipp:// address of a printer>\n");
    return 2;
  }
  if (!RegisterPrinter(argv[1])) {
    std::fprintf(stderr, "print_document: the printer could not be registered (the machine's registry is not writable here)\n");
    return 1;
  }
  const char* html =
      "<html><body><!--PMHEADERSTARTleft=0.5$right=0.5$top=0.5$bottom=0.5$copies=2$x=0$orientation=0$y=0$z=0$"
      "width=0PMHEADEREND--><h1>Nimbra print example</h1><p>Landscape A4, two collated copies.</p></body></html>";
  const int r = prnPrint(html, "$none");
  std::printf("prnPrint: %d\n", r);
  return r == TABRIN_PRINTED ? 0 : 1;
}
