// The steps the request, the elevated request, the re-request and the
// renewal run in common after their own start.
#pragma once
#include "cert_request/request_common.h"
#include "issued_store/store_step.h"

#include <string>
#include <utility>

namespace qvcs::certreq {

// One request's arguments (the page's buffers; the address is cut in place).
struct RequestArgs {
  int port = 0;
  char* caAddress = nullptr;
  char* refNum = nullptr;
  char* authCode = nullptr;
  int caType = 0;
  int option = 0;
  char* caCertDn = nullptr;
  char* caServerDn = nullptr;
  int medium = 0;
  int copyToDevice = 0;
  const char* profileDir = nullptr;  // elevated: the caller's profile folder
  const char* waitName = nullptr;    // the %s of text 10257
};

// What differs between the request's variants.
struct Codes {
  bool elevated = false;
  bool reRequest = false;
  Preparation preparation = Preparation::kRequest;
  const store::FlowColumn* column = nullptr;
};
inline const Codes kPlainCodes{false, false, Preparation::kRequest, &store::kRequestInProcess};
inline const Codes kElevatedCodes{true, false, Preparation::kElevatedRequest, &store::kRequestElevated};
inline const Codes kReRequestCodes{false, true, Preparation::kReRequest, &store::kReRequest};

// Steps 1-10 of the request: 0, -1, or the key encryption's toolkit code.
int RunRequest(QVSession* s, const Codes& codes, RequestArgs& a);
// The store step's record of what the exchange returned; tokenPin is the
// bank token's reset PIN, or empty.
store::IssuedItems Items(const ProtocolOutputs& out, const CaRow& row, const char* password,
                         const char* tokenPin = "");
// The store step: its code and message reach the session only when it
// fails, so a success leaves the session's code as it was.
store::StoreOutcome StoreIntoSession(QVSession* s, const store::FlowColumn& column, const store::IssuedItems& items,
                                     int medium);
// The protocol client's codes of a failed request (or re-request) and key
// update exchange.
constexpr int kCmpRequestFailed = 211, kCmpUpdateFailed = 212;
// A two-pair answer whose key-management half the CA refused while it issued
// and confirmed the signing pair, handed out with the exchange's failure
// (code is the protocol client's, exchangeFailed the operation's own).
bool OnlySigningHalfIssued(const ProtocolOutputs& out, int medium, int code, int exchangeFailed);
// The signing pair is stored; the session tells of the refused half, with
// the CA's answer after it. -1.
int KmHalfRefused(QVSession* s, int code, const char* text);
// The key sets or token keys an exchange made (and handed out), when a step
// after it fails: the CA certified them, but nothing of the user's names them.
// They are known by the container names and token ids the exchange gave
// back; nothing that bears a name or id of the old pair a key update renews
// is touched. A certificate enters the MY store or the token only in the
// store step, so only after that step ran is one removed there (on a CSP by
// the new certificate's issuer and serial, on a token by the new id).
void RemoveNew(int medium, const std::string& oldSignContainer, const std::string& oldKmContainer,
               const KTO_BIN& oldSignId, const KTO_BIN& oldKmId, const ProtocolOutputs& out, bool storeRan);
// RemoveNew when the flow ends before the new pair is stored.
struct NewKeysUnlessStored {
  NewKeysUnlessStored(int medium, const ProtocolOutputs& out, std::string oldSignContainer = {},
                      std::string oldKmContainer = {}, KTO_BIN oldSignId = {}, KTO_BIN oldKmId = {})
      : medium(medium),
        out(out),
        oldSignContainer(std::move(oldSignContainer)),
        oldKmContainer(std::move(oldKmContainer)),
        oldSignId(oldSignId),
        oldKmId(oldKmId) {}
  int medium;
  const ProtocolOutputs& out;
  std::string oldSignContainer, oldKmContainer;
  KTO_BIN oldSignId, oldKmId;  // point into the old pair's record, which outlives this
  bool storeRan = false, stored = false;
  NewKeysUnlessStored(const NewKeysUnlessStored&) = delete;
  NewKeysUnlessStored& operator=(const NewKeysUnlessStored&) = delete;
  ~NewKeysUnlessStored() {
    if (!stored) RemoveNew(medium, oldSignContainer, oldKmContainer, oldSignId, oldKmId, out, storeRan);
  }
};
// The validity text as the session's message.
void PutValidity(QVSession* s, const char* validity);
// The medium of a request: the IC card for the court types, else the
// location dialog (-2017, -2016). 0 or -1.
int ChooseMedium(QVSession* s, int caType, int& medium);

int RequestCertificateForUAC(QVSession* s, RequestArgs& a);
int RequestCertificateForPlain(QVSession* s, RequestArgs& a);

}  // namespace qvcs::certreq
