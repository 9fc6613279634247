/* LDAP family: one object from a directory server, over OpenLDAP's client
 * library. Results: 0 or a code of 34001-34019. */
#pragma once
#include <tarvok/common.h>

#define KTO_LDAP_ERR_ADDRESS 34001   /* invalid directory server address */
#define KTO_LDAP_ERR_CONNECT 34002   /* cannot connect */
#define KTO_LDAP_ERR_PROTOCOL 34003  /* protocol failure */
#define KTO_LDAP_ERR_SEARCH 34004    /* the search failed */
#define KTO_LDAP_ERR_NO_ENTRY 34006  /* no entry of that DN */
#define KTO_LDAP_ERR_URL 34007       /* the URL does not parse */
#define KTO_LDAP_ERR_TIMEOUT 34008   /* the server did not answer in time */
#define KTO_LDAP_ERR_KIND 34011      /* unknown object kind */
#define KTO_LDAP_ERR_DECODE 34012    /* the value is not the object asked for */
#define KTO_LDAP_ERR_INPUT 34013     /* missing argument */
#define KTO_LDAP_ERR_NO_RESULT 34014 /* the entry holds no such value */
#define KTO_LDAP_ERR_TOO_LARGE 34015 /* the answer holds more than 1 MiB */

/* Object kinds and the attribute read for each. */
#define KTO_LDAP_CA_CERT 1  /* cACertificate;binary */
#define KTO_LDAP_USER_CERT 2 /* userCertificate;binary (certificate calls only) */
#define KTO_LDAP_CA_OWN_CERT 145 /* userCertificate;binary of a CA's own entry (the CMP CA of type 202) */
#define KTO_LDAP_ARL 65     /* authorityRevocationList;binary */
#define KTO_LDAP_CRL 66     /* certificateRevocationList;binary */
#define KTO_LDAP_CTL 81     /* certificateTrustList;binary */

/* Time-out of one fetch (connection and each answer); null or zero: 30 s. */
typedef struct KTO_LDAP_OPTION {
  int32_t seconds;
  int32_t microseconds;
} KTO_LDAP_OPTION;

/* Reads the first value of the kind's attribute from the entry that url names:
 * "ldap://host[:port]/<DN as RFC 4516 escapes it>". The DN part is used as
 * the search base (scope base); attributes, scope and filter in the URL are
 * ignored. extra is reserved (may be null). out is reset first. */
KTO_API int KTO_LDAP_GetObject(KTO_BIN* out, const char* url, const char* extra, int kind,
                               const KTO_LDAP_OPTION* option);
/* "ldap://" + server (unless it starts with it) + "/" + the DN text as an
 * RFC 4514 DN (UTF-8, escaped), itself percent-escaped for the URL (RFC 4516),
 * into *out (toolkit allocator). server is "host[:port]" with or without the
 * scheme (KTO_LDAP_CheckServer). 0, 34001 (not a server text), 34013, 3030 (a
 * DN text that is not code page 949). */
KTO_API int KTO_LDAP_MakeURL(char** out, const char* server, const char* dnText);
/* Whether server is a server text: "host[:port]", optionally behind "ldap://"
 * or "ldaps://"; the host a DNS name, an IPv4 address or an IPv6 address in
 * brackets, the port decimal 1-65535 without leading zeros. Nothing else (no
 * DN, attributes, filter, user or blank). 0, 34001, or 34013 for null. */
KTO_API int KTO_LDAP_CheckServer(const char* server);

/* Every DER value of the kind's attribute in the entry url names (as
 * KTO_LDAP_GetObject reads it), appended to *out (set to null first;
 * KTO_BIN_LIST_Free). */
KTO_API int KTO_LDAP_GetObjectList(KTO_BIN_LIST** out, const char* url, const char* extra, int kind,
                                   const KTO_LDAP_OPTION* option);
/* The first DER value a certificate search finds. url is either a full LDAP
 * URL, whose DN, attributes, scope and filter are honoured (no DN: dnText's
 * entry; no attributes: the kind's attribute; no scope: base), or a server
 * text "host[:port]" (KTO_LDAP_CheckServer), which searches dnText's entry.
 * kind 2 reads userCertificate;binary, the others as KTO_LDAP_GetObject.
 * Answers over 1 MiB fail (34015). reserved: 0. */
KTO_API int KTO_LDAP_GetCert(KTO_BIN* out, const char* url, const char* dnText, int kind, int reserved);
/* Every DER value the same search finds, in order, into *out (null first;
 * KTO_BIN_LIST_Free); *status (may be null) gets their number. */
KTO_API int KTO_LDAP_GetCertList_Ex(KTO_BIN_LIST** out, const char* url, const char* dnText, int kind, int* status);
/* The issuer's CRL (certificateRevocationList;binary) or ARL
 * (authorityRevocationList;binary), searched as KTO_LDAP_GetCert does. */
KTO_API int KTO_LDAP_GetCRL(KTO_BIN* out, const char* url, const char* issuerDn);
KTO_API int KTO_LDAP_GetARL(KTO_BIN* out, const char* url, const char* issuerDn);
