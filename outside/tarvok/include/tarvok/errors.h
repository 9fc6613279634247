/* Error codes and reason texts of the Codec, CSP and IO families. */
#pragma once
#include <tarvok/common.h>

/* Codec 3001-3999 */
#define KTO_ERR_CODEC_ARG 3001
#define KTO_ERR_CODEC_MEMORY 3002
#define KTO_ERR_CODEC_HEX 3010
#define KTO_ERR_CODEC_BASE64 3020
#define KTO_ERR_CODEC_CODESET 3030
/* CSP 6001-6999 */
#define KTO_ERR_CSP_INIT 6001
#define KTO_ERR_CSP_ARG 6002
#define KTO_ERR_CSP_MEMORY 6003
#define KTO_ERR_CSP_BUFFER 6004
#define KTO_ERR_CSP_DIGEST_ID 6010
#define KTO_ERR_CSP_DIGEST 6011
#define KTO_ERR_CSP_CIPHER_ID 6020
#define KTO_ERR_CSP_MODE 6021
#define KTO_ERR_CSP_KEY_LENGTH 6022
#define KTO_ERR_CSP_IV_LENGTH 6023
#define KTO_ERR_CSP_CIPHER 6024
#define KTO_ERR_CSP_PADDING 6025
#define KTO_ERR_CSP_BLOCKS 6026
#define KTO_ERR_CSP_PADDING_ID 6027
#define KTO_ERR_CSP_MAC_ID 6030
#define KTO_ERR_CSP_MAC 6031
#define KTO_ERR_CSP_RANDOM 6040
#define KTO_ERR_CSP_KEY_KIND 6050
#define KTO_ERR_CSP_KEYGEN 6051
#define KTO_ERR_CSP_PARAMGEN 6052
#define KTO_ERR_CSP_SIGN_ID 6060
#define KTO_ERR_CSP_KEY 6061
#define KTO_ERR_CSP_SIGN 6062
#define KTO_ERR_CSP_VERIFY 6063
#define KTO_ERR_CSP_DOMAIN 6064
#define KTO_ERR_CSP_PEER_VALUE 6065
#define KTO_ERR_CSP_SCHEME 6070
#define KTO_ERR_CSP_ENCRYPT 6071
#define KTO_ERR_CSP_DECRYPT 6072
/* IO 8001-8999 */
#define KTO_ERR_IO_ARG 8001
#define KTO_ERR_IO_MEMORY 8003
#define KTO_ERR_IO_OPEN 8010
#define KTO_ERR_IO_READ 8011
#define KTO_ERR_IO_WRITE 8020
#define KTO_ERR_IO_EOF 8030
#define KTO_ERR_IO_ACCESS 8031
#define KTO_ERR_IO_NOT_FOUND 8032
#define KTO_ERR_IO_TOO_LARGE 8040

/* Static English texts; selector 1 asks for English (the only language the
 * toolkit carries, so any selector gives English). Unknown codes of a range
 * give "Unknown error". */
KTO_API const char* KTO_Codec_GetErrorReason(int code, int selector);
KTO_API const char* KTO_CSP_GetErrorReason(int code, int selector);
KTO_API const char* KTO_IO_GetErrorReason(int code, int selector);
/* Families not written yet answer one plain text for their range until they
 * land with their own tables. */
KTO_API const char* KTO_PKC_GetErrorReason(int code, int selector);
KTO_API const char* KTO_CRL_GetErrorReason(int code, int selector);
KTO_API const char* KTO_LDAP_GetErrorReason(int code, int selector);
KTO_API const char* KTO_PKCS5_GetErrorReason(int code, int selector);
KTO_API const char* KTO_PKCS7_GetErrorReason(int code, int selector);
KTO_API const char* KTO_PKCS12_GetErrorReason(int code, int selector);
KTO_API const char* KTO_TSP_GetErrorReason(int code, int selector);
KTO_API const char* KTO_PVD_GetErrorReason(int code, int selector);
