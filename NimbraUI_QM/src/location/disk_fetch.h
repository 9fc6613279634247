// The hard-disk and removable-disk fetch: the entry test and the key opening
// that the device fetch and the certificate fetch for viewing follow too.
#pragma once
#include <NimbraCertMng_QM.h>
#include <tarvok/common.h>

#include <string_view>

#include "device_entry.h"

namespace nimui {

// The key store's arguments both disk fetches pass: the user-records table,
// the standard file, and the size of the nickname its read fills.
inline constexpr int kDiskUserRecords = 2, kDiskStandardFile = 0, kDiskNickSize = 128;

// The entry test: the subject DN's first cn (none: passes) equals the subject
// name; the issuer DN's first cn, else its first ou (neither: passes), equals
// the issuer name; a non-empty subjectDN equals the entry's subject DN. Exact
// byte comparisons.
bool EntryMatches(const char* entrySubjectDN, const char* entryIssuerDN, const char* subjectName,
                  const char* issuerName, const char* subjectDN);

// Opens a stored PKCS #8 EncryptedPrivateKeyInfo (key, *keyLen bytes, a
// 2,048-byte buffer) with the password and puts the decrypted key in its
// place; random, when given, receives the key's random value. True when it
// opened; on failure the buffer is left as it was.
bool OpenStoredKey(unsigned char* key, int32_t* keyLen, const char* password, KTO_BIN* random = nullptr);

// Copies length bytes into a record buffer of capacity bytes (zeroed first)
// and sets its length; false, nothing written, when they do not fit.
bool CopyRecordField(unsigned char* to, int32_t* toLen, int capacity, const unsigned char* from, int32_t length);

// A key counts as present when its first byte is not 0 and its length above 0.
bool KeyPresent(const unsigned char* key, int32_t keyLen);

// The key opening of a fetched record under the key choice (4: the
// key-management key first). 0 with the state word set, or -2 after code 128
// with the record freed and *out null.
int OpenRecordKeys(CertKeyDerData* record, int keyChoice, const char* password, CertKeyDerData** out,
                   int* errorCode, char* errorText);

// A store list's column value at row i, or the empty value when the column is absent.
template <class T>
T ColumnAt(T* column, int i) {
  return column ? column[i] : T{};
}

// The first row of a store list that passes test, or -1 (also for no list).
template <class List, class Test>
int FindRow(const List* l, Test test) {
  if (!l) return -1;
  for (int i = 0; i < l->nCount; ++i)
    if (test(i)) return i;
  return -1;
}

// The row of a store list a fetch may take (PickEntry): the held row's entry
// when it is of this list and passes test, else the only row that passes;
// -1 for none (also for no list), kEntryAmbiguous for two.
template <class List, class Test>
int FindOnlyRow(const List* l, int listKind, Test test) {
  if (!l) return -1;
  return PickEntry(listKind, l->nCount, test);
}

// A text of a store list, none counting as empty.
inline std::string_view TextView(const char* s) { return s ? std::string_view(s) : std::string_view(); }

}  // namespace nimui
