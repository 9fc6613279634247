// The plug-in's readers of what a page gives it: embed attributes, script
// arguments and member names, on arbitrary input, with the properties each
// must keep.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Attributes: NUL-separated name, value, name, value ...
  std::vector<std::string> fields;
  for (size_t from = 0; from <= in.size();) {
    const size_t nul = in.find('\0', from);
    fields.emplace_back(in.substr(from, nul == std::string_view::npos ? std::string_view::npos : nul - from));
    if (nul == std::string_view::npos) break;
    from = nul + 1;
  }
  std::vector<const char*> names, values;
  for (size_t i = 0; i + 1 < fields.size(); i += 2) names.push_back(fields[i].c_str()), values.push_back(fields[i + 1].c_str());
  const npqmr::EmbedAttributes a = npqmr::ReadAttributes(int(names.size()), names.data(), values.data());
  if (a.saveMode) {
    bool seen = false;
    for (size_t i = 0; i < names.size(); ++i) seen |= std::strcmp(names[i], "save_attach_mode") == 0 && std::strcmp(values[i], "TRUE") == 0;
    if (!seen) std::abort();
  }

  // Arguments: each 9-byte run is a kind and eight bytes of value.
  std::vector<NPVariant> args;
  for (size_t i = 0; i + 9 <= in.size() && args.size() < 16; i += 9) {
    NPVariant v{};
    v.type = NPVariantType(uint8_t(in[i]) % 7);
    if (v.type == NPVariantType_String) v.value.stringValue = NPString{in.data() + i + 1, 8};
    else if (v.type == NPVariantType_Object) v.type = NPVariantType_Void;
    else std::memcpy(&v.value, in.data() + i + 1, 8);
    args.push_back(v);
  }
  for (uint32_t i = 0; i <= args.size(); ++i) {
    const int n = npqmr::NumberArgument(args.data(), uint32_t(args.size()), i);
    if (i < args.size() && args[i].type == NPVariantType_Int32 && n != args[i].value.intValue) std::abort();
    if (i < args.size() && args[i].type != NPVariantType_Int32 && args[i].type != NPVariantType_Double && n != -1) std::abort();
    auto s = npqmr::StringArgument(args.data(), uint32_t(args.size()), i);
    if (s.has_value() != (i < args.size() && args[i].type == NPVariantType_String)) std::abort();
  }

  // A member name: the selected one begins with the given name.
  constexpr std::array<const char*, 7> methods = {"GetInfoMsg",  "GetMailMsg",        "ShowQMMailInfo", "ShowQMMailAttach",
                                                  "QMMailPrint", "SaveAttachFileDlg", "SaveAttachAddDlg"};
  const std::string_view given = fields.empty() ? std::string_view() : std::string_view(fields[0]);
  const int m = npqmr::SelectMember(given, methods);
  if (m >= 0 && std::string_view(methods[size_t(m)]).substr(0, given.size()) != given) std::abort();
  return 0;
}
