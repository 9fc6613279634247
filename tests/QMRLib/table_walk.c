/* The engine's export table as a C caller of the shipped library sees it:
 * every name is found with dlsym, and each kind of result is released by the
 * rule the header states (the sanitizers' leak check runs at exit). Written in
 * C with its own declarations, as a front end built against names alone. */
#define _GNU_SOURCE /* dlvsym */
#include "table_walk.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* The list is looked up by name, so its order does not matter. Adding or removing a name also
   means changing the count that table_test.cpp expects. */
static const char* const kNames[] = {
    "qmjSMIME_getMimeContent", "qmjSMIME_deleteMimeContent", "qmjSMIME_createMimeObjToComposing",
    "qmjSMIME_createMimeObjToParsing", "qmjSMIME_destroyMimeObj", "qmjSMIME_addAttribute", "qmjSMIME_addField",
    "qmjSMIME_addBody", "qmjSMIME_addBoundary", "qmjSMIME_addSubPart", "qmjSMIME_composeMimeMessage",
    "qmjSMIME_oneStepParsing", "qmjSMIME_createSmimeObj", "qmjSMIME_destroySmimeObj",
    "qmjSMIME_parsingSmimeMessage", "qmjSMIME_getFrom", "qmjSMIME_setFrom", "qmjSMIME_getFromName",
    "qmjSMIME_getFromEmail", "qmjSMIME_getTo", "qmjSMIME_setTo", "qmjSMIME_getCc", "qmjSMIME_setCc",
    "qmjSMIME_getBcc", "qmjSMIME_setBcc", "qmjSMIME_getDate", "qmjSMIME_setDate", "qmjSMIME_getSubject",
    "qmjSMIME_setSubject", "qmjSMIME_getMessageType", "qmjSMIME_setMessageType", "qmjSMIME_getContentEncAlg",
    "qmjSMIME_setContentEncAlg", "qmjSMIME_getKeyEncAlg", "qmjSMIME_getCharSet", "qmjSMIME_setCharSet",
    "qmjSMIME_getTransferEncode", "qmjSMIME_setTransferEncode", "qmjSMIME_getSignerInfo",
    "qmjSMIME_getSignerInfoByIndex", "qmjSMIME_setSignerInfo", "qmjSMIME_getRecipientInfo",
    "qmjSMIME_getRecipientInfoByIndex", "qmjSMIME_setRecipientInfo", "qmjSMIME_getResult", "qmjSMIME_free",
    "qmjSMIME_FreeData", "qmjSMIME_Random", "qmjSMIME_GetErrReason", "qmjSMIME_calloc", "qmjSMIME_Base64Decoding",
    "qmjSMIME_GetEncAlgString", "qmjSMIME_GetSignAlgString", "qmjSMIME_GetEnvAlgString",
    "qmjSMIME_GetKEKAlgString", "qmjSMIME_BinToStr", "qmjSMIME_VerifySign", "qmjSMIME_URLDownloadToFile",
    "qmjSMIME_CheckSigned", "qmjSMIME_GetMailContentType", "qmjSMIME_VerifyCert", "qmjSMIME_ExtractCertInfo",
    "qmjSMIME_ToMultiChar", "qmjSMIME_ToWideChar", "IsAcceptableIEVersion", "IsAcceptableOSVersion", "ReadConfig",
    "qmjSMIME_initLog", "CheckVista", "qmjSaveAttachFile"};

int qmr_export_count(void) { return (int)(sizeof(kNames) / sizeof(kNames[0])); }

/* Read straight out of memory the library fills, so the order and width of the fields must match
   the library's own struct. The compiler cannot notice a mismatch here. */
typedef struct {
  int32_t nAttachment, nInline;
  char *pszContentType, *pszFileName, *pData;
  int32_t nDataLen;
  char* pszContentId;
  void* pNext;
} Content;
/* Passed to the library by address, so its layout has to match as well. */
typedef struct {
  uint32_t length;
  unsigned char* data;
} Bin;

/* Appends to the text already in `report`, which must therefore be terminated beforehand. A
   message that does not fit is cut short and still terminated; once the buffer is full, later ones
   are dropped. The return value of the walk still counts them. */
static void Note(char* report, size_t size, const char* format, ...) {
  size_t used = strlen(report);
  if (used + 1 >= size) return;
  va_list args;
  va_start(args, format);
  vsnprintf(report + used, size - used, format, args);
  va_end(args);
}

/* Declares a local function pointer with the same name as the export, and expects the handle `lib`
   in scope. A name that is not found leaves the pointer null. */
#define SYM(type, name) __typeof__(type) name = (__typeof__(type))dlsym(lib, #name)
/* Records a failure and goes on, so one run can report several. It relies on `report`, `size` and
   `failures` in the calling function, and the do/while makes it a single statement that can follow
   an `if`. */
#define CHECK(cond)                                               \
  do {                                                            \
    if (!(cond)) {                                                \
      Note(report, size, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                 \
    }                                                             \
  } while (0)

/* Returns 0 when everything held, otherwise a count of failures with the details in `report`. The
   buffer needs at least one byte, as it is terminated before anything else happens. */
int qmr_walk_table(const char* library, char* report, size_t size) {
  int failures = 0;
  report[0] = 0;
  /* RTLD_NOW resolves the library's functions at load time, so an undefined one is reported here
     and not at a later call. RTLD_LOCAL keeps its names out of the global scope, so they are
     reached through the handle. */
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    Note(report, size, "dlopen: %s\n", dlerror());
    return 1;
  }
  /* Every missing name is noted before the walk gives up, so one run shows the whole gap. */
  for (int i = 0; i < qmr_export_count(); ++i)
    if (!dlsym(lib, kNames[i])) {
      Note(report, size, "missing export %s\n", kNames[i]);
      ++failures;
    }

  SYM(void (*)(void*), qmjSMIME_free);
  SYM(void (*)(void*), qmjSMIME_FreeData);
  SYM(void (*)(void*), KTO_free); /* the toolkit's, reached through the engine's dependencies */
  SYM(void* (*)(const char*, int), qmjSMIME_createSmimeObj);
  SYM(void (*)(void*), qmjSMIME_destroySmimeObj);
  SYM(int (*)(void*, const char*), qmjSMIME_setFrom);
  SYM(char* (*)(void*), qmjSMIME_getFromName);
  SYM(char* (*)(void*), qmjSMIME_getCharSet);
  SYM(void (*)(void*, int, const char*, const char*, const unsigned char*, int, const unsigned char*, int,
               const char*),
      qmjSMIME_setSignerInfo);
  SYM(void (*)(void*, int, int*, unsigned char**, int*, char*), qmjSMIME_getSignerInfoByIndex);
  SYM(void (*)(void*, const char*, const char*, const unsigned char*, int, const unsigned char*, int),
      qmjSMIME_setRecipientInfo);
  SYM(void (*)(void*, int, int*, int*, unsigned char**, int*), qmjSMIME_getRecipientInfoByIndex);
  SYM(void* (*)(void), qmjSMIME_createMimeObjToComposing);
  SYM(void* (*)(const char*, const Bin*), qmjSMIME_createMimeObjToParsing);
  SYM(void (*)(void*), qmjSMIME_destroyMimeObj);
  SYM(void (*)(void*, const char*, const char*), qmjSMIME_addField);
  SYM(void (*)(void*, const char*, const char*), qmjSMIME_addAttribute);
  SYM(int (*)(void*, const char*, int, const char*), qmjSMIME_addBody);
  SYM(int (*)(void*, const char*), qmjSMIME_addBoundary);
  SYM(int (*)(void*, const void*), qmjSMIME_addSubPart);
  SYM(char* (*)(const void*), qmjSMIME_composeMimeMessage);
  SYM(void (*)(void*, const char*), qmjSMIME_oneStepParsing);
  SYM(Content* (*)(const void*), qmjSMIME_getMimeContent);
  SYM(void (*)(Content*), qmjSMIME_deleteMimeContent);
  SYM(void* (*)(int, int), qmjSMIME_calloc);
  SYM(char* (*)(const uint16_t*, int), qmjSMIME_ToMultiChar);
  SYM(uint16_t* (*)(const char*, int), qmjSMIME_ToWideChar);
  SYM(char* (*)(int, int), qmjSMIME_GetErrReason);
  SYM(int (*)(void*, const char*, Bin*), qmjSMIME_CheckSigned);
  /* Past this point the pointers are called without further checks, so a missing export must stop
     the walk. KTO_free is not in kNames and needs its own test; if it alone is missing, failures
     is 0 and the result is still 1. */
  if (failures || !KTO_free) {
    Note(report, size, "cannot walk the free rules\n");
    dlclose(lib);
    return failures + 1;
  }

  /* The object: texts out through qmjSMIME_free, the looked-up certificates too. */
  void* obj = qmjSMIME_createSmimeObj("From: x\nSubject: y\n\nbody\n", 0);
  CHECK(obj != NULL);
  qmjSMIME_setFrom(obj, "\"Kim\" <kim@example.com>");
  char* name = qmjSMIME_getFromName(obj);
  /* The getter returns the display name without its quotes or the address behind it. */
  CHECK(name && strcmp(name, "Kim") == 0);
  qmjSMIME_free(name);
  char* charset = qmjSMIME_getCharSet(obj);
  CHECK(charset && strcmp(charset, "euc-kr") == 0);
  /* This text goes back through qmjSMIME_FreeData and the name above through qmjSMIME_free, so
     both release functions are put to use. */
  qmjSMIME_FreeData(charset);
  const unsigned char der[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  /* The two buffers are given lengths 5 and 2, so reading back a length of 5 shows that the
     certificate was returned and not the other one. */
  qmjSMIME_setSignerInfo(obj, 7, "CN=CA", "01", der, 5, der, 2, "verified");
  qmjSMIME_setRecipientInfo(obj, "CN=CA", "02", der, 5, der, 3);
  int status = 0, len = 0, key_alg = 0;
  unsigned char* cert = NULL;
  char text[1027];
  /* The text is written into the caller's own array, while the certificate arrives as a block the
     caller has to free. */
  qmjSMIME_getSignerInfoByIndex(obj, 0, &status, &cert, &len, text);
  CHECK(status == 7 && len == 5 && cert && memcmp(cert, der, 5) == 0 && strcmp(text, "verified") == 0);
  qmjSMIME_free(cert);
  /* Cleared so that the check below proves the second getter set it. The expected -1 values
     likewise differ from the 7 and 0 still held in status and key_alg. */
  cert = NULL;
  qmjSMIME_getRecipientInfoByIndex(obj, 0, &status, &key_alg, &cert, &len);
  CHECK(status == -1 && key_alg == -1 && len == 5 && cert != NULL);
  qmjSMIME_free(cert);
  Bin signed_body = {0, NULL};
  CHECK(qmjSMIME_CheckSigned(obj, "Content-Type: application/pkcs7-mime; smime-type=signed-data\r\n\r\nMIIB\r\n",
                             &signed_body) == 1);
  qmjSMIME_free(signed_body.data);
  qmjSMIME_destroySmimeObj(obj);
  qmjSMIME_destroySmimeObj(NULL);

  /* Trees: a composed copy outlives the sub-entity it came from; the list outlives its tree. */
  void* root = qmjSMIME_createMimeObjToComposing();
  void* part = qmjSMIME_createMimeObjToComposing();
  qmjSMIME_addField(root, "Content-Type", "multipart/mixed");
  qmjSMIME_addAttribute(root, "boundary", "B");
  qmjSMIME_addBoundary(root, "B");
  qmjSMIME_addField(part, "Content-Type", "text/plain");
  qmjSMIME_addField(part, "Content-Transfer-Encoding", "base64");
  qmjSMIME_addBody(part, "hello", 5, "base64");
  qmjSMIME_addSubPart(root, part);
  /* The part is destroyed before composing, so addSubPart must have taken a copy; a kept pointer
     would be stale in the next call. */
  qmjSMIME_destroyMimeObj(part);
  char* composed = qmjSMIME_composeMimeMessage(root);
  CHECK(composed != NULL);
  qmjSMIME_destroyMimeObj(root);
  void* parsed = qmjSMIME_createMimeObjToParsing(composed, NULL);
  /* The composed text is freed before the tree is read, so the parsed tree must not point into it. */
  qmjSMIME_free(composed);
  Content* list = qmjSMIME_getMimeContent(parsed);
  qmjSMIME_destroyMimeObj(parsed);
  /* The body was added for base64 transfer and must come back as plain "hello", terminated so that
     strcmp can read it. A second list entry is expected although only one part was added. */
  CHECK(list && list->pszContentType && strcmp(list->pData, "hello") == 0 && list->pNext);
  qmjSMIME_deleteMimeContent(list);
  void* one = qmjSMIME_createMimeObjToComposing();
  /* Here an object made for composing is filled by parsing, and it goes back through the same
     destroy call as the others. */
  qmjSMIME_oneStepParsing(one, "Content-Type: multipart/mixed; boundary=\"Q\"\n\n--Q\n\nraw\n--Q--\n");
  qmjSMIME_destroyMimeObj(one);
  qmjSMIME_destroyMimeObj(NULL);
  qmjSMIME_deleteMimeContent(NULL);

  /* The engine's heap for callers, the toolkit's for the conversions. */
  char* block = (char*)qmjSMIME_calloc(4, 8);
  /* 4 times 8 is 32 bytes, so index 31 is the last one and must be zero too. */
  CHECK(block && block[31] == 0);
  qmjSMIME_free(block);
  /* A negative count must be refused; converted to an unsigned size it would be enormous. */
  CHECK(qmjSMIME_calloc(-1, 4) == NULL);
  const uint16_t hangul[] = {0xD55C, 0xAE00, 0};
  char* ansi = qmjSMIME_ToMultiChar(hangul, 0);
  CHECK(ansi && strcmp(ansi, "\xc7\xd1\xb1\xdb") == 0);
  /* If the first conversion failed, an empty string stands in for it, so the walk reports a failed
     check instead of passing null on. */
  uint16_t* wide = qmjSMIME_ToWideChar(ansi ? ansi : "", 949);
  CHECK(wide && wide[0] == 0xD55C && wide[1] == 0xAE00 && wide[2] == 0);
  KTO_free(ansi);
  KTO_free(wide);
  char* reason = qmjSMIME_GetErrReason(0, 0);
  CHECK(reason && strcmp(reason, "No Error") == 0);
  qmjSMIME_free(reason);

  /* CheckVista is the engine's own export, answering as the bridge's does. */
  SYM(int (*)(int), CheckVista);
  /* dlvsym asks for the symbol under the bridge's version tag, where the plain lookup above names
     no version. */
  int (*bridge_vista)(int) = (int (*)(int))dlvsym(lib, "CheckVista", "NIMBRA_qvUACWrapper_QM");
  /* The addresses must differ. If both lookups found the same function, comparing their answers
     below would prove nothing. */
  CHECK(CheckVista && bridge_vista && (void*)CheckVista != (void*)bridge_vista);
  if (CheckVista && bridge_vista) CHECK(CheckVista(0) == bridge_vista(0) && CheckVista(1) == bridge_vista(1));

  /* Unloaded last, because the release functions used above live in this library and its
     dependencies. */
  dlclose(lib);
  return failures;
}
