// The secure channel's strict Base64 reader and PEM reader on arbitrary text;
// what they accept is written again and read back to the same bytes.
#include <NimbraSSL_QM.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<char> text(data, data + size);  // exact length: reads past it are caught
  std::vector<unsigned char> out(size / 4 * 3 + 1);
  int n = ZRSSL_Decode_Base64(out.data(), text.data(), static_cast<int>(size));
  if (n > static_cast<int>(size / 4 * 3)) std::abort();
  if (n > 0) {
    std::vector<char> enc((n + 2) / 3 * 4 + 1);
    int m = ZRSSL_Encode_Base64(enc.data(), out.data(), n);
    std::vector<unsigned char> back(static_cast<size_t>(m) / 4 * 3);
    if (ZRSSL_Decode_Base64(back.data(), enc.data(), m) != n || std::memcmp(back.data(), out.data(), static_cast<size_t>(n)) != 0) std::abort();
  }
  std::string pem(text.begin(), text.end());  // NUL-terminated for the PEM reader
  if (ZRSSL_DATA* d = ZRSSL_Read_DATA_From_PEM(pem.c_str())) {
    if (d->size < 1) std::abort();
    std::vector<char> written(static_cast<size_t>(d->size) / 48 * 65 + 200);
    if (ZRSSL_Write_PEM_String("X", d, written.data()) <= 0) std::abort();
    ZRSSL_DATA* again = ZRSSL_Read_DATA_From_PEM(written.data());
    if (!again || again->size != d->size || std::memcmp(again->data, d->data, static_cast<size_t>(d->size)) != 0) std::abort();
    ZRSSL_Free_Data(again);
    ZRSSL_Free_Data(d);
  }
  std::vector<unsigned char> hex(size / 2 + 1);
  if (ZRSSL_Decode_Hex(hex.data(), text.data(), static_cast<int>(size)) != static_cast<int>(size / 2)) std::abort();
  return 0;
}
