/* TSP family: RFC 3161 time-stamp requests and responses, and the TCP frame
 * they travel in (KTO_SendData/KTO_ReadData). Results: 0 or a code of the TSP
 * range 38001-38299 (the frame: the IO range). */
#pragma once
#include <tarvok/asn1.h>
#include <tarvok/common.h>

#define KTO_ERR_TSP_ARG 38001
#define KTO_ERR_TSP_MEMORY 38002
#define KTO_ERR_TSP_HASH 38003       /* unknown time-stamp digest code */
#define KTO_ERR_TSP_POLICY 38004     /* the requested policy is not a dotted identifier */
#define KTO_ERR_TSP_RESPONSE 38020   /* the response does not decode */
#define KTO_ERR_TSP_REJECTED 38021   /* status other than granted (0) or granted with modifications (1) */
#define KTO_ERR_TSP_NO_TOKEN 38022
#define KTO_ERR_TSP_TOKEN 38023      /* the token is no SignedData over a TSTInfo */
#define KTO_ERR_TSP_REQUEST 38024    /* the request given to compare with does not decode */
#define KTO_ERR_TSP_IMPRINT 38030    /* imprint or its algorithm differs from the request's */
#define KTO_ERR_TSP_NONCE 38031      /* nonce differs from the request's */
#define KTO_ERR_TSP_USAGE 38041      /* the signer's certificate lacks the critical timeStamping usage alone */
/* The checks every token passes, whatever the option: codes of the PKI core's
 * time-stamp table (38346-39999), whose texts they share. */
#define KTO_ERR_TSP_HASH_CONTENT 38440      /* the TSTInfo could not be digested */
#define KTO_ERR_TSP_CONTENT_TYPE_ATTR 38455 /* the contentType attribute is not id-ct-TSTInfo */
#define KTO_ERR_TSP_DIGEST 38470            /* messageDigest differs from the TSTInfo's digest */
#define KTO_ERR_TSP_SIGNING_CERT 38480      /* no signing-certificate attribute, or one that does not decode */
#define KTO_ERR_TSP_SIGNED_ATTRS 38490      /* no single contentType or messageDigest attribute */
#define KTO_ERR_TSP_NO_SIGNER_CERT 38510    /* the token carries no certificate of its signer */
#define KTO_ERR_TSP_SIGNER_ID 38550         /* the signing-certificate attribute names another certificate */
#define KTO_ERR_TSP_SIGNATURE 38560         /* the signature over the signed attributes does not verify */

/* The frame: IO codes. */
#define KTO_ERR_IO_SEND 8050
#define KTO_ERR_IO_RECEIVE 8051
#define KTO_ERR_IO_FRAME 8052
#define KTO_ERR_IO_TIMEOUT 8053  /* the whole frame did not arrive before the deadline */

/* Response options (bits). The token's signature is verified under every
 * option; the bit stays for the callers that pass it. */
#define KTO_TSP_VERIFY_SIGNATURE 0x01

/* A request as the PKI core fills it. */
typedef struct KTO_TSP_REQUEST {
  int hashAlgorithm;       /* time-stamp digest code (KTO_TSP_HASH_*) */
  KTO_BIN messageImprint;  /* the digest itself */
  int version;             /* 1 */
  int nonce;               /* encoded when not 0 */
  int certReq;             /* non-zero: ask for the TSA's certificate */
  char policy[64];         /* requested TSA policy as a dotted identifier, or empty */
  char reserved[64];       /* carried, not encoded */
} KTO_TSP_REQUEST;

/* The DER TimeStampReq of req into out. */
KTO_API int KTO_TSP_EncodeRequest(KTO_BIN* out, const KTO_TSP_REQUEST* req);
/* Decodes a DER TimeStampResp: the status must be granted; the token's TSTInfo
 * must carry the imprint (and algorithm) and nonce of the DER request given;
 * the token must be signed by the certificate it carries, made for time
 * stamping and named by its signing-certificate attribute (38041, 38440-38560).
 * On success token receives the token (a DER ContentInfo) and *info, when info
 * is given, the decoded TSTInfo (KTO_ASN_FreePDU with type 276). */
KTO_API int KTO_TSP_DecodeResponseEx(const KTO_BIN* response, const KTO_BIN* request, int option, KTO_BIN* token,
                                     KTO_TSTInfo** info);

/* The frame of RFC 3161 §3.3 on a connected TCP socket: a 4-byte big-endian
 * length of what follows, a flag byte (0: a time-stamp message), the message.
 * mode 0 sends that frame (the only mode). 0, or an IO code. */
KTO_API int KTO_SendData(int sock, int mode, const void* data, int length);
/* Reads one frame (flag 0 or 5, final message) into out, at most 1 MiB. 0, or an IO code. */
KTO_API int KTO_ReadData(int sock, KTO_BIN* out);
/* KTO_ReadData with one deadline, milliseconds from now, over the whole frame:
 * 8053 when it has not arrived by then, however the peer paces its bytes. */
KTO_API int KTO_ReadDataWithin(int sock, KTO_BIN* out, int milliseconds);
