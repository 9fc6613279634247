// The shared look of the selection dialogs: banner, location buttons and their
// pictures, tooltips, password row, labels, fonts, focus and list columns.
#pragma once
#include <SelectUserCertState.h>
#include <plat/base.h>
#include <plat/user.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace nimui {

// Sent by the subclassed location radio buttons to their dialog, with the
// group control's id: draw or erase the group's focus rectangle.
constexpr UINT kDrawFocusMessage = 11025;
constexpr UINT kEraseFocusMessage = 11026;

int PaintBanner(HWND dialog, char* bannerPath);
void DrawBanner(HWND dialog, HDC dc, char* bannerPath);

void LoadLocationBitmaps(HINSTANCE module, HWND list, LocationBitmaps* images, const char* skinFolder);
void FreeLocationBitmaps(LocationBitmaps* images);
int DrawLocationButton(const DRAWITEMSTRUCT* item, int controlId, const SelectUserCertState* state);
int DrawKeyboardButton(const DRAWITEMSTRUCT* item, int controlId);

int CreateLocationTooltips(HINSTANCE module, HWND* dialog);
void OnTooltipGetText(NMHDR* header);

int ShowPasswordRow(int location, int disable, HWND dialog, HINSTANCE module);
void SetSelectionDialogTexts(HWND dialog);
void SetSelectionDialogFonts(HWND dialog);
void FocusCheckedLocation(HWND dialog, int fallbackId, int focusPassword);
// Lays the location radios and the captions under the pictures out so that
// their texts, as set, show whole; a row whose texts already fit stays as the
// template places it.
void FitLocationLabels(HWND dialog);
// The width in pixels of a text in the font the control draws with (and the
// font's line height, when asked).
int TextWidthIn(HWND control, const std::string& text, int* lineHeight = nullptr);
// The captions alone, again after one of their texts changed.
void FitLocationCaptions(HWND dialog);
// Each caption under a location picture enabled as its picture is, so that a
// medium the dialog does not offer reads grey under its grey picture; called
// once the dialog has enabled the media it offers and made their menus.
void MatchCaptionsToPictures(HWND dialog);
// Labels beside their fields ({label, field} rows, one column of each): when a
// label's text, as set, is wider than its place, the fields start further
// right by the most any label needs (each keeping its right edge and at least
// half its width) and the labels widen into the room, so the column stays
// aligned and every label reads whole. Labels that fit change nothing.
void FitLabelColumn(HWND dialog, std::initializer_list<std::pair<int, int>> rows);

// A dotted line of the focus rectangle: from the smaller to the larger
// coordinate of its major axis, end excluded, pixels at even positions only.
void DrawDottedLine(HDC dc, int x0, int y0, int x1, int y1);
void DrawTransparentBitmap(HDC dc, int x, int y, HBITMAP bitmap, COLORREF transparent);
int PaintTransparentBitmap(HWND window, HBITMAP bitmap, int yOffset, int xOffset);

// The shared decoration of a selection dialog's set-up (WM_INITDIALOG):
// pictures, tooltips, texts and fonts; state->hDlg becomes the dialog.
void DecorateSelectionDialog(HWND dialog, SelectUserCertState* state);
// The messages the decoration answers for the dialog (banner paint, owner-drawn
// buttons, tooltip texts, the focus rectangle's 11025 and 11026): true when
// handled, with the dialog procedure's result in *result.
bool DecorationMessage(HWND dialog, UINT msg, WPARAM wp, LPARAM lp, SelectUserCertState* state, INT_PTR* result);

// Subclasses the five location radio buttons (3048, 3049, 3050, 3170, 3172)
// so that gaining and losing the focus sends 11025 and 11026 with `group` to
// the dialog. RestoreLocationRadios puts back each procedure still ours.
void SubclassLocationRadios(HWND dialog, int group);
void RestoreLocationRadios(HWND dialog);

int InsertListViewColumn(HINSTANCE module, HWND list, int index, int format, int width, const char* header);
int SetSignerListColumns(HINSTANCE module, HWND list, int t0, int w0, int t2, int w2, int t3, int w3, int t4, int w4,
                         int t5, int w5);

}  // namespace nimui
