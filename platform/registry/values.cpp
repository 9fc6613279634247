#include "values.h"

namespace plat::registry {

std::vector<Value> ParseValues(ByteView file) {
  std::vector<Value> out;
  ByteReader r(file);
  while (!r.empty()) {
    uint32_t type, nlen, dlen;
    ByteView name, data;
    if (!r.U32LE(type) || !r.U32LE(nlen) || !r.Bytes(nlen, name) || !r.U32LE(dlen) || !r.Bytes(dlen, data)) break;
    out.push_back({std::string(name.begin(), name.end()), type, std::string(data.begin(), data.end())});
  }
  return out;
}

std::string SerializeValues(const std::vector<Value>& values) {
  std::string bytes;
  ByteWriter<std::string> w(bytes);
  for (const auto& v : values) {
    w.U32LE(v.type);
    w.U32LE(uint32_t(v.name.size()));
    w.Text(v.name);
    w.U32LE(uint32_t(v.data.size()));
    w.Text(v.data);
  }
  return bytes;
}

}  // namespace plat::registry
