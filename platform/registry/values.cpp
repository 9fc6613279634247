/*
 * Turns a values file into records and back; bytes from the point where parsing stops are kept and
 * written last, so an unedited file is written back as it was read.
 */
#include "values.h"

namespace plat::registry {

Values ParseValues(ByteView file) {
  Values out;
  size_t at = 0;
  while (at < file.size()) {
    ByteReader r(file.subspan(at));
    uint32_t type, nlen, dlen;
    ByteView name, data;
    if (!r.U32LE(type) || !r.U32LE(nlen) || !r.Bytes(nlen, name) || !r.U32LE(dlen) || !r.Bytes(dlen, data)) {
      out.unparsed.assign(reinterpret_cast<const char*>(file.data()) + at, file.size() - at);
      break;
    }
    out.values.push_back({std::string(name.begin(), name.end()), type, std::string(data.begin(), data.end())});
    // The 12 is the three 32-bit fields; a 4-byte name with 8 data bytes advances 24.
    at += 12 + size_t(nlen) + size_t(dlen);
  }
  return out;
}

std::string SerializeValues(const Values& values) {
  std::string bytes;
  ByteWriter<std::string> w(bytes);
  for (const auto& v : values.values) {
    w.U32LE(v.type);
    w.U32LE(uint32_t(v.name.size()));
    w.Text(v.name);
    w.U32LE(uint32_t(v.data.size()));
    w.Text(v.data);
  }
  bytes += values.unparsed;
  return bytes;
}

}  // namespace plat::registry
