// Trust lists, token lists and signature tokens arrive from directories and
// web servers: their envelope and bodies on arbitrary bytes.
#include <Tarvok.h>

#include <cstdint>
#include <cstdlib>

#include "ctl/st_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  KTO_BIN in{static_cast<uint32_t>(size), const_cast<uint8_t*>(data)};
  KTO_BIN content{}, signer{};
  KTO_BIN_LIST* listed = nullptr;
  if (KTO_CTL_DecodeSigned(&content, &signer, &listed, &in, 0, 0) != 0 && (content.length || signer.length || listed))
    std::abort();
  KTO_BIN_Reset(&content);
  KTO_BIN_Reset(&signer);
  KTO_BIN_LIST_Free(listed);

  KTO_ST_ENTRY* entries = nullptr;
  if (KTO_ST_DecodeTokenDistURL_SignValue(&entries, &in, &in) != 0 && entries) std::abort();
  KTO_ST_TokenList_Free(entries);
  entries = nullptr;
  tarvok::st::ReadTokenList({data, size}, &entries);
  KTO_ST_TokenList_Free(entries);
  KTO_ST_FILE file{"token.dll", in};
  tarvok::st::CheckFile({data, size}, file);
  KTO_ST_VerifySignToken_SignValue(&file, &in, &in);
  return 0;
}
