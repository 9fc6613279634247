// The common dialogs (comdlg32) reached late, typed by plat/shell.h: the
// module is held while this lives; each call is null when missing. A library
// opens the module in its neighbours file and hands it here.
#pragma once
#include <plat/late_call.h>
#include <plat/shell.h>

#include <utility>

namespace plat {

struct CommonDialogs {
  explicit CommonDialogs(LateModule m)
      : module(std::move(m)),
        open(PLAT_LATE_EXPORT(module.get(), GetOpenFileNameA)),
        save(PLAT_LATE_EXPORT(module.get(), GetSaveFileNameA)),
        set_error(PLAT_LATE_EXPORT(module.get(), PlatSetCommDlgExtendedError)) {}
  LateModule module;
  decltype(&GetOpenFileNameA) open = nullptr;
  decltype(&GetSaveFileNameA) save = nullptr;
  decltype(&PlatSetCommDlgExtendedError) set_error = nullptr;
};

}  // namespace plat
