/*
 * Translates the CMP result codes, with 0 for success, into fixed English sentences through a
 * single switch. It keeps no state and allocates nothing: each answer is a string literal, so
 * callers may hold the pointer indefinitely and must not free it.
 */
#include <tarvok/cmp.h>

// The unnamed second argument has no influence on the text.
KTO_API const char* KTO_CMP_GetErrorReason(int code, int) {
  switch (code) {
    case 0: return "Success";
    case KTO_ERR_CMP_ARG: return "Invalid argument";
    case KTO_ERR_CMP_MEMORY: return "Memory allocation failed";
    case KTO_ERR_CMP_UNSUPPORTED: return "Operation or key algorithm not supported";
    case KTO_ERR_CMP_KEY: return "Key generation or key encoding failed";
    case KTO_ERR_CMP_CALLBACK: return "Key callback failed";
    case KTO_ERR_CMP_SEND: return "Request could not be sent";
    case KTO_ERR_CMP_RECEIVE: return "No answer from the CA";
    case KTO_ERR_CMP_FRAME: return "Malformed HTTP answer";
    case KTO_ERR_CMP_HTTP_STATUS: return "HTTP error from the CA";
    case KTO_ERR_CMP_TOO_LARGE: return "Answer too large";
    case KTO_ERR_CMP_DECODE: return "Answer is not a CMP message";
    case KTO_ERR_CMP_PROTECTION: return "Answer protection or certificate path did not verify";
    case KTO_ERR_CMP_REJECTED: return "Request rejected by the CA";
    case KTO_ERR_CMP_PROTOCOL: return "CMP protocol error";
    case KTO_ERR_CMP_KEY_MISMATCH: return "Certificate does not match the requested key";
    case KTO_ERR_CMP_TRUST: return "Trust store could not be read";
    // Codes without a case above end here, so the result is never null.
    default: return "Unknown error";
  }
}
