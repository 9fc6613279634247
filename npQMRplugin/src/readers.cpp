/*
 * Turns what the browser and the page's script hand over into plain values: embed attributes, call
 * arguments, member names, a code page number and the user agent. The functions share no state and
 * can be called in any order. Missing or mistyped input gives a fallback value rather than an
 * error.
 */
#include "readers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace npqmr {
namespace {

constexpr size_t kNameBytes = 259;

}  // namespace

// Names match exactly, including case, and a repeated name overwrites the earlier value. A null
// value counts as empty text.
EmbedAttributes ReadAttributes(int argc, const char* const* argn, const char* const* argv) {
  EmbedAttributes a;
  if (!argn || !argv) return a;
  for (int i = 0; i < argc; ++i) {
    if (!argn[i]) continue;
    const std::string_view name(argn[i]);
    const char* value = argv[i] ? argv[i] : "";
    if (name == "smime_header") a.header = value;
    else if (name == "smime_body") a.body = value;
    else if (name == "info_msg") a.info = value;
    else if (name == "save_attach_mode") a.saveMode = std::strcmp(value, "TRUE") == 0;
  }
  return a;
}

int NumberArgument(const NPVariant* args, uint32_t count, uint32_t index) {
  if (!args || index >= count) return -1;
  const NPVariant& v = args[index];
  if (v.type == NPVariantType_Int32) return v.value.intValue;
  if (v.type == NPVariantType_Double) {
    // The fraction is dropped before the range test, so 2.9 gives 2 and 2147483647.9 still fits.
    const double d = std::trunc(v.value.doubleValue);
    // Outside the integers (NaN, infinities, huge values) it is no number.
    if (!(d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max())) return -1;
    return (int)d;
  }
  return -1;
}

// No value means absent or not a string, while a null text pointer gives an empty string. The
// length comes from the variant, so no terminator is needed.
std::optional<std::string> StringArgument(const NPVariant* args, uint32_t count, uint32_t index) {
  if (!args || index >= count || args[index].type != NPVariantType_String) return std::nullopt;
  const NPString& s = args[index].value.stringValue;
  if (!s.UTF8Characters) return std::string();
  return std::string(s.UTF8Characters, s.UTF8Length);
}

// Finds the first name that begins with the given text: with "abc" and "abd", "ab" gives 0 and
// "abd" gives 1. The order of names therefore matters, and empty text selects entry 0.
int SelectMember(std::string_view given, std::span<const char* const> names) {
  given = given.substr(0, std::min(given.size(), kNameBytes));
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string_view member(names[i]);
    if (given.size() <= member.size() && member.compare(0, given.size(), given) == 0) return int(i);
  }
  return -1;
}

// Windows code pages: 949 is Korean, 932 Japanese, 65001 UTF-8. Any other choice, including
// NumberArgument's -1, gives 0.
unsigned CodePageChoice(int n) {
  switch (n) {
    case 1: return 949;
    case 2:
    case 5: return 65001;
    case 3:
    case 4: return 932;
    default: return 0;
  }
}

AgentRules RulesForAgent(std::string_view ua) {
  AgentRules r;
  const bool opera = ua.find("Opera") != std::string_view::npos;
  r.dialogThread = opera ? 1 : 0;
  r.ownerIsPluginWindow = opera || ua.find("Firefox") != std::string_view::npos;
  return r;
}

}  // namespace npqmr
