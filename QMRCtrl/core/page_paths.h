// Which paths a page may have the control write or delete. A page is
// untrusted: it names only paths inside the per-user download and temporary
// folders of the product (judged by where the path leads), or a path the user
// chose in one of this control's file dialogs; it deletes only files this
// control wrote.
#pragma once
#include <set>
#include <string>
#include <vector>

namespace qmrctrl {

class PagePathRule {
 public:
  // <profile>\AppData\LocalLow\Brenmoor\QMJ\Download and ...\QMJ\Temp.
  static std::vector<std::string> Roots();
  // The full path of a plain target: under MAX_PATH, no link on the way or
  // in last place, not a file with other hard links; empty otherwise.
  static std::string Plain(const char* path);

  void Chose(const std::string& path);
  void Wrote(const std::string& path);
  void Deleted(const std::string& path);
  bool MayWrite(const char* path) const;
  bool MayDelete(const char* path) const;

 private:
  static std::string Key(const std::string& full);
  std::set<std::string> chosen_, written_;
};

}  // namespace qmrctrl
