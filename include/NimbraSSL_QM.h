/* NimbraSSL_QM: the secure channel client. Its codecs and byte buffers (C
 * heap: malloc/free), and the session-key encoders with which the web
 * security API protects page data (toolkit heap: KTO_free). */
#pragma once
#include <plat/base.h>

#include <stdint.h>

#define ZRSSL_API PLAT_API

/* ---- session keys ---- */

/* One direction's session keys. The owner allocates the five buffers with the
 * toolkit allocator (mac_key 20 bytes, key and init_vector 40, the randoms
 * 32), zeroes them and sets both codes to 255; the encoders only read it. */
typedef struct QVCipherSpec {
  uint8_t block_algorithm; /* 21, 31, 32, 33, 34, 35, 36 or 37; 255 unset */
  uint8_t hash_algorithm;  /* MAC hash: 1, 11 or 21; 255 unset */
  unsigned char* mac_key;
  unsigned char* key;
  unsigned char* init_vector;
  unsigned char* client_random;
  unsigned char* server_random;
  uint16_t sequence_num; /* network byte order */
} QVCipherSpec;

/* Results: 0; -1 bad arguments, no ";" in the text, an unusable MAC part, an
 * unknown MAC hash when encrypting, no memory; -2 unknown block code or a
 * cipher failure; -3 an unusable cipher part or a MAC failure when
 * decrypting; -4 the MAC does not match. Outputs are new toolkit buffers
 * (KTO_free) with one NUL after them; on failure *out is null. */
ZRSSL_API int ZRQV_Encrypt_Base64(const QVCipherSpec* spec, char** out, int* outLength, const unsigned char* plain, int plainLength);
ZRSSL_API int ZRQV_Encrypt_Base64_2(const QVCipherSpec* spec, char** out, int* outLength, const unsigned char* plain, int plainLength);
ZRSSL_API int ZRQV_Decrypt_Base64(const QVCipherSpec* spec, unsigned char** out, int* outLength, const char* text, int textLength);
ZRSSL_API int ZRQV_Decrypt_Base64_Rev_XOR(const QVCipherSpec* spec, unsigned char** out, int* outLength, const char* text, int textLength);
/* The same entry as ZRQV_Decrypt_Base64_Rev_XOR. */
ZRSSL_API int ZRQV_Decrypt_Base64_2(const QVCipherSpec* spec, unsigned char** out, int* outLength, const char* text, int textLength);
/* Always -1; writes nothing. */
ZRSSL_API int ZRQV_Decrypt_Base64_REP(const QVCipherSpec* spec, unsigned char** out, int* outLength, const char* text, int textLength);
ZRSSL_API int ZRQV_Encrypt_NoMacNoEncoding(const QVCipherSpec* spec, unsigned char** out, int* outLength, const unsigned char* data, int dataLength);
ZRSSL_API int ZRQV_Decrypt_NoMacNoEncoding(const QVCipherSpec* spec, unsigned char** out, int* outLength, const unsigned char* data, int dataLength);

/* The fixed-key hex cipher of the session manager's key values. Its pass
 * phrase and IV are the machine settings HexKeyPhrase and HexKeyIV (REG_SZ)
 * under HKLM\SOFTWARE\Brenmoor\NimbraSSL, built-in values when absent.
 * Encryption: 0 and, when out is given, exactly the lower-case hex digits
 * copied into it (no terminator). Decryption: with out, 0 and the plain bytes
 * (no terminator); without, the plain length. -1 on every failure. */
ZRSSL_API int ZRQV_Encryption_Hex(char* out, const unsigned char* in, int length);
ZRSSL_API int ZRQV_Decryption_Hex(unsigned char* out, const char* hex, int length);

/* ---- codecs (the caller sizes the outputs) ---- */

/* 4 characters per started group of 3 bytes and a NUL; 0 and "" for length <= 0. */
ZRSSL_API int ZRSSL_Encode_Base64(char* out, const unsigned char* in, int length);
/* Bytes written, or -1 (some output may be written before the fault shows). */
ZRSSL_API int ZRSSL_Decode_Base64(unsigned char* out, const char* in, int length);
/* Two upper-case digits per byte, then a NUL. */
ZRSSL_API void ZRSSL_Encode_Hex(char* out, const unsigned char* in, int length);
/* length / 2 bytes; digits are 0-9 and A-F only. */
ZRSSL_API int ZRSSL_Decode_Hex(unsigned char* out, const char* hex, int length);

/* ---- byte buffers ---- */

typedef struct ZRSSL_DATA {
  int32_t size;        /* at least 1 in every record the constructors return */
  unsigned char* data; /* exactly size bytes, owned by the record */
} ZRSSL_DATA;

typedef struct ZRSSL_DATA_LIST {
  ZRSSL_DATA* data;             /* owned by the node */
  struct ZRSSL_DATA_LIST* next; /* the rest of the list, or null */
} ZRSSL_DATA_LIST;

/* PEM text of data under label (at most 52 characters): its length, or -1
 * for a missing argument or a longer label (nothing written). */
ZRSSL_API int ZRSSL_Write_PEM_String(const char* label, const ZRSSL_DATA* data, char* out);
ZRSSL_API ZRSSL_DATA* ZRSSL_Read_DATA_From_PEM(const char* pem);
ZRSSL_API ZRSSL_DATA* ZRSSL_New_Data(int size, const unsigned char* source);
ZRSSL_API ZRSSL_DATA* ZRSSL_Duplicate_Data(const ZRSSL_DATA* data);
ZRSSL_API ZRSSL_DATA* ZRSSL_Merge_Data(const ZRSSL_DATA* first, const ZRSSL_DATA* second);
ZRSSL_API int ZRSSL_Free_Data(ZRSSL_DATA* data);
ZRSSL_API ZRSSL_DATA_LIST* ZRSSL_New_DataList(ZRSSL_DATA* first);
ZRSSL_API int ZRSSL_Free_DataList(ZRSSL_DATA_LIST* list);
ZRSSL_API ZRSSL_DATA_LIST* ZRSSL_Copy_DataList(const ZRSSL_DATA_LIST* list);

/* ---- secure channel client ---- */

/* The caller's signing record (key types 8 and 12): the library calls sign
 * with the certificate's key-algorithm parameters, the toolkit signature
 * number and the 36-byte hash; sign leaves a new toolkit buffer in *signature
 * (released with KTO_free) and returns its length, negative on failure.
 * cleanup runs when the handshake ends, whatever its result. */
typedef struct ZRSSL_SIGNING_RECORD {
  void (*cleanup)(struct ZRSSL_SIGNING_RECORD* record);
  int (*sign)(struct ZRSSL_SIGNING_RECORD* record, const ZRSSL_DATA* keyParams, int signatureId,
              const unsigned char hash[36], unsigned char** signature);
  unsigned char* result; /* released with KTO_free when the handshake ends */
} ZRSSL_SIGNING_RECORD;

/* The caller's operations record (key type 10): sign as above, then close. */
typedef struct ZRSSL_OPERATIONS_RECORD {
  int (*sign)(struct ZRSSL_OPERATIONS_RECORD* record, const ZRSSL_DATA* keyParams, int signatureId,
              const unsigned char hash[36], unsigned char** signature);
  void (*close)(struct ZRSSL_OPERATIONS_RECORD* record);
} ZRSSL_OPERATIONS_RECORD;

/* Certificate selection: CA names (may be null); out chain (client
 * certificate first); out private key (software keys); out key type; out CSP
 * handle; the handshake's 4,508-byte scratch block; signing record; first
 * pass-through value; 1; operations record; second and third pass-through
 * values. 1 on success, or -7, -5, -3, -2 or another failure. */
typedef int (*ZRSSL_SelectCertificate)(ZRSSL_DATA_LIST* caNames, ZRSSL_DATA_LIST** chain, ZRSSL_DATA** privateKey,
                                       uint8_t* keyType, uint32_t* cspHandle, void* scratch,
                                       ZRSSL_SIGNING_RECORD* signingRecord, int passThrough1, int one,
                                       ZRSSL_OPERATIONS_RECORD* operationsRecord, int passThrough2, int passThrough3);
/* Server certificate check: negative rejects the server. */
typedef int (*ZRSSL_CheckServer)(ZRSSL_DATA_LIST* chain);
/* Key exchange kind 2: a key pair (new records) under the given parameters
 * (null: make parameters), and 48 bytes of shared secret. 0 or a toolkit code. */
typedef int (*ZRSSL_DhKeyPair)(const ZRSSL_DATA* params, ZRSSL_DATA** privateValue, ZRSSL_DATA** publicValue,
                               ZRSSL_DATA** paramsOut);
typedef int (*ZRSSL_DhDerive)(const ZRSSL_DATA* privateValue, const ZRSSL_DATA* serverValue, const ZRSSL_DATA* params,
                              ZRSSL_DATA** secret);

/* The client configuration, fields in the order the caller knows them. */
typedef struct ZRSSL_CLIENT_CONFIG {
  uint8_t version_major;
  uint8_t version_minor;
  ZRSSL_DATA* suites;      /* two bytes per code, as the caller stores them */
  ZRSSL_DATA* compression; /* one byte 0 */
  int32_t timeout;         /* seconds; 0 = blocking */
  int32_t append_mac_address;
  ZRSSL_SelectCertificate select_certificate;
  ZRSSL_CheckServer check_server; /* null: the PKI core's trusted roots judge */
  ZRSSL_SIGNING_RECORD* signing_record;
  int32_t pass_through1;
  int32_t reserved1;
  ZRSSL_OPERATIONS_RECORD* operations_record;
  int32_t pass_through2;
  int32_t pass_through3;
  int32_t use_server_params;
  ZRSSL_DhKeyPair dh_key_pair;
  ZRSSL_DhDerive dh_derive;
  /* 0 (as made): a server that chooses a key-exchange kind 2 suite is refused
   * with alert 40 and -140, since nothing binds its key-exchange value to its
   * certificate; 1: the caller accepts such an unauthenticated channel. */
  int32_t allow_unauthenticated_kind2;
} ZRSSL_CLIENT_CONFIG;

typedef struct ZRSSL_CONTEXT ZRSSL_CONTEXT;

/* The text transport of ZRSSL_Http_Client: posts request under path and
 * fills response (8,192 bytes) with a NUL-terminated text; negative: failure. */
typedef int (*ZRSSL_HttpTransport)(void* first, void* second, const char* path, const char* request, char* response);

/* version: {major, minor}. Null when memory runs out. */
ZRSSL_API ZRSSL_CLIENT_CONFIG* ZRSSL_Init_Client_Config(const uint16_t* suites, int count, int timeout,
                                                        const unsigned char version[2],
                                                        ZRSSL_SelectCertificate selection, ZRSSL_CheckServer check);
ZRSSL_API int ZRSSL_Free_Client_Config(ZRSSL_CLIENT_CONFIG* config);
/* A new context (existing null) or the existing one re-initialised with a
 * new socket (its session is kept for resumption). Null on failure. */
ZRSSL_API ZRSSL_CONTEXT* ZRSSL_Init_Client_Context(ZRSSL_CLIENT_CONFIG* config, ZRSSL_CONTEXT* existing,
                                                   const char* identity, int socket,
                                                   ZRSSL_SIGNING_RECORD* signingRecord, int passThrough,
                                                   ZRSSL_OPERATIONS_RECORD* operationsRecord);
ZRSSL_API int ZRSSL_Free_SSL_Context(ZRSSL_CONTEXT* context);
/* The handshake over the context's socket: 0, or the negative code. */
ZRSSL_API int ZRSSL_Client(ZRSSL_CONTEXT* context);
/* The handshake carried as text by transport: 0, a negative code, or the
 * transport's negative result. */
ZRSSL_API int ZRSSL_Http_Client(ZRSSL_CONTEXT* context, void* first, void* second, ZRSSL_HttpTransport transport);
