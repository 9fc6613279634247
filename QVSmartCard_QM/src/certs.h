// Certificate-and-key sets on the card: count, read, write, delete.
#pragma once
#include <plat/bytes.h>

namespace zrsc {

enum class Set { NpkiSign, GpkiSign, NpkiKm, GpkiKm, Court };

// Outputs of a read: the library's buffers, released with ZRSC_Free.
struct SetOutputs {
  unsigned char** cert = nullptr;
  int* cert_len = nullptr;
  unsigned char** key = nullptr;
  int* key_len = nullptr;
  unsigned char** random = nullptr;  // null: the random value is not read
  int* random_len = nullptr;
};

struct SetInputs {
  const unsigned char* cert = nullptr;
  int cert_len = 0;
  const unsigned char* key = nullptr;
  int key_len = 0;
  const unsigned char* random = nullptr;  // written when address and length are given
  int random_len = 0;
};

int CountSets(Set set, int* count);
int ReadSet(Set set, const SetOutputs& out);
// Whether the set's key file holds a key, whether or not the set can be read:
// 0 with *held 0 when the card has no such applet or file, the file no
// record, or the key is a deleted set's zeros; 0 with *held 1; -1003, -1004,
// or -1005 when the card failed or refused a select or the read.
int HoldsSet(Set set, int* held);
int WriteSet(Set set, const SetInputs& in);
int DeleteSet(Set set);
int GetCertDN(char* dn);

// 1 NPKI, 2 GPKI, 4 defence or court CA, 0 unknown.
int CheckCertIssuer(const char* issuer_dn);

}  // namespace zrsc
