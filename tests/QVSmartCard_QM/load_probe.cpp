// Loads the IC card library (its set-up runs at load) and prints its answer
// to an error text, so a test sees that the load happened on its machine.
#include <QVSmartCard_QM.h>

#include <cstdio>

int main() {
  char* text = nullptr;
  if (ZRSC_GetErrorMsg(0, &text) != 0 || !text) return 1;
  std::puts(text);
  ZRSC_Free(text);
  return 0;
}
