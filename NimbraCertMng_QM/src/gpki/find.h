// Finding government-layout entries by the subject of their signing certificate.
#pragma once
#include <functional>
#include <string>

namespace certmng::gpki {

// Calls found(classDir, stem) for every entry of Class1, then Class2 under
// root whose "_sig.cer" subject DN text equals dn (letter case ignored);
// found answers false to stop. Unreadable certificates are passed over.
void ForEachMatch(const std::string& root, const char* dn,
                  const std::function<bool(const std::string&, const std::string&)>& found);

}  // namespace certmng::gpki
