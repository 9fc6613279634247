// The certificate import: the wizard's state and the import of a PKCS #12
// file or a DER pair into the medium the wizard's caller named.
#pragma once
#include <NimbraCertMng_QM.h>
#include <oskel/pkcs11.h>

namespace nimui {

constexpr int kImportPfx = 1, kImportDer = 2;
constexpr int kImportSign = 1, kImportKm = 2;
constexpr int kImportErrorBytes = 1024;

// One per library: the wizard zeroes it at both ends, so no password outlives
// a call.
struct ImportWizardState {
  HWND owner;
  char newPassword[128];
  char filePassword[128];
  char path[260];
  char derPaths[4][260];  // sign certificate, sign key, KM certificate, KM key
  int format;
  int kind;
  int parts;
  HardCertDNList* hardList;
  FileCertList* publicList;
  FileCertList* privateList;
  FileCertPEMList* pairList;
  int location;
  int result;
  int editFocus;
};

ImportWizardState& ImportState();
// Wipes the whole state.
void ZeroImportState();
// The PKCS#11 context the caller hands over for location 8; an import there
// closes it, which zeroes it.
KTO_PKCS11_CTX& ImportP11Context();

// Imports what the state names; errorText (1,024 bytes) gets a text only for
// the PKCS#11 preparation failures. 0, -1 (refused, cancelled, unsupported
// location), or the failing toolkit or store function's code.
int ImportPFX(char* errorText);

}  // namespace nimui
