/* NimbraUI_QM: the certificate dialogs. Dialog exports take the language id
 * first and the owner window second; every text comes from the language
 * libraries. */
#pragma once
#include <SelectUserCertState.h>
#include <plat/base.h>

#define UI_API PLAT_API

/* ---- the display tables of issuers and policies ---- */
/* Empty the table and load it from its file (or the page's ".tmp" copy while
 * its flag is set). 0. */
UI_API int InitIssuerConvertTable(void);
UI_API int InitPolicyConvertTable(void);
/* Add or update one entry (key compared case-insensitively; extra may be
 * null). 0, or -1 when the key is new and the table is full. */
UI_API int SetIssuerConversion(const char* key, char* display, const char* extra);
UI_API int SetPolicyConversion(const char* key, char* display, const char* extra);
/* Write the table to the ".tmp" sibling of its file; the issuer writer then
 * sets the issuer flag. 0, or -1. */
UI_API int WriteIssuerTableFile(void);
UI_API int WritePolicyTableFile(void);
/* kind 1 issuer, 2 policy: the flag becomes 1 exactly when text is "TRUE".
 * 0, or -1 for another kind. */
UI_API int SetConvertTableFlag(int kind, const char* text);

/* ---- list columns and the location group's focus rectangle ---- */
/* The eight columns of a certificate list (widths 0 hide a column). The
 * result of the last insert. */
UI_API int SetListViewColumn4(HINSTANCE module, HWND list, int text0, int width0, int text2, int width2, int text3,
                              int width3, int text4, int width4);
UI_API int DrawFocusRectangle(HWND dialog, int controlId);
UI_API int EraseFocusRectangle(HWND dialog, int controlId);
