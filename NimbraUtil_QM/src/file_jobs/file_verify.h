// File verifying's inner steps, for the multi-file list and the tests.
#pragma once
#include <NimbraUtil_QM.h>

namespace util {

// The certificate paths of every signer, by the verifyOption's level bits; 0
// or the first failing validation's code.
int _do_cert_verify(int verifyOption, KTO_CMS_SIGNED_DATA* signedData);
// Fills one entry per listed file (new array: _free_file_list). 0 or -1.
int _do_verify_file_list(int verifyOption, const char* fileList, SignedFileEntry** entries, int* count, int* errCode,
                         char* errText);
void _free_file_list(SignedFileEntry* entries, int count);
// The signature bytes of a detached-signature text: hex when it begins with
// '3', Base64 with 'M', else none.
bool DetachedSignature(std::string_view text, KTO_BIN* out);

}  // namespace util
