#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int prnPrint(const char* html, const char* images) {
  if (const char* log = std::getenv("NIMBRA_FAKE_TABRIN_LOG")) {
    if (FILE* f = std::fopen(log, "wb")) {
      std::fprintf(f, "%s\n--images--\n%s", html ? html : "(null)", images ? images : "(null)");
      std::fclose(f);
    }
  }
  const char* rc = std::getenv("NIMBRA_FAKE_TABRIN_RC");
  return rc ? std::atoi(rc) : 0;
}
