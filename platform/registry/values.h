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

// The records of a values file. A record cut short ends the list: the ones
// before it are kept, so a torn tail costs only the value being written.
std::vector<Value> ParseValues(ByteView file);
std::string SerializeValues(const std::vector<Value>& values);

}  // namespace plat::registry
