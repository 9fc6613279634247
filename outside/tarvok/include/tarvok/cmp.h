/* CMP family: the certificate management protocol client over OpenSSL's CMP,
 * its three records, the socket it runs on and its error texts. Records keep
 * the byte positions of a 32-bit build (every field 32 bits there); pointers
 * are native. The caller zeroes the records and fills what its operation
 * needs; the toolkit owns every buffer it puts into the result record until
 * KTO_CMP_OpResult_Reset. */
#pragma once
#include <tarvok/common.h>

/* Operations (KTO_CMP_Client's third argument). */
#define KTO_CMP_OP_IR 1     /* initialisation request, PBM */
#define KTO_CMP_OP_CR 2     /* certification request, PBM */
#define KTO_CMP_OP_KUR 3    /* key update, signed with the old key */
#define KTO_CMP_OP_RR 5     /* revocation, signed with the key of the certificate */
#define KTO_CMP_OP_KRR 7    /* key recovery, PBM; the recovered pairs in the result */
#define KTO_CMP_OP_GENM 9   /* general message, PBM; the answer's DER in the result */

/* CMP range (42001-42199), clear of the core's time-stamp texts. */
#define KTO_ERR_CMP_ARG 42001          /* bad argument or record field */
#define KTO_ERR_CMP_MEMORY 42002
#define KTO_ERR_CMP_UNSUPPORTED 42003  /* operation or key algorithm not offered */
#define KTO_ERR_CMP_KEY 42010          /* key generation or a key field */
#define KTO_ERR_CMP_CALLBACK 42011     /* a key callback failed */
#define KTO_ERR_CMP_SEND 42020         /* the request could not be written */
#define KTO_ERR_CMP_RECEIVE 42021      /* the connection ended or failed before an answer */
#define KTO_ERR_CMP_FRAME 42022        /* the HTTP answer is malformed or not application/pkixcmp */
#define KTO_ERR_CMP_HTTP_STATUS 42023  /* the HTTP answer is not 200 */
#define KTO_ERR_CMP_TOO_LARGE 42024    /* the answer is over 1 MiB */
#define KTO_ERR_CMP_DECODE 42025       /* the answer is not a PKIMessage */
#define KTO_ERR_CMP_PROTECTION 42030   /* the answer's protection or chain did not verify */
#define KTO_ERR_CMP_REJECTED 42031     /* the CA rejected the request */
#define KTO_ERR_CMP_PROTOCOL 42032     /* any other protocol failure */
#define KTO_ERR_CMP_KEY_MISMATCH 42033 /* the certificate is not for the requested key */
#define KTO_ERR_CMP_TRUST 42034        /* the trust store could not be read */

/* Largest answer body accepted; checked before anything is allocated for it. */
#define KTO_CMP_MAX_ANSWER (1024u * 1024u)

/* Signing callback: out signature (big-endian octets as X.509 carries them),
 * in data to be signed, signature code (1 SHA-1, 7 SHA-256, 8 SHA-384,
 * 9 SHA-512 with RSA; 5 and 6 KCDSA with SHA-1 and HAS-160), key selector
 * (2 the old key, 1 the new signing key). 0 on success. */
typedef int (*KTO_CMP_SIGN_CB)(KTO_BIN* signature, KTO_BIN* data, int signatureCode, int keySelector);
/* Decryption callback of the key-management key: out plain, in cipher. 0 on success. */
typedef int (*KTO_CMP_DECRYPT_CB)(KTO_BIN* plain, KTO_BIN* cipher);

/* One entry of the key-pair callback's list. Kind 5 holds KCDSA domain parameters. */
typedef struct KTO_CMP_KEY_PARAM {
  int32_t kind;
  KTO_BIN* value;
} KTO_CMP_KEY_PARAM;

/* Key-pair callback for keys generated on a token during the exchange. */
typedef int (*KTO_CMP_GENKEYPAIR_CB)(void* context, KTO_BIN* publicKey, KTO_BIN* domainParams, KTO_BIN* keyId,
                                     void* publicHandle, void* privateHandle, int caKeyAlgorithm, int sizeCode,
                                     KTO_CMP_KEY_PARAM* list, int keyAlgorithm, KTO_BIN* caDomainParams,
                                     void* unused, int signingKey);

/* Size code of the key-pair callback: "the CA profile's size" (2,048 bits
 * for RSA, 1,024 for KCDSA). */
#define KTO_CMP_SIZE_PROFILE 11024

/* One node of the key-recovery list (result field 140): a certificate and its
 * private key (DER RSAPrivateKey, the same encoding as a software key of a
 * request); either may be null where the answer's pair lacks it. Nodes and
 * buffers are the toolkit's until KTO_CMP_OpResult_Reset. */
typedef struct KTO_CMP_KEY_PAIR {
  KTO_BIN* certificate;
  KTO_BIN* privateKey;
  struct KTO_CMP_KEY_PAIR* next;
} KTO_CMP_KEY_PAIR;

/* The request record (212 bytes in a 32-bit build). */
typedef struct KTO_CMP_REQUEST {
  /* request and re-request (operations 1 and 2) */
  char* referenceNumber;      /* 0: PBM key id */
  char* authorisationCode;    /* 4: PBM secret */
  char* requestText;          /* 8 */
  int32_t keyID;              /* 12: 1 RSA, 5 KCDSA */
  KTO_BIN* signPublicKey;     /* 16: held by callbacks when set */
  int32_t reserved20;         /* 20 */
  KTO_BIN* domainParams;      /* 24: KCDSA */
  int32_t reserved28[2];      /* 28 */
  KTO_BIN* signRandom;        /* 36: 20 bytes */
  int32_t tokenVerified;      /* 40 */
  int32_t wantKmKey;          /* 44: 1 asks for a key-management pair too */
  int32_t reserved48;         /* 48 */
  int32_t requestOption;      /* 52: bit 0 (software keys) */
  int32_t kmKeyID;            /* 56 */
  KTO_BIN* kmPublicKey;       /* 60 */
  int32_t reserved64[2];      /* 64 */
  KTO_BIN* genmAnswer;        /* 72: CA type 202 */
  KTO_BIN* caCert1;           /* 76 */
  KTO_BIN* caCert2;           /* 80 */
  /* key update (operation 3) */
  int32_t kurKeyID;           /* 84 */
  KTO_BIN* kurSignPublicKey;  /* 88 */
  int32_t reserved92;         /* 92 */
  KTO_BIN* kurDomainParams;   /* 96 */
  int32_t reserved100;        /* 100 */
  KTO_BIN* kurOldCert;        /* 104 */
  KTO_BIN* kurOldKey;         /* 108: software keys */
  int32_t reserved112;        /* 112 */
  KTO_BIN* kurSignRandom;     /* 116 */
  int32_t kurTokenVerified;   /* 120 */
  int32_t kurHaveOldKmCert;   /* 124 */
  int32_t reserved128;        /* 128 */
  int32_t kurRequestOption;   /* 132 */
  int32_t kurKmKeyID;         /* 136 */
  KTO_BIN* kurKmPublicKey;    /* 140 */
  int32_t reserved144[2];     /* 144 */
  KTO_BIN* kurOldKmCert;      /* 152 */
  KTO_BIN* kurOldCert2;       /* 156 */
  int32_t reserved160;        /* 160 */
  /* revocation (operation 5) */
  KTO_BIN* rrCert;            /* 164 */
  KTO_BIN* rrKey;             /* 168: software keys */
  int32_t rrReason;           /* 172 */
  int32_t rrHaveKmCert;       /* 176 */
  KTO_BIN* rrKmCert;          /* 180 */
  int32_t rrReason2;          /* 184 */
  KTO_BIN* rrCert2;           /* 188 */
  /* key recovery (operation 7) */
  char* recReferenceNumber;   /* 192 */
  char* recAuthorisationCode; /* 196 */
  /* general message (operation 9) */
  char* genmReferenceNumber;  /* 200 */
  char* genmAuthorisationCode;/* 204 */
  KTO_BIN* genmCaCert;        /* 208 */
} KTO_CMP_REQUEST;

/* The CA record (52 bytes in a 32-bit build). */
typedef struct KTO_CMP_CA {
  int32_t caType;                       /* 0 */
  KTO_BIN* signKeyId;                   /* 4: token request */
  void* signPublicHandle;               /* 8 */
  void* signPrivateHandle;              /* 12 */
  KTO_BIN* kmKeyId;                     /* 16 */
  void* kmPublicHandle;                 /* 20 */
  void* kmPrivateHandle;                /* 24 */
  int32_t haveHwInfo;                   /* 28 */
  KTO_BIN* hwInfo;                      /* 32 */
  int32_t medium;                       /* 36: 2 (IC card) gets 1,024-bit software keys */
  KTO_CMP_SIGN_CB signCallback;         /* 40 */
  KTO_CMP_DECRYPT_CB decryptCallback;   /* 44 */
  KTO_CMP_GENKEYPAIR_CB genKeyPairCallback; /* 48 */
} KTO_CMP_CA;

/* The result record (164 bytes in a 32-bit build). */
typedef struct KTO_CMP_RESULT {
  int32_t status;           /* 0: the PKIStatus of the last answer */
  KTO_BIN* signCert;        /* 4 */
  KTO_BIN* signKey;         /* 8: software keys, DER RSAPrivateKey */
  KTO_BIN* signCompanion;   /* 12 */
  KTO_BIN* signRandom;      /* 16 */
  int32_t reserved20;       /* 20 */
  KTO_BIN* kmCert;          /* 24 */
  KTO_BIN* kmKey;           /* 28 */
  KTO_BIN* kmCompanion;     /* 32 */
  int32_t reserved36;       /* 36 */
  KTO_BIN* caCert1;         /* 40 */
  KTO_BIN* caCert2;         /* 44 */
  int32_t reserved48[2];    /* 48 */
  KTO_BIN* kurSignCert;     /* 56 */
  KTO_BIN* kurSignKey;      /* 60 */
  KTO_BIN* kurSignCompanion;/* 64 */
  KTO_BIN* kurSignRandom;   /* 68 */
  int32_t reserved72;       /* 72 */
  KTO_BIN* kurKmCert;       /* 76 */
  KTO_BIN* kurKmKey;        /* 80 */
  KTO_BIN* kurKmCompanion;  /* 84 */
  int32_t reserved88;       /* 88 */
  KTO_BIN* kurCaCert1;      /* 92 */
  KTO_BIN* kurCaCert2;      /* 96 */
  int32_t reserved100;      /* 100 */
  KTO_BIN* reSignCert;      /* 104 */
  KTO_BIN* reSignKey;       /* 108 */
  KTO_BIN* reSignRandom;    /* 112 */
  KTO_BIN* reKmCert;        /* 116 */
  KTO_BIN* reKmKey;         /* 120 */
  int32_t reserved124;      /* 124 */
  KTO_BIN* reCaCert1;       /* 128 */
  KTO_BIN* reCaCert2;       /* 132 */
  int32_t reserved136;      /* 136 */
  void* recoveryList;       /* 140: operation 7, the first KTO_CMP_KEY_PAIR */
  KTO_BIN* genmAnswer;      /* 144 */
  int32_t reserved148;      /* 148 */
  char* errorText1;         /* 152 */
  int32_t reserved156;      /* 156 */
  char* errorText2;         /* 160 */
} KTO_CMP_RESULT;

/* Connects a TCP socket to a dotted IPv4 address and port: the socket, or a
 * negative value. */
KTO_API int KTO_Bind(const char* address, int port);
/* Closes a socket of KTO_Bind. */
KTO_API void KTO_Close(int socket);
/* Runs one operation over the connected socket: 0, or a code of the CMP range
 * (the result's texts at 152 and 160 say more where the CA or OpenSSL did). */
KTO_API int KTO_CMP_Client(KTO_CMP_RESULT* result, int socket, int operation, KTO_CMP_REQUEST* request,
                           KTO_CMP_CA* ca);
/* Frees everything the toolkit put into the result record and zeroes it. */
KTO_API void KTO_CMP_OpResult_Reset(KTO_CMP_RESULT* result);
KTO_API const char* KTO_CMP_GetErrorReason(int code, int selector);
