// The values file of one registry key: records of type, name and data, each
// length-prefixed (32-bit little-endian), one after the other.
#pragma once
#include <plat/bytes.h>
#include <plat/registry.h>

#include <string>
#include <vector>

namespace plat::registry {

struct Value {
  std::string name;  // ANSI
  DWORD type = REG_NONE;
  std::string data;
};

// A values file as read: the records it could parse, and from the first one it
// could not (a length past the end, a record cut short) the rest of the file
// as it stands, which goes back after the records unchanged on every write.
struct Values {
  std::vector<Value> values;
  std::string unparsed;
};

Values ParseValues(ByteView file);
std::string SerializeValues(const Values& values);

}  // namespace plat::registry
