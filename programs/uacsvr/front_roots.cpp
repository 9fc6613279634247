// Where the store front-end methods may act, beside the broker's other roots.
#include <plat/machine.h>

#include "front_methods.h"
#include "paths.h"

namespace uac {

void AddFrontRoots(std::vector<std::string>* roots) {
  const std::string sys = plat::SystemDrive();
  const std::string windows = plat::Machine().system_root;
  // The government layout lives on the drive of the Windows folder.
  roots->push_back((windows.size() >= 2 ? windows.substr(0, 2) : sys) + "\\GPKI");
  const std::string profile = plat::ProfilePath();
  for (const auto& p : ProgramFilesFolders()) {
    roots->push_back(p + "\\MPKI");
    if (!profile.empty() && p.size() > 2)
      roots->push_back(profile + "\\AppData\\Local\\VirtualStore" + p.substr(2) + "\\NPKI");
  }
  // The drives a drive store may be on: those of the private-CA store.
  for (const auto& folder : DriveStoreFolders())
    for (const char* layout : {"NPKI", "GPKI", "MPKI"}) roots->push_back(folder.substr(0, 3) + layout);
}

}  // namespace uac
