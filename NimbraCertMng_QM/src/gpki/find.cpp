// Matching entries by subject.
#include "gpki/find.h"

#include <OskelPKIX_QM.h>
#include <Tarvok.h>
#include <plat/text.h>

#include <cstring>
#include <memory>

#include "gpki/walk.h"
#include "npki/listing.h"

namespace certmng::gpki {

void ForEachMatch(const std::string& root, const char* dn,
                  const std::function<bool(const std::string&, const std::string&)>& found) {
  // One record on the heap serves all certificates; it is cleared before each use so that no field
  // of the previous entry remains.
  auto info = std::make_unique<KTO_CERT_INFO>();
  for (int certClass : {1, 2}) {
    const std::string dir = ClassDir(root, certClass);
    bool go = true;
    ForEachStem(dir, [&](const std::string& stem) {
      tarvok::OwnedBin cert;
      if (!npki::ReadCertFile<char>(FileOf(dir, stem, "_sig.cer"), &cert)) return true;
      std::memset(info.get(), 0, sizeof *info);
      if (KTO_ExtractCertInfo(0, nullptr, cert.get()->data, static_cast<int>(cert.get()->length), 1, info.get()) != 0)
        return true;
      if (plat::CompareNoCase(info->subjectDN, dn) != 0) return true;
      // Returning false ends only the walk of this directory. The flag carries the stop out to the
      // class loop, so Class2 is not searched after a stop in Class1.
      go = found(dir, stem);
      return go;
    });
    if (!go) return;
  }
}

}  // namespace certmng::gpki
