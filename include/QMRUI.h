/* QMRUI: the viewer dialogs of the secure-mail viewer: password prompts,
 * message boxes by text id, the attachment choices and the information
 * windows. Texts are code-page text; the machine's language picks Korean or
 * English. */
#pragma once
#include <plat/base.h>
#include <tarvok/common.h>

#include <stdint.h>

#define QMRUI_API PLAT_API

PLAT_BEGIN

/* Password (at most 50 characters, buffer at least 51 bytes). style 1: the
 * image prompt (image = banner file, prompt = message-image file); any
 * other value: the text prompt. inThread: the dialog runs on a thread of its
 * own while the caller waits. 1 entered, 0 cancelled or failed, -1 another
 * prompt is open. The buffers change only on 1. */
QMRUI_API int ZRGUI_QMJ_GetSinglePWD(HWND owner, const char* caption, const char* prompt, char* password,
                                     const char* image, int style, int inThread);
/* ID (at most 127 characters, buffer at least 128 bytes) and password. */
QMRUI_API int ZRGUI_QMJ_GetSingleIDPWD(HWND owner, const char* caption, const char* prompt, char* id,
                                       char* password, const char* image, int style, int inThread);
/* Ends the open prompt or choice with 0 and clears every busy mark. */
QMRUI_API int ZRGUI_QMJ_Clear(void);
/* A box of the library's text with the caption "TarvokVelmora" and the
 * circled i, in the caller's style; its result. */
QMRUI_API int ZRGUI_QMJ_MessageBox(HWND owner, int textId, UINT style);
/* 1 confirmed (*choice 1 open, 0 save), 0 cancelled or failed, -1 busy. */
QMRUI_API int ZRGUI_QMJ_OpenSave(HWND window, const char* fileName, int32_t* choice);
/* names: ";"-separated. 1 confirmed: the selected names as listed, joined
 * with ";", in outList (at least as long as names) and the folder in
 * outFolder (at least 1,024 bytes); 0 cancelled or failed, -1 busy. */
QMRUI_API int ZRGUI_QMJ_MultiSave(HWND window, const char* names, char* outList, char* outFolder);
/* Modeless information windows (the caller destroys them); NULL for a NULL
 * or empty text. */
QMRUI_API HWND ZRGUI_QMJ_ShowInfo2(HWND owner, const char* text);
QMRUI_API HWND ZRGUI_QMJ_ShowInfo3(HWND owner, const char* text);
/* The security-information sheet (modal): subject, recipients, the flags
 * (0x10 signed, 0x1000 encrypted, 0x1100 for a recipient certificate, 0x1001
 * and 0x11100 data-encrypted), withHeader non-zero adds the header page; the
 * certificates (DER, null bytes for none) give the signer and recipient names
 * and the algorithms. unused7, unused9, unused14 and unused15 are not read.
 * 0 after it closed; -1 when one is open or a certificate cannot be read. */
QMRUI_API int ZRGUI_QMJ_SecureInfo(HWND owner, const char* subject, const char* recipients, uint32_t flags,
                                   int withHeader, const char* header, const char* unused7, const char* verifyText,
                                   const char* unused9, const char* keyAlgorithm, const char* contentAlgorithm,
                                   const KTO_BIN* signerCert, const KTO_BIN* recipientCert, const char* unused14,
                                   const char* unused15);

PLAT_END
