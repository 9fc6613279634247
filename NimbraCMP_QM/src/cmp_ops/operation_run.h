// The start that the request, re-request and key update share: the
// one-operation hold, Winsock, the records handed to the toolkit, the CA type
// read, the medium checked before any key is made, and the hardware
// information of the profiles that send it.
#pragma once
#include <tarvok/bin.h>
#include <tarvok/cmp.h>

#include <optional>
#include <string>

#include "cert_yessign_hwinfo/hwinfo.h"
#include "cmp_keys/media_keys.h"
#include "cmp_ops/frame.h"
#include "cmp_ops/media.h"

namespace nimbra::cmp {

// Where the request record takes the new keys: the request's fields or the
// key update's.
struct KeySlots {
  KTO_BIN** signPublic;
  KTO_BIN** random;
  int32_t* kmKeyID;
  KTO_BIN** kmPublic;
  KTO_BIN** domainParams;
};

class OperationRun {
  // Declared first so that the hold goes last, after every record is reset.
  const char* fn_;
  int medium_;
  ErrorReport& err_;
  OperationScope running_;
  std::optional<WinsockScope> winsock_;

 public:
  // with202: CA type 202 has a profile of its own (requests only).
  OperationRun(const char* fn, int caType, int medium, int options, bool with202, ErrorReport& err);
  OperationRun(const OperationRun&) = delete;
  OperationRun& operator=(const OperationRun&) = delete;

  // Takes the hold and checks the medium: false, with the code and text set,
  // when another operation runs, a token medium comes without its context,
  // or a KCDSA profile meets a CSP (or a token, where kcdsaRefusedOnToken).
  bool Begin(const KTO_PKCS11_CTX* token, bool kcdsaRefusedOnToken);
  // The yessign profiles collect hardware information while the keys are made.
  void StartHwInfo(HWND owner);
  // Makes the keys in a CSP and points the slots and the CA record's
  // callbacks at them: false, reported, when they could not be made.
  bool UseCspKeys(const CspKeyRequest& k, MediaKeys& keys, const KeySlots& slots, int32_t kmKeyID);
  // Makes the keys on the token and points the slots at them (the KCDSA
  // domain too): false, reported by the maker, when they could not be made.
  bool UseTokenKeys(const TokenKeyRequest& k, MediaKeys& keys, const KeySlots& slots, int* errCode, char* errMsg);
  // After the keys: the CA record's type, hardware information and medium.
  void FinishCa();
  // Connects to the CA and runs operation op over the connection, the
  // toolkit's result in rc; false, reported, when no connection could be had
  // (the new keys discarded, the token's session closed when closeSession).
  bool Exchange(MediaKeys& keys, const char* host, int port, int op, bool closeSession, int& rc);

  const bool single;
  const int low;
  const CaProfile profile;
  const int options;  // the caller's, without the software-key bit where the profile has none
  ResultRecord result;
  KTO_CMP_REQUEST req{};
  KTO_CMP_CA ca{};

 private:
  // Emptied only once the hold is taken: another operation's are not touched.
  std::optional<DomainParamsScope> params_;
  tarvok::OwnedBin hwInfo_;
  HwInfoRun hw_;
};

}  // namespace nimbra::cmp
