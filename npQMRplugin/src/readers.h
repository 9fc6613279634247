// What the plug-in reads from the browser: the embed element's attributes,
// script arguments, member names, and the mail HTML it hands back. Free of
// the browser so that tests and fuzz targets reach them directly.
#pragma once
#include <plat/npapi.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace npqmr {

// The four attributes the plug-in takes, by exact name; the last of a name wins.
struct EmbedAttributes {
  std::optional<std::string> header;  // smime_header, Base64
  std::optional<std::string> body;    // smime_body
  std::optional<std::string> info;    // info_msg, Base64
  bool saveMode = false;              // save_attach_mode exactly "TRUE"
};
EmbedAttributes ReadAttributes(int argc, const char* const* argn, const char* const* argv);

// A number argument: an integer as it is, a double cut toward zero, anything
// else (a missing argument too) -1.
int NumberArgument(const NPVariant* args, uint32_t count, uint32_t index);
// A string argument's UTF-8 bytes; nothing when it is not a string.
std::optional<std::string> StringArgument(const NPVariant* args, uint32_t count, uint32_t index);

// The member a script name selects: the first name (in the given order) that
// the given name is a leading part of, compared case-sensitively over the
// given name's length (at most 259 bytes of it); -1 for none.
int SelectMember(std::string_view given, std::span<const char* const> names);

// The code page a text result is read in: 1 949, 2 and 5 UTF-8, 3 and 4 932,
// anything else the system's ANSI code page (0).
unsigned CodePageChoice(int n);

// The browser options the parsing driver gets under a user agent: prompts on a
// thread of their own under "Opera"; the plug-in window as owner under
// "Opera" or "Firefox".
struct AgentRules {
  int dialogThread = 0;
  bool ownerIsPluginWindow = false;
};
AgentRules RulesForAgent(std::string_view userAgent);

}  // namespace npqmr
