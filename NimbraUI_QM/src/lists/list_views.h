// The certificate lists of the dialogs: the fillers by medium, single rows,
// the lists of the information dialogs, the selected-row reader, and the
// column-click sort and activation behind the dialogs' WM_NOTIFY.
#pragma once
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <SelectUserCertState.h>
#include <plat/base.h>
#include <plat/user.h>

#include "device_entry.h"

namespace nimui {

// The certificate list of the selection templates.
constexpr int kCertListId = 3024;
// Other controls of the selection templates the code reaches by id.
constexpr int kSelectionPassword = 3013, kSelectionStatus = 3015, kSelectionGroup = 3237;

// Each row a filler adds keeps the entry it shows (ListEntry): what acts on
// a row acts on that entry, not on the first one whose names match its texts.
// A row's item data for the entry (0 when it cannot be held).
LPARAM ListEntryParam(int listKind, int index);
// The entry of a list row; listKind 0 for a row without one.
ListEntry ListEntryOf(HWND list, int row);

// The fillers: rows from index start on; hideExpired leaves expired entries out.
// Marks the signing and selection dialogs' certificate list: its kind column
// widens to its rows' texts (at insertion, and by FitKindColumn after the list
// itself grew), within the room the list leaves right of its columns.
void LetKindColumnFit(HWND list);
void FitKindColumn(HWND list);
void SetListViewPubItems_HARD_EX(HWND list, const HardCertDNList* hcl, int start, int hideExpired);
void SetListViewPriItems_HARD_EX(HWND list, const HardCertNickNameList* hcnnl, const HardCertDNList* hpcl, int start,
                                 int hideExpired);
void SetListViewPubItems_FILE_EX(HWND list, const FileCertList* fcl, int start, int hideExpired);
void SetListViewPriItems_FILE_EX(HWND list, const FileCertPEMList* fcpl, const FileCertList* fpcl, int start,
                                 int hideExpired);
void SetListViewICCardItems_EX(HWND list, const SmartCardCertList* l, int start, int hideExpired);
void SetListViewCSPItems_EX(HWND list, const CSPDNList* l, int start, int hideExpired);
void SetListViewVSCItems_EX(HWND list, const VirtualSmartCardList* l, int start, int hideExpired);
void SetListViewUSBTokenItems_EX(HWND list, const USBTokenCertList* l, int start, int hideExpired);
void SetListViewPKCS11Items_EX(HWND list, const PKCS11CertList* l, int start, int hideExpired);
void SetListViewMobilePhoneItems_EX(HWND list, const MobilePhoneCertList* l, int start, int hideExpired);

// Single rows of the filtered list modes. Nothing is added when a name or the
// date is missing, or when the row is listed already: a row of the same entry
// when one is given, else a row with the same user, issuer name and subject
// DN. The Ex form writes number (not 0) into column 7.
void SetListViewItem(HWND list, const char* policyOID, const char* subjectCN, const char* validTo,
                     const char* issuerCN, const char* subjectDN, int row, ListEntry entry = {});
void SetListViewItemEx(HWND list, const char* policyOID, const char* subjectCN, const char* validTo,
                       const char* issuerCN, const char* subjectDN, int number, int row, ListEntry entry = {});
// The recovery list's row of nine columns (7 issuer DN, 8 serial); no duplicate check.
void SetListViewRecoverItem(HWND list, const char* policyOID, const char* subjectDN, const char* issuerDN,
                            const char* serial, const char* validTo, int row);

// The lists of the information dialogs.
void SetListViewCertList(HWND list, int count, KTO_Certificate** certs, int start);
void SetListViewCertListEx(HWND list, int count, KTO_Certificate** certs, KTO_BIN** ders, int start);
void SetListViewSignerInfos(HWND list, int count, const KTO_CMS_SIGNER_INFO* first, int start);
void SetListViewSignedFiles(HWND parent, HWND list, const SignedFileEntry* entries, int count, int start);

// The first selected row's columns into the buffers given (each may be null):
// 128 bytes each, column 6 into dnSize bytes (at most 4,096), terminated and
// cut at a character. The row index, -1 for an empty list, -2 when no row is
// selected (buffers untouched).
int GetListViewSelectedItem(HWND list, char* kind, char* user, char* validTo, char* issuer, char* issuerCN,
                            char* subjectDN, char* storeType, int dnSize = 4096);
int GetListViewSelectedItem(HWND list, char* kind, char* user, char* validTo, char* issuer, char* issuerCN,
                            char* subjectDN, int dnSize = 4096);

// The dialogs pass every WM_NOTIFY here: tooltip texts, then for the list
// 3024 (while no sort runs) activation views the row and a column click
// sorts by that column. 0.
int OnListViewNotify(HWND dialog, NMHDR* header, int controlId, int location, HWND* dialogField,
                     SelectUserCertState* state);
// Shows the selected row's certificate in the viewer (status text 3015). 0.
int OnCommandView(HWND dialog, SelectUserCertState* state);

}  // namespace nimui
