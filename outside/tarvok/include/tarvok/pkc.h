/* PKC family: the VID of the identity check. */
#pragma once
#include <tarvok/common.h>

#define KTO_PKC_ERR_ARGUMENT 36001
#define KTO_PKC_ERR_ENCODE 36002
#define KTO_PKC_ERR_DIGEST 36003

/* vid = H(H(DER SEQUENCE { idn PrintableString, randomNum BIT STRING })) with
 * the toolkit digest id. 0, 36001, 36002, 36003. */
KTO_API int KTO_PKC_ComputeVID(KTO_BIN* vid, int digestId, const char* idn, const KTO_BIN* random);

/* The SubjectPublicKeyInfo of a DER certificate: the BIT STRING's key bytes
 * into publicKey, the algorithm's parameters (DER, empty when absent or NULL)
 * into params, and the key kind (1 RSA, 3 DSA, 11 KCDSA, 0 another). Any
 * output may be null. 0; 36001 bad argument; 36002 not a certificate. */
KTO_API int KTO_PKC_GetPubKeyInfo(const KTO_BIN* certificate, KTO_BIN* publicKey, KTO_BIN* params, int* keyKind);

/* The VID of a DER certificate: the identify-data otherName (1.2.410.200004.10.1.1)
 * of its subjectAltName, SEQUENCE { realName UTF8String, userInfos SEQUENCE OF
 * SEQUENCE { virtualID SEQUENCE { hashAlg AlgorithmIdentifier, vid OCTET STRING },
 * ... } }, first userInfo. identity (identitySize bytes, at most 511 used)
 * receives realName in the code page, terminated; *digestId the toolkit digest
 * id of hashAlg; vid the VID bytes. 0; 36001 bad argument; 36002 not a
 * certificate or no identify data; 36004 unknown digest. */
#define KTO_PKC_ERR_NO_VID 36002
#define KTO_PKC_ERR_VID_DIGEST 36004
KTO_API int KTO_PKC_GetVIDInfo(const KTO_BIN* certificate, char* identity, int identitySize, int* digestId,
                               KTO_BIN* vid);
