// A PKCS#11 module of our own for what a software token cannot show: vendor
// KCDSA mechanisms and key type, odd C_Initialize answers, write-protected
// and login-free tokens, the cloud module's arguments, a chosen serial, lying
// lengths, and a log of every call to check their order.
#pragma once
#include <p11-kit-1/p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FAKE_P11_API __attribute__((visibility("default")))

/* FAKE_P11_SIGNER, read at C_Initialize: a PEM file with a certificate and
 * its RSA key. The token then holds the certificate and the key pair under
 * id 01, and CKM_RSA_PKCS signs and verifies for real with that key. */

/* Back to defaults: no objects, empty log, one slot with a token that needs
 * login, serial "0123456789ABCDEF". */
FAKE_P11_API void fake_p11_reset(void);
/* Settings by name:
 *   init_rv       answer of C_Initialize (default 0)
 *   token_flags   flags of the token information (default CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED)
 *   login_rv      answer of C_Login (default 0)
 *   slots         slots with a token (default 1; 0: none)
 *   bad_first     1: the first slot's C_GetTokenInfo fails
 *   sign_len      signature length (default 64)
 *   encrypt_len   ciphertext length (default 256)
 *   random_rv     answer of C_GenerateRandom (default 0)
 *   value_len     when not 0: the length C_GetAttributeValue reports for CKA_VALUE
 *   lie_len       when not 0: the length C_GetAttributeValue reports for attribute lie_type
 *   lie_type      the attribute lie_len lies about
 *   find_any      1: a search answers every object, whatever its template
 *   find_repeat   when not 0: a search answers this handle, find_count times
 *   find_new      when not 0: after the objects it matched, a search answers
 *                 this many new handles, each read as the first object it matched
 *   find_count    how often find_repeat is answered
 *   setattr_rv    answer of C_SetAttributeValue (default 0)
 *   logout_rv     answer of C_Logout (default 0) */
FAKE_P11_API void fake_p11_set(const char* name, unsigned long value);
FAKE_P11_API void fake_p11_set_serial(const char* sixteen);
/* Adds a token object; its handle. */
FAKE_P11_API CK_OBJECT_HANDLE fake_p11_add_object(const CK_ATTRIBUTE* attrs, CK_ULONG count);
FAKE_P11_API unsigned long fake_p11_object_count(void);
/* Handles C_FindObjects has answered since the reset. */
FAKE_P11_API unsigned long fake_p11_found_count(void);
/* The PIN of the last C_Login (kept out of the log and off the heap). */
FAKE_P11_API const char* fake_p11_last_pin(void);
/* The data of the last C_Sign (valid until the next call into the module). */
FAKE_P11_API const unsigned char* fake_p11_sign_input(unsigned long* length);
/* The calls so far, one line each, and clears the log. */
FAKE_P11_API const char* fake_p11_take_log(void);

#ifdef __cplusplus
}
#endif
