/* OskelPKIX_QM: the PKI core library. One function layer over the crypto
 * toolkit; results 0 for success, otherwise a toolkit code or one of the
 * library's own ranges (KTO_GetErrReason gives the English text of any). */
#pragma once
#include <plat/base.h>
#include <tarvok/common.h>

#include <stdint.h>

#define OSKEL_API PLAT_API

/* ---- library frame, language and error texts ---- */

/* Releases memory that this library or the toolkit handed out; null is accepted. Always 0. */
OSKEL_API int KTO_MemFree(void* p);
/* Static English text of an error code of the library or the toolkit; selector 0 or 1. */
OSKEL_API const char* KTO_GetErrReason(int code, int selector);
/* The stored language id (0 until one is set). */
OSKEL_API WORD ZRQV_GetLanguage(void);
/* Stores the language id and loads its language library (Korean for 1042,
 * English otherwise). Always 0. */
OSKEL_API int ZRQV_SetLanguage(int language);
/* Loads text textId of the loaded language library (loading the one of
 * language when none is): into dialog item itemId of dialog when itemId is
 * not 0, and into out (size bytes) when out is given. The text's length, or
 * -1 no language library, -2 no memory, -3 no such text, -4 neither target. */
OSKEL_API int ZRQV_LoadString(int language, HWND dialog, int textId, int itemId, char* out, unsigned size);
/* Frees the language library: 0, or -1 when freeing fails (the handle is kept). */
OSKEL_API int FreeNimbraLangLibrary(void);

/* ---- files (descriptors of the runtime library's kind) ---- */

/* Open flags. */
#define KTO_O_RDONLY 0x0000
#define KTO_O_WRONLY 0x0001
#define KTO_O_RDWR 0x0002
#define KTO_O_APPEND 0x0008
#define KTO_O_CREAT 0x0100
#define KTO_O_TRUNC 0x0200
#define KTO_O_EXCL 0x0400
#define KTO_O_BINARY 0x8000

/* Result codes of the file layer (toolkit IO range). */
#define KTO_FILE_ERR_INVALID_ARGUMENT 8001
#define KTO_FILE_ERR_MEMORY 8003
#define KTO_FILE_ERR_NOTHING_READ 8030
#define KTO_FILE_ERR_ACCESS_DENIED 8031
#define KTO_FILE_ERR_NOT_FOUND 8032

/* A descriptor (0 or more) or -1. A file the flags create is created read-only. */
OSKEL_API int KTO_File_Open(const char* path, int flags);
OSKEL_API int KTO_File_OpenW(const WCHAR* path, int flags);
/* Creates or truncates the file, readable and writable; descriptor or -1. */
OSKEL_API int KTO_File_Create(const char* path);
/* 0 exactly size bytes read, 8030 nothing read, -1 fewer bytes or failure. */
OSKEL_API int KTO_File_Read(int fd, void* buffer, int size);
/* 0 when every byte was written, else -1. */
OSKEL_API int KTO_File_Write(int fd, const void* data, int length);
/* The new position from the start, or -1; origin 0 start, 1 current, 2 end. */
OSKEL_API LONG KTO_SeekFilePos(int fd, LONG offset, int origin);
/* 0, or -1 when the descriptor was not open. */
OSKEL_API int KTO_File_Close(int fd);
/* 0 with the size (out[0] low word, out[1] high word), or -1. */
OSKEL_API int KTO_GetFileSize(const char* path, uint32_t out[2]);
/* The whole file into out (size + 1 zeroed bytes). 0, 8001, 8003, 8030, 8031, 8032 or -1;
 * release out with KTO_BIN_Reset whatever the result. */
OSKEL_API int KTO_File_ReadBinW(KTO_BIN* out, const WCHAR* path);
/* An ASN.1 time text (YYMMDDhhmmss... or YYYYMMDDhhmmss...) read as local
 * standard time (no daylight saving, summer dates too), as seconds since 1970,
 * or -1 for an impossible date. */
OSKEL_API int64_t KTO_str2time(const char* text);

/* ---- text codings ---- */

/* Percent-escapes the text into a static 256-byte buffer of the calling thread,
 * overwritten by the thread's next call (copy it). */
OSKEL_API char* KTO_escape(const char* text);
OSKEL_API void KTO_unescape(char* text);
OSKEL_API void strl2bin(const char* hex, int length, unsigned char** out, int* outLength);
OSKEL_API void str2bin(const char* hex, unsigned char** out, int* outLength);
OSKEL_API void bin2strl(const unsigned char* data, int length, char** out, int* outLength);
OSKEL_API void bin2str(const unsigned char* data, int length, char** out);
OSKEL_API char* KTO_strdupl(const char* text, int length);
OSKEL_API char* KTO_strdup(const char* text);
OSKEL_API int KTO_IsPemType(const unsigned char* data, int length);
OSKEL_API int KTO_PemToBin(const KTO_BIN* pem, KTO_BIN* der);
OSKEL_API int KTO_BinToPem(const KTO_BIN* der, const char* label, KTO_BIN* pem);
OSKEL_API void KTO_Hex2Int(const char* hex, int* value);

/* ---- hashes, ciphers and software signatures ---- */
#include <oskel/crypto.h>

/* ---- CMS records, signing, verification, encrypted-file container ---- */
#include <oskel/cms.h>

/* ---- time stamps ---- */
#include <oskel/tsp.h>

/* ---- PKCS#11 providers, tokens and their keys ---- */
#include <oskel/pkcs11.h>
/* ---- certificate and CRL store, certificate path validation ---- */
#include <oskel/store.h>
#include <oskel/pvd.h>

/* ---- password-based keys, enveloped and encrypted data, identification-number envelope ---- */
#include <oskel/envelope.h>

/* ---- Windows CSP keys, signatures and the MY store ---- */
#include <oskel/csp.h>

/* ---- file dialog and file move ---- */
#include <oskel/filedlg.h>
