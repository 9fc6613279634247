// The messages a COM local server reads from its caller: the bounded reader and
// the conversion of every value into a VARIANT and back.
#include <cstddef>
#include <cstdint>

#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::com::wire::Reader r(data, size);
  uint8_t op = 0;
  if (!r.U8(op)) return 0;
  if (op == plat::com::wire::kCreate) {
    GUID a, b;
    (void)(r.Guid(a) && r.Guid(b) && r.AtEnd());
    return 0;
  }
  uint32_t method = 0;
  plat::com::Frame frame;
  if (!r.U32(method) || !r.Values(frame)) return 0;
  plat::com::wire::Writer w;
  for (const auto& v : frame) {
    VARIANT var;
    if (SUCCEEDED(plat::com::WireToVariant(v, &var))) {
      plat::com::WireValue back;
      plat::com::VariantToWire(var, back);
      w.Value(back);
      VariantClear(&var);
    }
  }
  return 0;
}
