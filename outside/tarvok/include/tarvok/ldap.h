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

/* Object kinds and the attribute read for each. */
#define KTO_LDAP_CA_CERT 1  /* cACertificate;binary */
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
