// How the broker reads its callers' arguments, apart from what it does with
// them: every value here came from a process below high integrity.
#pragma once
#include <plat/com.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace uac {

// A caller's text in the code page; empty for a null BSTR.
std::string Ansi(BSTR s);
// A VT_ARRAY|VT_UI1 VARIANT holding a copy of n bytes (what the broker answers).
HRESULT ByteArray(const uint8_t* p, size_t n, VARIANT* out);
// The bytes of a VT_ARRAY|VT_UI1 (or empty) VARIANT; false for any other type.
bool Bytes(const VARIANT& v, const uint8_t*& p, size_t& n);
// Little-endian UTF-16 units; nothing for an odd count of bytes.
std::optional<std::u16string> WideText(const uint8_t* p, size_t n);

// The file dialog's block: four values, then the folder and the proposed name
// as two fixed text fields.
struct FileDialogRequest {
  static constexpr size_t kBlock = 2064, kText = 1024;
  uint32_t values[4] = {};
  std::string folder, proposed;
};
// Nothing unless the block has its exact size.
std::optional<FileDialogRequest> ReadFileDialogBlock(const uint8_t* p, size_t n);

}  // namespace uac
