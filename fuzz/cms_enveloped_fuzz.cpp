// Enveloped and encrypted messages from outside (mail, pages), in BER or DER:
// the classifier and the de-enveloping must fail cleanly on any bytes. The
// password opens EncryptedData and password recipients as far as they go.
#include <OskelPKIX_QM.h>
#include <tarvok/bin.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned char password[] = "0123456789abcdef";
  KTO_BIN message{};
  KTO_BIN_Set(&message, data, static_cast<uint32_t>(size));
  KTO_EnvelopedData ed{};
  int mode = 0;
  KTO_CMS_DecodeEnveloped(&ed, &mode, &message);
  KTO_CMS_EnvelopedData_Reset(&ed);

  KTO_CMS_CTX ctx{};
  KTO_BIN pw{sizeof(password) - 1, password};
  KTO_BIN cert{}, key{};
  for (int pbkdf1 : {0, 1}) {
    KTO_CMS_DATA m{};
    m.kind = KTO_CMS_KIND_MEMORY;
    m.data = message;
    KTO_CMS_DATA out{};
    int type = 0, sym = 0, alg = 0;
    KTO_DeEnvelopeData(&out, &ctx, &cert, &key, &pw, &type, &sym, &alg, 0, &m, pbkdf1);
    KTO_BIN_Reset(&out.data);
  }
  KTO_BIN_Reset(&message);
  return 0;
}
