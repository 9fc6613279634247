// Storing an issued certificate and its keys on the medium the user chose,
// with the fallbacks to the hard disk that keep an issued key from being lost,
// and the offer to copy a hard-disk entry to a device afterwards. The
// request, re-request and renewal flows run the same step; what differs
// between them is one column of FlowColumn.
#pragma once
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <plat/base.h>
#include <plat/crypt.h>

#include <string>

namespace qvcs::store {

// CertLocation codes the step tells apart.
constexpr int kHard = 0, kRemovable = 1, kICCard = 2, kCSP = 3, kUsbFirst = 5, kUsbLast = 7, kPKCS11 = 8, kPhone = 9,
              kMobileService = 10;

// Texts and captions.
constexpr int kCaptionNotice = 1424, kCaptionConfirm = 1369, kTextDriveFallback = 20289, kTextFileNotSaved = 20285,
              kTextCardFallback = 20192, kTextCourtCard = 20345, kTextPhone = 20292, kTextToken = 20293,
              kTextAlsoHard = 10202, kTextCopyOffer = 10227, kTextCopyFailed = 20343, kTextLocationCancelled = 20294,
              kTextLocationNone = 20295;
// The caption the re-request's phone question shows, spelt as the system shows it.
inline constexpr char kInformationCaption[] = "Infomation";

// How a flow's deletion of an older hard-disk entry is called.
enum class HardDelete { kByStoreType, kByStoreTypeGivenProfile, kPlain };

// One column of the per-flow differences.
struct FlowColumn {
  int driveFailureText = kTextDriveFallback;
  bool searchDrive = true;      // false: the drive the flow names (renewal)
  bool driveBridge = false;     // drive writes through the bridge when the process needs it
  bool usbUsesResetPin = true;  // false: the token is written with an empty PIN
  bool phoneQuestionAlways = false;
  int phoneQuestionCaption = kCaptionConfirm;  // 0: kInformationCaption
  int cspFailureCode = -752;
  bool hardBridge = false;  // hard-disk writes through the bridge when the process needs it
  bool hardBridgeBesideProfile = true;  // false: the profile's store (type 5) is written plainly
  HardDelete hardDelete = HardDelete::kByStoreType;
  bool deviceCopy = true;
};
extern const FlowColumn kRequestInProcess, kRequestElevated, kReRequest, kRenewal;

struct Bytes {
  const unsigned char* data = nullptr;
  int length = 0;
  bool empty() const { return !data || length <= 0; }
};

// What the flow hands the store step.
struct IssuedItems {
  std::string subject;
  std::string deletionName;  // empty: DeletionName(subject)
  Bytes signCert, signKey, kmCert, kmKey, caCerts, random;
  std::string validity;
  int caType = 0;     // low 8 bits of CAType
  int storeType = 1;  // HardCertType
  const char* password = nullptr;
  const char* tokenPin = nullptr;
  // Windows CSP medium.
  std::string cspName, signContainer, kmContainer;
  HCRYPTPROV signProv = 0, kmProv = 0;
  HCRYPTKEY signKeyHandle = 0, kmKeyHandle = 0;  // used up when their certificate is stored
  // PKCS#11 medium.
  KTO_PKCS11_CTX* pkcs11 = nullptr;
  Bytes signKeyId, kmKeyId;
  // Renewal: the drive the old certificate was read from.
  std::string renewalDrive;
  // Elevated request: the caller's profile folder.
  std::string profileDir;
};

struct StoreOutcome {
  int result = 0;          // 0 success, -1 the flow fails
  int medium = 0;          // where the certificate went (0 after a fallback)
  bool fellBack = false;   // the hard disk took it after a device failed
  bool offerCopy = false;  // the user chose the hard disk and the flow offers the device copy
};

// 101, 120 and 213.
bool IsPrivateCa(int caType);
// The name an older entry of the subject is deleted under.
std::string DeletionName(const std::string& subject);

// Step 1's write on a known drive with plain calls: 0, or -1 with the store's
// error (the older entry put back).
int WriteToDrive(const std::string& drive, const IssuedItems& in, zrqv::ErrorOut err);

// The store step for the chosen medium; err: the session's fields or the
// elevated request's record, with the field's size.
StoreOutcome StoreIssued(const FlowColumn& column, HWND owner, zrqv::ErrorOut err, const IssuedItems& in, int medium);

}  // namespace qvcs::store

// The device copy offered after a hard-disk store: 0 (copied, declined or
// nothing to do) or -1; only its location dialog's failures are written to
// errText (1,024 bytes) and errCode.
int RequestCertificateForDevice(HWND parent, int caType, int storeType, int nAvailableStorage, const char* szProviders2,
                                const char* szProviders1, const char* subject, const unsigned char* signCert,
                                int signCertLen, const unsigned char* signKey, int signKeyLen,
                                const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey, int kmKeyLen,
                                const unsigned char* random, int randomLen, const unsigned char* caCerts,
                                int caCertsLen, const char* password, char* errText, int* errCode);
