/* QMRLib: the S/MIME engine of the secure-mail viewer. Objects cross this
 * boundary as handles:
 *   CSMIME       qmjSMIME_createSmimeObj ... qmjSMIME_destroySmimeObj
 *   QmjMimeObj   qmjSMIME_createMimeObjToParsing / ToComposing ...
 *                qmjSMIME_destroyMimeObj (the whole tree)
 *   MimeContent  qmjSMIME_getMimeContent ... qmjSMIME_deleteMimeContent
 * Texts and buffers the engine hands out are freed with qmjSMIME_free (the
 * same function as qmjSMIME_FreeData), except:
 *   - qmjSMIME_ToMultiChar / qmjSMIME_ToWideChar: the toolkit's KTO_free;
 *   - the empty text qmjSMIME_parsingSmimeMessage returns for an empty result
 *     is a constant: never free it (test for the empty text first).
 * Memory from qmjSMIME_calloc may be handed to the engine to free.
 *
 * The viewers once bound these by ordinal; here names alone count. Ordinals:
 * 10 getMimeContent, 11 deleteMimeContent, 12 createMimeObjToComposing,
 * 13 createMimeObjToParsing, 14 destroyMimeObj, 15 addAttribute, 16 addField,
 * 17 addBody, 18 addBoundary, 19 addSubPart, 20 composeMimeMessage,
 * 21 oneStepParsing, 100 createSmimeObj, 101 destroySmimeObj,
 * 103 parsingSmimeMessage, 104/105 get/setFrom, 106 getFromName,
 * 107 getFromEmail, 108/109 To, 110/111 Cc, 112/113 Bcc, 114/115 Date,
 * 116/117 Subject, 118/119 MessageType, 120/121 ContentEncAlg,
 * 122/123 CharSet, 124/125 TransferEncode, 126 getSignerInfo,
 * 127 getSignerInfoByIndex, 128 setSignerInfo, 129 getRecipientInfo,
 * 130 getRecipientInfoByIndex, 131 setRecipientInfo, 132 getResult, 133 free,
 * 135 Random, 136 GetErrReason, 138 calloc, 140 Base64Decoding,
 * 142 GetEncAlgString, 143 GetSignAlgString, 146 GetEnvAlgString,
 * 147 GetKEKAlgString, 160 BinToStr, 170 VerifySign, 172 FreeData,
 * 173 URLDownloadToFile, 174 CheckSigned, 175 GetMailContentType,
 * 176 VerifyCert, 200 ExtractCertInfo, 201 getKeyEncAlg, 210 ToMultiChar,
 * 211 ToWideChar, 212 IsAcceptableIEVersion, 213 IsAcceptableOSVersion,
 * 214 ReadConfig, 215 initLog, 216 CheckVista, 217 qmjSaveAttachFile. */
#pragma once
#include <plat/base.h>
#include <tarvok/asn1.h>
#include <tarvok/certinfo.h>
#include <tarvok/common.h>

#include <stdint.h>

#define QMR_API PLAT_API

/* Message kinds (bits; CSMIME.MessageType may hold several). */
enum SmimeMessageType {
  SMIME_PLAIN = 1,
  SIGNED = 2,
  SIGNED_DETACHED = 4,
  ENVELOPED = 8,
  MIMEDATA_PWD = 128,
  MIMEDATA_CERT = 256
};

/* The value of the engine's own "SMIMETYPE" header. */
enum SmimeTypeCode {
  SMIMETYPE_NONE = 0,
  SMIMETYPE_SIGNED_DATA = 1,
  SMIMETYPE_ENVELOPED_DATA = 2,
  SMIMETYPE_SIGNED_ENVELOPED_DATA = 3,
  SMIMETYPE_PWD_ENVELOPED_DATA = 4,
  SMIMETYPE_SIGNED_PWD_ENVELOPED_DATA = 5,
  SMIMETYPE_IDPWD_ENVELOPED_DATA = 6,
  SMIMETYPE_SIGNED_IDPWD_ENVELOPED_DATA = 7
};

/* The engine's result codes that it sets itself (qmjSMIME_GetErrReason gives
 * the text of every code 101-702). */
enum SmimeResultCode {
  SMIME_ERR_NO_CONTENT = 102, /* a signed mail that holds no content */
  SMIME_ERR_KEY_EXCHANGE = 201,
  SMIME_ERR_PWD_CANCELLED = 501,
  SMIME_ERR_PWD_WRONG = 502,
  SMIME_ERR_NO_MEMORY = 503,
  SMIME_ERR_NO_CERT_KEY = 504,
  SMIME_ERR_CERT_CANCELLED = 512,
  SMIME_ERR_MIME_PARSE = 601,
  SMIME_ERR_INVALID_CERT = 701
};

/* One node of a content list (qmjSMIME_getMimeContent). The list ends with a
 * node whose fields are all zero; an empty list is that node alone. Every
 * node and every buffer in it belongs to the list: give the first node to
 * qmjSMIME_deleteMimeContent. */
typedef struct MimeContent {
  int32_t nAttachment;          /* 1: an attachment */
  int32_t nInline;              /* 1: an inline image */
  char* pszContentType;         /* Content-Type value without parameters */
  char* pszFileName;            /* attachments and inline images: as the mail names it, else NULL */
  char* pData;                  /* the decoded bytes and one NUL not counted; NULL when out of memory */
  int32_t nDataLen;             /* decoded bytes (0 when pData is NULL) */
  char* pszContentId;           /* inline images: Content-ID with its angle brackets, else NULL */
  struct MimeContent* pNext;
} MimeContent;

/* A MIME tree (handle). */
typedef struct QmjMimeObj QmjMimeObj;

/* The viewer's configuration file QMJ.cfg; filled by ReadConfig. */
typedef struct QmjConfig {
  char LogDir[4096];
  char LogFile[100];
  int32_t LogLevel;
  int16_t DefaultLoc;
  char DefaultDrv[12];
  int32_t ShowSignDlg;
  int32_t reserved;
} QmjConfig;

#ifdef __cplusplus
#include <tarvok/bin.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

/* Heap bytes of the engine (malloc), released with free. */
struct QmjFree {
  void operator()(void* p) const { std::free(p); }
};
using QmjHeapText = std::unique_ptr<char, QmjFree>;
using QmjHeapBytes = std::unique_ptr<unsigned char, QmjFree>;

/* A text that several members hold at once: copying one member into another
 * shares the bytes, and a member given a new text lets go of its old one
 * alone. Reads as a constant std::string. */
class QmjSharedText {
 public:
  QmjSharedText() = default;
  explicit QmjSharedText(std::string text) { *this = std::move(text); }
  QmjSharedText& operator=(std::string text) {
    text_ = text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text));
    return *this;
  }
  const std::string& str() const { return text_ ? *text_ : Empty(); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  const char* c_str() const { return str().c_str(); }
  const char* data() const { return str().data(); }
  size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  size_t find(std::string_view what, size_t from = 0) const { return str().find(what, from); }
  friend bool operator==(const QmjSharedText& a, const QmjSharedText& b) { return a.str() == b.str(); }
  friend bool operator==(const QmjSharedText& a, std::string_view b) { return a.str() == b; }

 private:
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const std::string> text_;
};

/* One verified signer. */
struct SignerInfo {
  int32_t Status = 0;
  char Issuer[1024] = {};
  char Serial[65] = {};
  char VerifyText[1027] = {};
  int32_t CertLen = 0;
  QmjHeapBytes Cert;  /* DER */
  int32_t DataLen = 0;
  QmjHeapBytes Data;
};

/* One recipient whose key opened the content; Key is never handed out and is
 * wiped when the entry goes. */
struct RecipientInfo {
  char Issuer[1024] = {};
  char Serial[64] = {};
  tarvok::OwnedBin Cert;
  tarvok::OwnedBin Key;
};

/* The mail's "X-QMJ_CERTVERIFY" request. */
struct CertVerifyReq {
  int32_t Type = 0;
  QmjHeapText Value;
  QmjHeapText Extra; /* stays null */
};

/* The S/MIME object of one received mail. The front ends read To, Subject,
 * OrigMessage, ResultMessage, MessageType, Result, ErrorPagePath and
 * SymKeyDecrypted directly; everything else goes through the exports. The
 * member operations are the engine's own (not exported). */
struct CSMIME {
  std::string From;
  std::string To;
  std::string Cc;
  std::string Bcc;
  std::string Date;
  std::string Subject;
  std::string PwdMessage;
  /* The three share one text until a parse gives ResultMessage its own. */
  QmjSharedText WorkText;
  QmjSharedText OrigMessage;
  QmjSharedText ResultMessage;
  int32_t MessageType = SMIME_PLAIN;
  int32_t ContentEncAlg = -1;
  int32_t KeyEncAlg = -1;
  int32_t Result = 0;
  int32_t PwdHashAlg = 0;
  std::vector<SignerInfo> SignerInfos;
  std::vector<RecipientInfo> RecipientInfos;
  char CharSet[50] = "euc-kr";
  char TransferEncode[50] = "base64";
  QmjHeapText BannerPath;
  char DownloadDir[1024] = {};
  QmjHeapText PwdImagePath;
  QmjHeapText ErrorPagePath;
  int32_t DownloadReady = 0;
  int32_t SymKeyDecrypted = 0;
  std::unique_ptr<::CertVerifyReq> CertVerifyReq;
  HWND OwnerWindow = 0;
  /* A download folder this object's parses use, and the handle by which the
   * object counts as one of the folder's users (in any process); the last
   * user to go clears the folder. */
  struct DownloadUse {
    std::string dir;
    HANDLE users;
  };
  std::vector<DownloadUse> DownloadsUsed;
  /* Shared with a front end that may give up on the mail (its window goes):
   * once it holds true, a download in progress stops and the parse ends at
   * its next step, before any further prompt, with SMIME_ERR_PWD_CANCELLED. */
  std::shared_ptr<const std::atomic<bool>> Cancel;
  bool Cancelled() const { return Cancel && Cancel->load(); }

  CSMIME();
  ~CSMIME();
  CSMIME(const CSMIME&) = delete;
  CSMIME& operator=(const CSMIME&) = delete;

  void AddSignerInfo(SignerInfo info);
  void AddRecipientInfo(RecipientInfo info);
  /* First entry whose Issuer and Serial equal the texts byte for byte, or null. */
  SignerInfo* FindSignerInfo(const char* issuer, const char* serial);
  RecipientInfo* FindRecipientInfo(const char* issuer, const char* serial);
  /* The entry at a zero-based index, or null. */
  SignerInfo* SignerInfoAt(int index);
  RecipientInfo* RecipientInfoAt(int index);
  void ClearSignerInfos();
  void ClearRecipientInfos();
  void SetResultMessage(const std::string& text) { ResultMessage = text; }
  void SetResult(int32_t code) { Result = code; }
  /* The value with its RFC 2047 words decoded; empty for an empty or malformed value. */
  static std::string DecodeHeaderValue(const std::string& value);
  /* Reads WorkText's headers into the object, fetches its downloads, then
   * verifies and decrypts until a plain MIME text remains: that text (also in
   * ResultMessage), or an empty text with Result set. */
  std::string parsing(int dialog_thread, HWND owner);
};
#else
typedef struct CSMIME CSMIME;
#endif

PLAT_BEGIN

/* MIME trees. */
/* With a counted buffer: the tree of the buffer (raw blocks of a SMIMETYPE
 * message expanded), text unused; else the tree of the NUL-terminated text.
 * NULL when memory runs out. */
QMR_API QmjMimeObj* qmjSMIME_createMimeObjToParsing(const char* text, const KTO_BIN* buffer);
QMR_API QmjMimeObj* qmjSMIME_createMimeObjToComposing(void);
QMR_API void qmjSMIME_destroyMimeObj(QmjMimeObj* entity);
/* One level: each part of the text becomes a sub-entity holding it raw. */
QMR_API void qmjSMIME_oneStepParsing(QmjMimeObj* entity, const char* text);
/* Composition. A field without parameters; a parameter of the last field (none:
 * ignored); the body ("base64": the length bytes of data encoded in lines of
 * 76 with CR LF after each; else data up to its NUL, length unused); the
 * boundary ("--" put first); a deep copy of the sub-entity (the caller keeps
 * and destroys its own). The int results mean nothing (0). */
QMR_API void qmjSMIME_addField(QmjMimeObj* entity, const char* name, const char* value);
QMR_API void qmjSMIME_addAttribute(QmjMimeObj* entity, const char* name, const char* value);
QMR_API int qmjSMIME_addBody(QmjMimeObj* entity, const char* data, int length, const char* transferEncoding);
QMR_API int qmjSMIME_addBoundary(QmjMimeObj* entity, const char* boundary);
QMR_API int qmjSMIME_addSubPart(QmjMimeObj* entity, const QmjMimeObj* sub);
/* The message text (qmjSMIME_free), cut at a NUL inside a body; NULL when
 * memory runs out. */
QMR_API char* qmjSMIME_composeMimeMessage(const QmjMimeObj* entity);

/* The decoded parts of a tree, depth first (qmjSMIME_deleteMimeContent); the
 * list does not refer to the tree. NULL only when memory runs out. */
QMR_API MimeContent* qmjSMIME_getMimeContent(const QmjMimeObj* entity);
QMR_API void qmjSMIME_deleteMimeContent(MimeContent* first);

/* A new S/MIME object holding the mail (length 0: up to its NUL; a text
 * without CR has its LF made CR LF and one CR LF added), or NULL. */
QMR_API CSMIME* qmjSMIME_createSmimeObj(const char* text, int length);
QMR_API void qmjSMIME_destroySmimeObj(CSMIME* obj);
/* Parses the object's mail (CSMIME::parsing), the two flags setting the
 * engine's ID-and-password and multi-view modes for it. Returns a new copy of
 * the text (qmjSMIME_free), its length in *outLen when given; an empty text is
 * a constant "" of length 0 that must NOT be freed; null when memory runs out.
 * The outcome is qmjSMIME_getResult. For a mail with a "SMIMETYPE" header the
 * text is the mail's header lines without their closing line break, directly
 * followed by the opened content, whose first line would run on from the last
 * header line: a front end reads the content apart from the header text. */
QMR_API char* qmjSMIME_parsingSmimeMessage(CSMIME* obj, int dialogThread, HWND owner, int idPasswordMode, int* outLen,
                                           int multiView);
/* SmimeMessageType bits; 0 for a NULL object. */
QMR_API int qmjSMIME_getMessageType(CSMIME* obj);
/* The result of the last step; -1 for a NULL object. */
QMR_API int qmjSMIME_getResult(CSMIME* obj);
QMR_API void qmjSMIME_free(void* p);
QMR_API void qmjSMIME_FreeData(void* p);
/* 1 and a copy of the body (exactly its length, qmjSMIME_free) in *out when the
 * text is a signed-data S/MIME entity; 0 (out untouched) otherwise. */
QMR_API int qmjSMIME_CheckSigned(CSMIME* obj, const char* text, KTO_BIN* out);
/* A new text for a result code (qmjSMIME_free); selector 0 or 1 reaches the
 * PKI core's texts only. NULL only when memory runs out. */
QMR_API char* qmjSMIME_GetErrReason(int code, int selector);
/* 0, or -1 when the file cannot be opened (the record is zeroed either way). */
QMR_API int ReadConfig(const char* path, QmjConfig* out);
QMR_API void qmjSMIME_initLog(int unused, const char* log_dir, const char* file_prefix, int level);

/* Utility exports. */
/* *out = the decoded bytes (qmjSMIME_free); a text that decodes to nothing
 * gives as many zero bytes as it has characters. The length, or -1 when
 * memory runs out or an argument is missing. */
QMR_API int qmjSMIME_Base64Decoding(char** out, const char* text, int length);
/* Display names of algorithm codes into the caller's buffer (at least 32
 * bytes); a code without a name leaves it unchanged (GetSignAlgString
 * writes an empty text). */
QMR_API void qmjSMIME_GetEncAlgString(int code, char* out);
QMR_API void qmjSMIME_GetSignAlgString(int code, char* out);
QMR_API void qmjSMIME_GetEnvAlgString(int code, char* out);
QMR_API void qmjSMIME_GetKEKAlgString(int code, char* out);
/* *out = lower-case hex of the bytes (qmjSMIME_free), *outLen = 2 * length;
 * returns the length, or 0 (out null) when memory runs out or the length
 * is negative or too large. */
QMR_API int qmjSMIME_BinToStr(const unsigned char* data, int length, char** out, int* outLen);
/* *out = length random bytes (KTO_free); 0, 503 when memory runs out, -1
 * when the generator fails (out null). */
QMR_API int qmjSMIME_Random(int length, char** out);
/* Fetches an http or https address into the file (NULL: a new temporary
 * file, whose name is not returned); 0 when the file is there afterwards, -1
 * otherwise. A failed transfer leaves no file; an earlier one stays. The
 * third argument is not read. */
QMR_API int qmjSMIME_URLDownloadToFile(const char* url, const char* target, int unused);
/* *type = the CMS content type of a Base64 block (3 enveloped, 6 encrypted
 * data); 0, -1 when memory runs out, or a PKI core code. */
QMR_API int qmjSMIME_GetMailContentType(int length, const char* text, int* type);
/* The toolkit's certificate information of the decoded certificate, or of the
 * DER bytes when cert is null; the toolkit's code. */
/* Verifies a Base64 signed block, records its signer in the object and hands
 * out a copy of the content (qmjSMIME_free) when out is given: 0, or -1 when
 * the signer could not be recorded. Shows a notice window for 1.5 s first. */
QMR_API int qmjSMIME_VerifySign(CSMIME* obj, int length, const char* data, char** out);
/* Validates the certificate's path ("any-policy", the certificate stores):
 * 0, -1 when its names cannot be read, else the result of the path message
 * (the message in the caller's 1,024-byte buffer). */
QMR_API int qmjSMIME_VerifyCert(const KTO_Certificate* cert, int mode, int unused, char* message);
/* Whether the signer at index stands for the mail's sender: 1 when its
 * certificate names the From or the Sender address, 0 when it names other
 * addresses only, -1 when it names none (or there is no such signer). */
QMR_API int qmjSMIME_SignerIsSender(CSMIME* obj, int index);
QMR_API int qmjSMIME_ExtractCertInfo(const unsigned char* der, int length, const KTO_Certificate* cert,
                                     KTO_CERT_INFO* info);

/* The S/MIME object's fields. Getters: a new copy (qmjSMIME_free), NULL for a
 * NULL object or when memory runs out. Setters store a copy (NULL: empty);
 * CharSet and TransferEncode keep at most 49 bytes, cut at a character. */
QMR_API char* qmjSMIME_getFrom(CSMIME* obj);
QMR_API char* qmjSMIME_getTo(CSMIME* obj);
QMR_API char* qmjSMIME_getCc(CSMIME* obj);
QMR_API char* qmjSMIME_getBcc(CSMIME* obj);
QMR_API char* qmjSMIME_getDate(CSMIME* obj);
QMR_API char* qmjSMIME_getSubject(CSMIME* obj);
QMR_API int qmjSMIME_setFrom(CSMIME* obj, const char* text);
QMR_API int qmjSMIME_setTo(CSMIME* obj, const char* text);
QMR_API int qmjSMIME_setCc(CSMIME* obj, const char* text);
QMR_API int qmjSMIME_setBcc(CSMIME* obj, const char* text);
QMR_API int qmjSMIME_setDate(CSMIME* obj, const char* text);
QMR_API int qmjSMIME_setSubject(CSMIME* obj, const char* text);
/* From's display name: with "<" and a double quote in From, the text between
 * the first two quotes; else the whole From. */
QMR_API char* qmjSMIME_getFromName(CSMIME* obj);
/* From's address: with "<", the text after it up to ">" (or the end); else
 * the whole From. */
QMR_API char* qmjSMIME_getFromEmail(CSMIME* obj);
QMR_API int qmjSMIME_setMessageType(CSMIME* obj, int type);
QMR_API int qmjSMIME_getContentEncAlg(CSMIME* obj);
QMR_API int qmjSMIME_setContentEncAlg(CSMIME* obj, int alg);
QMR_API int qmjSMIME_getKeyEncAlg(CSMIME* obj);
QMR_API char* qmjSMIME_getCharSet(CSMIME* obj);
QMR_API int qmjSMIME_setCharSet(CSMIME* obj, const char* text);
QMR_API char* qmjSMIME_getTransferEncode(CSMIME* obj);
QMR_API int qmjSMIME_setTransferEncode(CSMIME* obj, const char* text);

/* Signer and recipient look-ups. The outs start as -1, NULL and 0; an entry
 * with a certificate gives its status (recipients: the object's content
 * algorithm, and by index also its key algorithm) and a copy of the
 * certificate (qmjSMIME_free) with its length. By index (from 0), the
 * signer's verification text also goes into text (1,027 bytes) when given. */
QMR_API void qmjSMIME_getSignerInfo(CSMIME* obj, const char* issuer, const char* serial, int* status,
                                    unsigned char** cert, int* certLen);
QMR_API void qmjSMIME_getSignerInfoByIndex(CSMIME* obj, int index, int* status, unsigned char** cert, int* certLen,
                                           char* text);
/* Appends a signer: issuer (1,023 bytes kept), serial (64), certificate and
 * second blob copied, verification text (1,026). */
QMR_API void qmjSMIME_setSignerInfo(CSMIME* obj, int status, const char* issuer, const char* serial,
                                    const unsigned char* cert, int certLen, const unsigned char* data, int dataLen,
                                    const char* text);
QMR_API void qmjSMIME_getRecipientInfo(CSMIME* obj, const char* issuer, const char* serial, int* contentAlg,
                                       unsigned char** cert, int* certLen);
QMR_API void qmjSMIME_getRecipientInfoByIndex(CSMIME* obj, int index, int* contentAlg, int* keyAlg,
                                              unsigned char** cert, int* certLen);
/* Appends a recipient: issuer, serial (63 bytes kept), certificate and key
 * copied (the key is never handed out and is wiped with the entry). */
QMR_API void qmjSMIME_setRecipientInfo(CSMIME* obj, const char* issuer, const char* serial,
                                       const unsigned char* cert, int certLen, const unsigned char* key, int keyLen);

/* Zeroed memory of count * size bytes that qmjSMIME_free releases; NULL when
 * the product overflows or memory runs out. */
QMR_API void* qmjSMIME_calloc(int count, int size);
/* Code-page text conversions (code page 0 or less: 949 when the machine has
 * it, else 932, else the ANSI code page). New zeroed buffers from the
 * toolkit's allocator: release them with KTO_free. NULL on failure. */
QMR_API char* qmjSMIME_ToMultiChar(const char16_t* text, int codePage);
QMR_API char16_t* qmjSMIME_ToWideChar(const char* text, int codePage);
/* 1 when the machine's browser version ("IE" under HKLM\SOFTWARE\Microsoft\
 * Internet Explorer\Version Vector) is at least the minimum, read as numbers;
 * 0 when the value is missing. */
QMR_API int IsAcceptableIEVersion(const char* minimum);
/* "Win95": 1; "Win2000": 1 on NT 5 or later; any other text: 1; 0 when the
 * version cannot be read. */
QMR_API int IsAcceptableOSVersion(const char* name);
/* The elevation bridge's CheckVista, forwarded. */
QMR_API int CheckVista(int mode);

/* Checks an attachment (hex text of its bytes) against the sender's block with
 * the password; mode 1 then writes the bytes to the path (which the caller
 * has confined), mode 0 writes nothing. 0; -1 for a wrong digest, no password
 * or no memory; 601 for a header without its "X-QM_KEY: " line; 201 for a
 * cipher number other than 10, 12, 13, 24; 34310 / 34330 when the key or the
 * block cannot be decrypted; else the toolkit's code. */
QMR_API int qmjSaveAttachFile(const char* header, const char* password, const char* block, const char* path,
                              const char* attachment, int mode);

PLAT_END
