// A hosting program for the browser check: copied to where a browser or mail
// program lives on a throwaway machine, it prints what the checks answer for it.
// Arguments: allow-list deny-list [ie]. Output: the check's result and the
// CompanyName of its own version block ("-" when it has none); with "ie" a
// second line with the browser-version query's result and major version.
#include <NimbraUtil_QM.h>
#include <plat/module.h>

#include <cstdio>
#include <cstring>

#ifdef PROBE_COMPANY
PLAT_MODULE_VERSION(PROBE_MAJOR, 0, 7600, 16385, PROBE_COMPANY, "Probe", PROBE_PRODUCT);
#endif

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  char company[128] = {0};
  int rc = GetModuleInfo(nullptr, 3, company, sizeof company - 1);
  std::printf("%d %s\n", CheckValidWebBrowser(0, argv[1], argv[2]), rc == 0 ? company : "-");
  if (argc > 3 && std::strcmp(argv[3], "ie") == 0) {
    int major = -99;
    int ie = GetInternetExplorerVersion(&major);
    std::printf("ie %d %d\n", ie, major);
  }
  return 0;
}
