// The store layouts the hard-disk and drive front-ends reach, as one table:
// the national layout (the NPKI folders), the government one in its two
// certificate classes, and the defence one, in the order their lists merge.
// The private-CA and Initech stores have fronts of their own
// (exports/private_stores.cpp).
#pragma once
#include <NimbraCertMng_QM.h>

#include <span>

struct CANameNode;

namespace certmng::fronts {

// What a list call of the fronts was given.
struct ListArgs {
  const char* drive;  // the drive fronts' drive; unused by the hard-disk ones
  bool acceptable;    // the filtered form
  int mode;
  int usage;
  CANameNode* names;
  const char* issuerText;
  bool wide;  // the national layout's wide-name listing (WideLists())
  int* errCode;
  char* errMsg;
};

// What a write of the fronts was given (the national layout takes the wide name).
struct PutArgs {
  const char* drive;
  const char* dn;
  const WCHAR* wdn;
  const unsigned char* signCert;
  int signCertLen;
  const unsigned char* signKey;
  int signKeyLen;
  const unsigned char* kmCert;
  int kmCertLen;
  const unsigned char* kmKey;
  int kmKeyLen;
  const unsigned char* caPubs;
  int caPubsLen;
  int overwrite;
  int* errCode;
  char* errMsg;
};

// One layout's calls. A null call: the layout's other row serves it, or (the
// national layout's hard-disk writes, deletes and reads) the hard-disk front
// runs a chain of its own over Program Files, LocalLow and the VirtualStore.
struct Layout {
  const char* name;
  int storeType;   // the store type a write names it by; 0 on a layout's second row
  int issuerType;  // the issuer CA type a read names it by; 0 on a second row
  int (*hardList)(const ListArgs&, HardCertDNList** out);
  int (*driveList)(const ListArgs&, FileCertList** out);
  int (*hardPut)(const PutArgs&);
  int (*drivePut)(const PutArgs&);
  int (*hardDelete)(const char* dn, int* errCode, char* errMsg);
  int (*driveDelete)(const char* drive, const char* dn, int* errCode, char* errMsg);
  int (*hardRead)(const char* dn, CertKeyDerData** out, int* errCode, char* errMsg);
};

// Every row, in merge order: national, government class 1 and 2, defence.
std::span<const Layout> Layouts();
// The row a write of that store type goes to, or null. The drive fronts write
// the national layout for store type 5 (LocalLow on the hard disk) too.
const Layout* LayoutForStoreType(int storeType);
constexpr int kNationalStoreType = 1;
constexpr int kLocalLowNationalStoreType = 5;

}  // namespace certmng::fronts
