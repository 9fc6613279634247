/*
 * Keeps one phone library loaded and its entry points in two tables shared by the whole process.
 * Bind drops whatever was loaded, loads the library for the kind and fills that kind's table;
 * Release empties both. Transfer and Relay return references to the live tables, so a pointer read
 * through them turns null after Release.
 */
#include "mobile/phone_library.h"

#include <plat/late_call.h>
#include <plat/fs.h>
#include <plat/module.h>
#include <program_files.h>
#include <qvUACWrapper_QM.h>

#include "helpers/helpers.h"
#include "mobile/session_tables.h"

namespace certmng::mobile {
namespace {

HMODULE g_module = 0;
TransferEntries g_transferEntries;
RelayEntries g_relayEntries;

// The slot is overwritten even on a miss, so an absent export leaves it null.
template <class F>
bool Find(F*& slot, const char* name) {
  slot = plat::ExportOf<F>(g_module, name);
  return slot != nullptr;
}

bool BindTransfer() {
  TransferEntries& e = g_transferEntries;
  bool ok = Find(e.Tranx2PC, "Tranx2PC");
  // Find stands left of && so that every name is still looked up after an earlier miss.
  ok = Find(e.Tranx2Phone, "Tranx2Phone") && ok;
  ok = Find(e.GetCert, "GetCert") && ok;
  ok = Find(e.GetKey, "GetKey") && ok;
  ok = Find(e.SetCert, "SetCert") && ok;
  ok = Find(e.SetKey, "SetKey") && ok;
  return ok;
}

bool BindRelay() {
  RelayEntries& e = g_relayEntries;
  // The result is dropped because this export is optional; Sign checks the pointer before using
  // it.
  Find(e.XcGetSignatureChain, "XcGetSignatureChain");
  bool ok = Find(e.XcInitEx, "XcInitEx");
  ok = Find(e.XcGetSignature, "XcGetSignature") && ok;
  ok = Find(e.XcInitLoginEx, "XcInitLoginEx") && ok;
  ok = Find(e.XcGetSignatureLogin, "XcGetSignatureLogin") && ok;
  ok = Find(e.XcClose, "XcClose") && ok;
  ok = Find(e.XcSessionClose, "XcSessionClose") && ok;
  return ok;
}

}  // namespace

HMODULE PhoneModule() { return g_module; }
const TransferEntries& Transfer() { return g_transferEntries; }
const RelayEntries& Relay() { return g_relayEntries; }

std::string LibraryPath(int kind) {
  if (kind == kKindTransfer) {
    char folder[MAX_PATH] = {0};
    if (!qvSHGetFolderPath(0, CSIDL_SYSTEM, 0, 0, folder) || !folder[0]) return "UbiKeyWin32.dll";
    std::string path = folder;
    // The separator is added only when missing, so a folder with or without its final backslash
    // gives the same path.
    if (path.back() != '\\') path += '\\';
    return path + "UbiKeyWin32.dll";
  }
  if (kind == kKindRelay) {
    char programs[MAX_PATH] = {0};
    zrqv::ProgramFilesPath(programs);
    return zrqv::MakerDir(programs) + "\\Tarvok Mobile Relay\\Halvix.dll";
  }
  return {};
}

void Release() {
  g_transferEntries = {};
  g_relayEntries = {};
  if (g_module) FreeLibrary(g_module);
  g_module = 0;
}

bool Bind(int kind) {
  Release();
  if (kind != kKindTransfer && kind != kKindRelay) return true;
  // With a full path, this flag makes Windows look for the library's own dependencies in its
  // folder first.
  g_module = LoadLibraryExA(LibraryPath(kind).c_str(), 0, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!g_module) return false;
  if (kind == kKindTransfer ? BindTransfer() : BindRelay()) return true;
  // A partly filled table is never left behind: one missing required export unloads the library
  // again.
  Release();
  return false;
}

}  // namespace certmng::mobile
