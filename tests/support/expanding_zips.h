// Archives that expand far past their own size, made by Python at test time:
// "bomb" holds a small first entry and 1 GiB of zeros (about 5 MB on disk);
// "liar" holds the same first entry and 20 MiB of zeros whose headers declare
// 1,000 bytes, so only counting what really comes out catches it.
#pragma once
#include <filesystem>
#include <string>

#include "machine_fixture.h"

namespace nimbra::test {

inline int MakeExpandingZip(const std::string& kind, const std::filesystem::path& host) {
  static const char* script =
      "import sys, zipfile, struct\n"
      "kind, path = sys.argv[1], sys.argv[2]\n"
      "z = zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED, compresslevel=1)\n"
      "z.writestr('ok.txt', 'fine')\n"
      "if kind == 'bomb':\n"
      "    with z.open('big.bin', 'w', force_zip64=True) as f:\n"
      "        block = bytes(1 << 20)\n"
      "        for _ in range(1024):\n"
      "            f.write(block)\n"
      "    z.close()\n"
      "else:\n"
      "    z.writestr('liar.bin', bytes(20 << 20))\n"
      "    z.close()\n"
      "    data = bytearray(open(path, 'rb').read())\n"
      "    for sig, off in ((b'PK\\x03\\x04', 22), (b'PK\\x01\\x02', 24)):\n"
      "        at = data.find(sig, data.find(sig) + 1)\n"
      "        struct.pack_into('<I', data, at + off, 1000)\n"
      "    open(path, 'wb').write(data)\n";
  return RunProgram({"/usr/bin/python3", "-c", script, kind, host.string()});
}

}  // namespace nimbra::test
