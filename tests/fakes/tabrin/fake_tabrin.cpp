/*
 * Writes what a print call received, and the page-setup value in force at that moment, to the file
 * named in the environment, replacing the previous record; the result is scripted too.
 */
#include <plat/registry.h>

#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int prnPrint(const char* html, const char* images) {
  if (const char* log = std::getenv("NIMBRA_FAKE_TABRIN_LOG")) {
    if (FILE* f = std::fopen(log, "wb")) {
      std::fprintf(f, "%s\n--images--\n%s", html ? html : "(null)", images ? images : "(null)");
      // The page-setup value the print saw, for the caller's part in it.
      char background[64] = "(none)";
      // One byte less than the buffer, so a value stored without its terminator still ends in
      // zero.
      DWORD size = sizeof background - 1, type = 0;
      HKEY key = 0;
      if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Internet Explorer\\PageSetup", 0, KEY_READ, &key) ==
          ERROR_SUCCESS) {
        // A failed query may have touched the buffer, so the placeholder is written again.
        if (RegQueryValueExA(key, "Print_Background", nullptr, &type, reinterpret_cast<BYTE*>(background), &size) !=
            ERROR_SUCCESS)
          std::snprintf(background, sizeof background, "(none)");
        RegCloseKey(key);
      }
      std::fprintf(f, "\n--background--\n%s", background);
      std::fclose(f);
    }
  }
  const char* rc = std::getenv("NIMBRA_FAKE_TABRIN_RC");
  return rc ? std::atoi(rc) : 0;
}
