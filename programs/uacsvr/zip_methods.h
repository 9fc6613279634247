// The broker's unzip: an archive extracted into a folder, both confined, and
// every entry's target confined before anything is written.
#pragma once
#include <string>

namespace uac {

// 0 extracted; -1 when a path is refused, the archive cannot be read, or an
// entry would leave the folder, is a link or lands on a refused place
// (nothing is written then); -2 when a write fails part way.
int BrokerUnzip(const std::string& zip, const std::string& dir);

}  // namespace uac
