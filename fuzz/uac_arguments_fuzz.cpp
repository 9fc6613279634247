// The elevated broker's readings of a call's arguments, after the COM layer has
// turned the caller's message into VARIANTs: texts into the code page, byte
// arrays, UTF-16 subjects and the file dialog's block. Whatever a value holds,
// a block that reads hands back texts within its fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "arguments.h"
#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::com::wire::Reader r(data, size);
  plat::com::Frame frame;
  if (!r.Values(frame)) return 0;
  for (const auto& w : frame) {
    VARIANT v;
    if (FAILED(plat::com::WireToVariant(w, &v))) continue;
    if (v.vt == VT_BSTR) (void)uac::Ansi(v.bstrVal);
    const uint8_t* p;
    size_t n;
    if (uac::Bytes(v, p, n)) {
      if (auto text = uac::WideText(p, n); text && text->size() != n / 2) std::abort();
      if (auto req = uac::ReadFileDialogBlock(p, n)) {
        if (req->folder.size() > uac::FileDialogRequest::kText || req->proposed.size() > uac::FileDialogRequest::kText)
          std::abort();
      }
    }
    VariantClear(&v);
  }
  return 0;
}
