#include <tarvok/errors.h>
#include <tarvok/tsp.h>

namespace {

struct Reason {
  int code;
  const char* text;
};

constexpr Reason kCodec[] = {
    {KTO_ERR_CODEC_ARG, "Invalid argument"},
    {KTO_ERR_CODEC_MEMORY, "Memory allocation failed"},
    {KTO_ERR_CODEC_HEX, "Invalid hexadecimal text"},
    {KTO_ERR_CODEC_BASE64, "Invalid Base64 text"},
    {KTO_ERR_CODEC_CODESET, "Text cannot be converted between code sets"},
};

constexpr Reason kCsp[] = {
    {KTO_ERR_CSP_INIT, "Crypto provider not available"},
    {KTO_ERR_CSP_ARG, "Invalid argument"},
    {KTO_ERR_CSP_MEMORY, "Memory allocation failed"},
    {KTO_ERR_CSP_BUFFER, "Output buffer too small"},
    {KTO_ERR_CSP_DIGEST_ID, "Unknown digest algorithm"},
    {KTO_ERR_CSP_DIGEST, "Digest failed"},
    {KTO_ERR_CSP_CIPHER_ID, "Unknown cipher algorithm"},
    {KTO_ERR_CSP_MODE, "Unknown cipher mode"},
    {KTO_ERR_CSP_KEY_LENGTH, "Invalid key length"},
    {KTO_ERR_CSP_IV_LENGTH, "Invalid initialisation vector length"},
    {KTO_ERR_CSP_CIPHER, "Cipher operation failed"},
    {KTO_ERR_CSP_PADDING, "Invalid padding"},
    {KTO_ERR_CSP_BLOCKS, "Input is not a whole number of blocks"},
    {KTO_ERR_CSP_PADDING_ID, "Unknown padding scheme"},
    {KTO_ERR_CSP_MAC_ID, "Unknown MAC algorithm"},
    {KTO_ERR_CSP_MAC, "MAC computation failed"},
    {KTO_ERR_CSP_RANDOM, "Random number generation failed"},
    {KTO_ERR_CSP_KEY_KIND, "Unknown key type"},
    {KTO_ERR_CSP_KEYGEN, "Key pair generation failed"},
    {KTO_ERR_CSP_PARAMGEN, "Domain parameter generation failed"},
    {KTO_ERR_CSP_SIGN_ID, "Unknown signature algorithm"},
    {KTO_ERR_CSP_KEY, "Invalid key"},
    {KTO_ERR_CSP_SIGN, "Signature generation failed"},
    {KTO_ERR_CSP_VERIFY, "Signature verification failed"},
    {KTO_ERR_CSP_DOMAIN, "Invalid domain parameters"},
    {KTO_ERR_CSP_SCHEME, "Unknown encryption scheme"},
    {KTO_ERR_CSP_ENCRYPT, "Public key encryption failed"},
    {KTO_ERR_CSP_DECRYPT, "Private key decryption failed"},
};

constexpr Reason kIo[] = {
    {KTO_ERR_IO_ARG, "Invalid argument"},
    {KTO_ERR_IO_MEMORY, "Memory allocation failed"},
    {KTO_ERR_IO_OPEN, "File open failed"},
    {KTO_ERR_IO_READ, "File read failed"},
    {KTO_ERR_IO_WRITE, "File write failed"},
    {KTO_ERR_IO_EOF, "End of file"},
    {KTO_ERR_IO_ACCESS, "Access denied"},
    {KTO_ERR_IO_NOT_FOUND, "File not found"},
    {KTO_ERR_IO_TOO_LARGE, "File too large"},
    {KTO_ERR_IO_SEND, "Sending on the socket failed"},
    {KTO_ERR_IO_RECEIVE, "Receiving on the socket failed"},
    {KTO_ERR_IO_FRAME, "The message frame is not valid"},
    {KTO_ERR_IO_TIMEOUT, "The message did not arrive in time"},
};

template <size_t N>
const char* lookup(const Reason (&table)[N], int code) {
  for (const auto& r : table)
    if (r.code == code) return r.text;
  return "Unknown error";
}

}  // namespace

KTO_API const char* KTO_Codec_GetErrorReason(int code, int) { return lookup(kCodec, code); }
KTO_API const char* KTO_CSP_GetErrorReason(int code, int) { return lookup(kCsp, code); }
KTO_API const char* KTO_IO_GetErrorReason(int code, int) { return lookup(kIo, code); }
