// Owners of the OpenSSL objects the toolkit makes: each frees with the call
// OpenSSL pairs with its constructor. Every part of the toolkit takes its
// owners from here.
#pragma once
#include <openssl/bn.h>
#include <openssl/bio.h>
#include <openssl/cmp.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tarvok {

// The deleter that calls Free.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using OwnedBy = std::unique_ptr<T, FreeWith<Free>>;

inline void FreePkcs7Stack(STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); }
inline void FreeSafeBagStack(STACK_OF(PKCS12_SAFEBAG) * s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }

// Keys and their operations.
using Pkey = OwnedBy<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = OwnedBy<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using P8Info = OwnedBy<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
// Numbers (cleared on free: they may be private).
using Bn = OwnedBy<BIGNUM, BN_clear_free>;
using BnCtx = OwnedBy<BN_CTX, BN_CTX_free>;
// Ciphers.
using CipherPtr = OwnedBy<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtx = OwnedBy<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
// Certificates, lists and their parts.
using X509Ptr = OwnedBy<X509, X509_free>;
using CrlPtr = OwnedBy<X509_CRL, X509_CRL_free>;
using GeneralNames = OwnedBy<GENERAL_NAMES, GENERAL_NAMES_free>;
using NameConstraintsPtr = OwnedBy<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free>;
using ObjectPtr = OwnedBy<ASN1_OBJECT, ASN1_OBJECT_free>;
// Messages and their containers.
using BioPtr = OwnedBy<BIO, BIO_free>;
using CmsPtr = OwnedBy<CMS_ContentInfo, CMS_ContentInfo_free>;
using P7Ptr = OwnedBy<PKCS7, PKCS7_free>;
using P12Ptr = OwnedBy<PKCS12, PKCS12_free>;
using SafeBag = OwnedBy<PKCS12_SAFEBAG, PKCS12_SAFEBAG_free>;
using Pkcs7Stack = OwnedBy<STACK_OF(PKCS7), FreePkcs7Stack>;
using SafeBagStack = OwnedBy<STACK_OF(PKCS12_SAFEBAG), FreeSafeBagStack>;
using Pbe2Param = OwnedBy<PBE2PARAM, PBE2PARAM_free>;
using Pbkdf2Param = OwnedBy<PBKDF2PARAM, PBKDF2PARAM_free>;
using PbeParam = OwnedBy<PBEPARAM, PBEPARAM_free>;
// The CMP client's context and messages.
using CmpCtxPtr = OwnedBy<OSSL_CMP_CTX, OSSL_CMP_CTX_free>;
using CmpMsgPtr = OwnedBy<OSSL_CMP_MSG, OSSL_CMP_MSG_free>;

}  // namespace tarvok
