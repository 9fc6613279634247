/* QMRLib: the S/MIME engine of the secure-mail viewer. Objects cross this
 * boundary as handles; texts and buffers the engine hands out are freed with
 * qmjSMIME_free (the same function as qmjSMIME_FreeData). */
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
  SMIME_ERR_KEY_EXCHANGE = 201,
  SMIME_ERR_PWD_CANCELLED = 501,
  SMIME_ERR_PWD_WRONG = 502,
  SMIME_ERR_NO_MEMORY = 503,
  SMIME_ERR_NO_CERT_KEY = 504,
  SMIME_ERR_CERT_CANCELLED = 512,
  SMIME_ERR_MIME_PARSE = 601,
  SMIME_ERR_INVALID_CERT = 701
};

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

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

/* Heap bytes of the engine (malloc), released with free. */
struct QmjFree {
  void operator()(void* p) const { std::free(p); }
};
using QmjHeapText = std::unique_ptr<char, QmjFree>;
using QmjHeapBytes = std::unique_ptr<unsigned char, QmjFree>;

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
  std::string WorkText;
  std::string OrigMessage;
  std::string ResultMessage;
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
#endif

PLAT_BEGIN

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
 * followed by the opened content: the content's first line continues the last
 * header line, and the front ends read it that way. */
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
QMR_API int qmjSMIME_ExtractCertInfo(const unsigned char* der, int length, const KTO_Certificate* cert,
                                     KTO_CERT_INFO* info);

PLAT_END
