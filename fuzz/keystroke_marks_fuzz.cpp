// The keystroke markers of a form text: the walk ends, every replacement
// stays inside its new text, and a failure leaves a whole text behind. The
// stand-in decryptor gives each piece back reversed and refuses pieces that
// begin with "!".
#include <tarvok/mem.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "block_dec/block_dec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  input.erase(std::remove(input.begin(), input.end(), '\0'), input.end());
  char* text = static_cast<char*>(KTO_calloc(1, input.size() + 1));
  if (!text) return 0;
  memcpy(text, input.data(), input.size());
  int rc = qvcs::DecodeMarkedPieces(&text, [](const std::string& cipher, char** plain, int* plainLen) {
    if (!cipher.empty() && cipher[0] == '!') return -1;
    char* p = static_cast<char*>(KTO_calloc(1, cipher.size() + 1));
    if (!p) return -1;
    std::reverse_copy(cipher.begin(), cipher.end(), p);
    *plain = p;
    *plainLen = static_cast<int>(cipher.size());
    return 0;
  });
  // A finished walk left no begin marker behind.
  if (rc == 0 && strstr(text, "<!---BEGIN_SKS_ENC--->")) abort();
  if (rc != 0 && rc != -1) abort();
  if (strlen(text) > input.size()) abort();
  KTO_free(text);
  return 0;
}
