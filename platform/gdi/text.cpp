// Fonts and text through Pango: Windows faces map to installed families (the
// Korean faces to fonts-nanum), text is code-page text converted to UTF-8.
#include <plat/handles.h>
#include <plat/text.h>

#include "gdi_internal.h"

#include <pango/pangocairo.h>

#include <cmath>
#include <cstring>
#include <map>

namespace plat::gdi {

namespace {

// Creates logical fonts, measures text and draws it on a device context's cairo surface. The entry
// points turn code-page or UTF-16 text into UTF-8 and pass it to a shared routine for extents,
// plain output or formatted output. Those routines build a short-lived Layout from the font's
// LOGFONTA, so measuring and drawing go through the same family mapping and rendering options.
// Line heights come from FontMetrics, which keeps its results per thread, as does the scratch
// context used for measuring. Clipping is set on the cairo context before text is shown.
bool IsOneOf(const std::string& v, std::initializer_list<const char*> names) {
  for (auto n : names)
    if (v == n) return true;
  return false;
}

}  // namespace

// The tests run in order and the first match wins, so a listed face beats the charset. The name is
// converted to UTF-8 first because the Hangul literals are compared byte for byte. A result with a
// comma is a Pango fallback list: the second family supplies glyphs the first lacks.
std::string MappedFamily(std::string_view face_ansi, BYTE charset) {
  std::string face = plat::AsciiLower(AnsiToUtf8(face_ansi));
  // Serif Korean faces.
  if (IsOneOf(face, {"바탕", "바탕체", "궁서", "궁서체", "batang", "batangche", "gungsuh", "gungsuhche", "@batang"}))
    return "NanumMyeongjo";
  // Fixed-pitch Korean faces.
  if (IsOneOf(face, {"굴림체", "돋움체", "gulimche", "dotumche"})) return "NanumGothicCoding";
  if (IsOneOf(face, {"굴림", "돋움", "맑은 고딕", "새굴림", "gulim", "dotum", "malgun gothic", "new gulim", "@gulim"}))
    return "NanumGothic";
  if (IsOneOf(face, {"courier", "courier new", "fixedsys", "terminal", "lucida console", "consolas"}))
    return "DejaVu Sans Mono,NanumGothicCoding";
  // This test comes before the Latin serif one, so "times new roman" with HANGUL_CHARSET gives
  // NanumGothic, while "courier new" has already returned its monospace list above.
  if (charset == HANGUL_CHARSET) return "NanumGothic";
  if (IsOneOf(face, {"times new roman", "times", "georgia", "ms serif"})) return "DejaVu Serif,NanumMyeongjo";
  return "DejaVu Sans,NanumGothic";
}

namespace {

// The sign of lfHeight picks the meaning: -16 is an em of 16 pixels, 20 is a cell height and gives
// 16, and 0 falls back to 12.
double EmPixels(const LOGFONTA& lf) {
  if (lf.lfHeight < 0) return -lf.lfHeight;
  if (lf.lfHeight > 0) return lf.lfHeight * 0.8;  // cell height: the em is about 4/5 of it
  return 12;
}

// The caller owns the returned description and must free it.
PangoFontDescription* Describe(const LOGFONTA& lf) {
  PangoFontDescription* d = pango_font_description_new();
  // The length is bounded by LF_FACESIZE, so a name that fills the whole array without a
  // terminator is not read past its end.
  std::string fam = MappedFamily(std::string_view(lf.lfFaceName, strnlen(lf.lfFaceName, LF_FACESIZE)), lf.lfCharSet);
  pango_font_description_set_family(d, fam.c_str());
  // An absolute size is in device units, here pixels times PANGO_SCALE, so the resolution set in
  // Configure does not scale it again.
  pango_font_description_set_absolute_size(d, EmPixels(lf) * PANGO_SCALE);
  // Zero or a negative weight means normal, 400; other values are held to 100..1000, so 50 becomes
  // 100.
  int w = lf.lfWeight <= 0 ? 400 : std::clamp<int>(lf.lfWeight, 100, 1000);
  pango_font_description_set_weight(d, (PangoWeight)w);
  pango_font_description_set_style(d, lf.lfItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return d;
}

// Applied to measuring and drawing contexts alike. If the hinting differed between them, a
// measured width would not match the drawn one; metric hinting also rounds glyph advances to whole
// pixels.
void Configure(PangoContext* ctx) {
  cairo_font_options_t* o = cairo_font_options_create();
  cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_ON);
  pango_cairo_context_set_font_options(ctx, o);
  pango_cairo_context_set_resolution(ctx, 96);
  cairo_font_options_destroy(o);
}

// A scratch context for measuring (one per thread: Pango objects are not shared).
cairo_t* MeasureCairo() {
  // One pixel is enough because this surface is used for measuring and nothing is painted on it.
  // The thread's holder keeps ownership, so callers must not destroy the context they get.
  thread_local struct Holder {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* cr = cairo_create(s);
    ~Holder() {
      cairo_destroy(cr);
      cairo_surface_destroy(s);
    }
  } h;
  return h.cr;
}

// The Latin face that draws a reverse solidus where a Korean face stands in
// for a dialog face on a machine that is not Korean, else null. The Korean
// faces draw that code as the won sign, as they do on a Korean Windows; any
// other Windows draws its dialogs' paths with a backslash, since the Korean
// faces are not installed there and its Latin dialog face stands in.
const char* LatinBackslashFace(const std::string& family) {
  // On code page 949 the Korean face keeps drawing the code itself, so no override is wanted.
  if (plat::ActiveCodePage() == 949) return nullptr;
  if (family == "NanumGothic") return "DejaVu Sans";
  if (family == "NanumGothicCoding") return "DejaVu Sans Mono";
  if (family == "NanumMyeongjo") return "DejaVu Serif";
  return nullptr;
}

// Owns one PangoLayout set up for a LOGFONTA on a given cairo context. Set the text through
// SetText when backslashes matter, because a direct pango_layout_set_text skips the face override.
struct Layout {
  PangoLayout* l;
  const char* backslash_face = nullptr;
  explicit Layout(cairo_t* cr, const LOGFONTA& lf) {
    l = pango_cairo_create_layout(cr);
    Configure(pango_layout_get_context(l));
    // The layout caches state from its context, so it has to be told after Configure has changed
    // the font options.
    pango_layout_context_changed(l);
    PangoFontDescription* d = Describe(lf);
    // The family string belongs to d, which is freed below, but the result is a string literal or
    // null and stays valid. The whole string is compared, so a fallback list such as "DejaVu
    // Sans,NanumGothic" gives null.
    backslash_face = LatinBackslashFace(pango_font_description_get_family(d));
    pango_layout_set_font_description(l, d);
    pango_font_description_free(d);
    if (lf.lfUnderline || lf.lfStrikeOut) {
      // Attributes made without indexes cover the whole text, so they can be set before there is
      // any. The layout takes its own reference to the list, hence the unref here.
      PangoAttrList* attrs = pango_attr_list_new();
      if (lf.lfUnderline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
      if (lf.lfStrikeOut) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
      pango_layout_set_attributes(l, attrs);
      pango_attr_list_unref(attrs);
    }
  }
  ~Layout() { g_object_unref(l); }
  // The layout's text; on a machine that is not Korean its backslashes are
  // drawn in the Latin face (see LatinBackslashFace).
  void SetText(std::string_view utf8) {
    pango_layout_set_text(l, utf8.data(), (int)utf8.size());
    if (!backslash_face) return;
    PangoAttrList* attrs = nullptr;
    // A byte scan is enough: in UTF-8 the backslash byte never occurs inside a multibyte
    // character. For C:\a the match is at i = 2 and the attribute covers bytes 2 to 3.
    for (size_t i = 0; i < utf8.size(); ++i) {
      if (utf8[i] != '\\') continue;
      if (!attrs) {
        // Start from a copy of the current list, so that underline and strikeout set by the
        // constructor survive the replacement below.
        PangoAttrList* had = pango_layout_get_attributes(l);
        attrs = had ? pango_attr_list_copy(had) : pango_attr_list_new();
      }
      PangoAttribute* a = pango_attr_family_new(backslash_face);
      a->start_index = guint(i);
      a->end_index = guint(i + 1);
      pango_attr_list_insert(attrs, a);
    }
    if (!attrs) return;
    pango_layout_set_attributes(l, attrs);
    pango_attr_list_unref(attrs);
  }
  SIZE size() const {
    int w = 0, h = 0;
    pango_layout_get_pixel_size(l, &w, &h);
    return SIZE{w, h};
  }
};

struct Metrics {
  int ascent, descent, ave, max;
};

Metrics FontMetrics(const LOGFONTA& lf) {
  // Kept per thread, so it needs no lock.
  thread_local std::map<std::string, Metrics> cache;
  // The key is the raw bytes of the structure, so fonts that differ in a single field get separate
  // entries.
  std::string key(reinterpret_cast<const char*>(&lf), sizeof lf);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  Layout lay(MeasureCairo(), lf);
  PangoContext* ctx = pango_layout_get_context(lay.l);
  PangoFontDescription* d = Describe(lf);
  PangoFontMetrics* m = pango_context_get_metrics(ctx, d, pango_language_from_string("ko"));
  Metrics r{};
  // Ascent and descent are rounded up, so a fractional pixel still has room: 12.1 becomes 13. The
  // average width is rounded to nearest but kept at 1 or more.
  r.ascent = (int)std::ceil(pango_font_metrics_get_ascent(m) / double(PANGO_SCALE));
  r.descent = (int)std::ceil(pango_font_metrics_get_descent(m) / double(PANGO_SCALE));
  r.ave = std::max(1, (int)std::lround(pango_font_metrics_get_approximate_char_width(m) / double(PANGO_SCALE)));
  pango_font_metrics_unref(m);
  pango_font_description_free(d);
  // The width of "W" stands for the widest character, and is never reported below the average
  // width.
  pango_layout_set_text(lay.l, "W", -1);
  r.max = std::max(r.ave, (int)lay.size().cx);
  cache.emplace(key, r);
  return r;
}

// Cairo clip for a DC: its paintable rectangle and clip region.
void ClipTo(cairo_t* cr, const DC& dc) {
  // The limit rectangle is used as it is, in surface coordinates, while the clip region below is
  // relative to the DC and has its origin added.
  RECT l = dc.limit();
  cairo_rectangle(cr, l.left, l.top, l.right - l.left, l.bottom - l.top);
  cairo_clip(cr);
  if (dc.st.clip) {
    // The mask holds one entry per pixel of the box, row by row. Successive cairo clips intersect,
    // so the region can narrow the limit but not widen it; a region with no set pixel leaves an
    // empty path, which hides all drawing.
    const RegionData& c = *dc.st.clip;
    int w = c.box.right - c.box.left;
    for (int y = c.box.top; y < c.box.bottom; ++y) {
      int x = c.box.left;
      while (x < c.box.right) {
        if (!c.mask[(size_t)(y - c.box.top) * w + (x - c.box.left)]) {
          ++x;
          continue;
        }
        // A run of set pixels becomes one rectangle of height 1. With the box's left at 10 and a
        // row of 0 1 1 1 0, s is 11, x stops at 14 and the width is 3.
        int s = x;
        while (x < c.box.right && c.mask[(size_t)(y - c.box.top) * w + (x - c.box.left)]) ++x;
        cairo_rectangle(cr, s + dc.origin.x, y + dc.origin.y, x - s, 1);
      }
    }
    cairo_clip(cr);
  }
}

void SetColor(cairo_t* cr, COLORREF c) {
  cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0);
}

std::string ToUtf8(const char* text, int len) {
  if (!text) return {};
  // A negative length means the text ends at its terminator; otherwise len counts bytes and no
  // terminator is needed.
  size_t n = len < 0 ? std::strlen(text) : (size_t)len;
  return AnsiToUtf8(std::string_view(text, n));
}

std::string ToUtf8W(const WCHAR* text, int len) {
  if (!text) return {};
  size_t n = 0;
  // As in ToUtf8, but the length counts UTF-16 units.
  if (len < 0)
    while (text[n]) ++n;
  else
    n = (size_t)len;
  return Utf16ToUtf8(std::u16string_view(text, n));
}

// Removes mnemonic markers: "&x" shows x underlined, "&&" shows one ampersand.
std::string StripPrefix(const std::string& s, int* underline_at) {
  std::string out;
  *underline_at = -1;
  for (size_t i = 0; i < s.size(); ++i) {
    // A marker needs a character after it, so a trailing ampersand is kept as text.
    if (s[i] == '&' && i + 1 < s.size()) {
      ++i;
      // The first marked character wins, and its place is a byte offset in the stripped text.
      // "A&&B &File" becomes "A&B File" with the offset 4.
      if (s[i] != '&' && *underline_at < 0) *underline_at = (int)out.size();
    }
    out += s[i];
  }
  return out;
}

}  // namespace

SIZE MeasureText(const Font& f, std::string_view utf8) {
  Layout lay(MeasureCairo(), f.lf);
  lay.SetText(utf8);
  SIZE s = lay.size();
  // An empty layout still has the height of a line, which is kept; its width is forced to zero.
  if (utf8.empty()) s.cx = 0;
  return s;
}

void DrawTextRaw(DC& dc, int x, int y, std::string_view utf8, const Font& f, COLORREF color) {
  // A DC without a surface draws nothing.
  if (!dc.surface()) return;
  cairo_t* cr = cairo_create(dc.surface());
  ClipTo(cr, dc);
  Layout lay(cr, f.lf);
  lay.SetText(utf8);
  SetColor(cr, color);
  // Pango puts the layout's top left corner at the current point, so callers must have turned a
  // baseline or bottom position into a top one.
  cairo_move_to(cr, dc.sx(x), dc.sy(y));
  pango_cairo_show_layout(cr, lay.l);
  cairo_destroy(cr);
}

SIZE FontBaseUnits(HFONT font) {
  auto f = HandleAs<Font>(font);
  // A handle that is not a font falls back to the default font.
  if (!f) f = DefaultFont();
  SIZE s = MeasureText(*f, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  Metrics m = FontMetrics(f->lf);
  // The sample has 52 letters, so this is their average width rounded to nearest: 390 / 26 = 15,
  // and (15 + 1) / 2 = 8 for a true average of 7.5. The height comes from the font metrics, not
  // from the sample.
  return SIZE{(s.cx / 26 + 1) / 2, m.ascent + m.descent};
}


}  // namespace plat::gdi

using namespace plat;
using namespace plat::gdi;


PLAT_API HFONT CreateFontIndirectA(const LOGFONTA* lf) {
  if (!lf) return 0;
  auto f = std::make_shared<Font>();
  f->lf = *lf;
  // Force a terminator, since the name is read as a C string just below.
  f->lf.lfFaceName[LF_FACESIZE - 1] = 0;
  PLAT_TRACE("gdi", "font \"%s\" height %ld charset %u maps to %s", AnsiToUtf8(f->lf.lfFaceName).c_str(),
             (long)f->lf.lfHeight, (unsigned)f->lf.lfCharSet, MappedFamily(f->lf.lfFaceName, f->lf.lfCharSet).c_str());
  return Publish(f);
}

PLAT_API HFONT CreateFontIndirectW(const LOGFONTW* lf) {
  if (!lf) return 0;
  LOGFONTA a{};
  // The two structures are laid out alike up to the face name, so that part is copied whole and
  // the name alone needs converting.
  std::memcpy(&a, lf, offsetof(LOGFONTA, lfFaceName));
  size_t n = 0;
  while (n < LF_FACESIZE && lf->lfFaceName[n]) ++n;
  std::string face = Utf16ToAnsi(std::u16string_view(lf->lfFaceName, n));
  // The structure was zeroed and at most LF_FACESIZE - 1 bytes are copied, so the name stays
  // terminated.
  std::strncpy(a.lfFaceName, face.c_str(), LF_FACESIZE - 1);
  return CreateFontIndirectA(&a);
}

PLAT_API HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                      DWORD strikeout, DWORD charset, DWORD out_precision, DWORD clip_precision, DWORD quality,
                      DWORD pitch_family, LPCSTR face) {
  LOGFONTA lf{};
  lf.lfHeight = height;
  lf.lfWidth = width;
  lf.lfEscapement = escapement;
  lf.lfOrientation = orientation;
  lf.lfWeight = weight;
  lf.lfItalic = (BYTE)italic;
  lf.lfUnderline = (BYTE)underline;
  lf.lfStrikeOut = (BYTE)strikeout;
  lf.lfCharSet = (BYTE)charset;
  lf.lfOutPrecision = (BYTE)out_precision;
  lf.lfClipPrecision = (BYTE)clip_precision;
  lf.lfQuality = (BYTE)quality;
  lf.lfPitchAndFamily = (BYTE)pitch_family;
  // A null face leaves the name empty, and the charset then decides the family.
  if (face) std::strncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
  return CreateFontIndirectA(&lf);
}

PLAT_API BOOL GetTextMetricsA(HDC hdc, LPTEXTMETRICA out) {
  auto dc = GetDCObj(hdc);
  if (!dc || !out) return FALSE;
  auto f = FontFor(*dc);
  Metrics m = FontMetrics(f->lf);
  TEXTMETRICA tm{};
  tm.tmAscent = m.ascent;
  tm.tmDescent = m.descent;
  tm.tmHeight = m.ascent + m.descent;
  // The part of the cell height beyond the em, never negative: a height of 15 with an em of 12
  // gives 3.
  tm.tmInternalLeading = std::max(0, tm.tmHeight - (int)std::lround(EmPixels(f->lf)));
  tm.tmAveCharWidth = m.ave;
  tm.tmMaxCharWidth = m.max;
  tm.tmWeight = f->lf.lfWeight ? f->lf.lfWeight : FW_NORMAL;
  tm.tmItalic = f->lf.lfItalic;
  tm.tmUnderlined = f->lf.lfUnderline;
  tm.tmStruckOut = f->lf.lfStrikeOut;
  tm.tmCharSet = f->lf.lfCharSet;
  tm.tmPitchAndFamily = f->lf.lfPitchAndFamily;
  tm.tmFirstChar = 0x20;
  tm.tmLastChar = 0xFF;
  tm.tmDefaultChar = '?';
  tm.tmBreakChar = ' ';
  tm.tmDigitizedAspectX = tm.tmDigitizedAspectY = 96;
  *out = tm;
  return TRUE;
}

PLAT_API int GetTextFaceA(HDC hdc, int size, LPSTR out) {
  auto dc = GetDCObj(hdc);
  if (!dc) return 0;
  auto f = FontFor(*dc);
  int n = (int)strnlen(f->lf.lfFaceName, LF_FACESIZE);
  // Without a buffer the result is the room needed, terminator included; with one it is the number
  // of characters copied, terminator excluded. For "Gulim" that is 6 without a buffer, and 4 with
  // a size of 5, which stores "Guli".
  if (!out) return n + 1;
  if (size <= 0) return 0;
  int c = std::min(n, size - 1);
  std::memcpy(out, f->lf.lfFaceName, c);
  out[c] = 0;
  return c;
}

static BOOL ExtentUtf8(HDC hdc, const std::string& s, LPSIZE out) {
  auto dc = GetDCObj(hdc);
  if (!dc || !out) return FALSE;
  auto f = FontFor(*dc);
  SIZE sz = MeasureText(*f, s);
  Metrics m = FontMetrics(f->lf);
  out->cx = sz.cx;
  // The height is the font's, not the layout's, so it does not vary with the text or with the
  // fallback fonts it pulls in.
  out->cy = m.ascent + m.descent;
  return TRUE;
}

PLAT_API BOOL GetTextExtentPoint32A(HDC hdc, LPCSTR text, int len, LPSIZE out) { return ExtentUtf8(hdc, ToUtf8(text, len), out); }
PLAT_API BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR text, int len, LPSIZE out) { return ExtentUtf8(hdc, ToUtf8W(text, len), out); }

static BOOL TextOutUtf8(HDC hdc, int x, int y, const std::string& s, UINT options, const RECT* rc) {
  auto dc = GetDCObj(hdc);
  if (!dc) return FALSE;
  auto f = FontFor(*dc);
  SIZE sz = MeasureText(*f, s);
  Metrics m = FontMetrics(f->lf);
  UINT a = dc->st.align;
  // With TA_UPDATECP the DC's current position replaces the caller's x and y.
  if (a & TA_UPDATECP) {
    x = dc->st.pos.x;
    y = dc->st.pos.y;
  }
  // TA_CENTER contains the TA_RIGHT bit, and TA_BASELINE contains the TA_BOTTOM bit, so the wider
  // value must be compared in full first. With a width of 50 and x = 100, centred text starts at
  // 75 and right-aligned text at 50.
  if ((a & TA_CENTER) == TA_CENTER) x -= sz.cx / 2;
  else if (a & TA_RIGHT) x -= sz.cx;
  if ((a & TA_BASELINE) == TA_BASELINE) y -= m.ascent;
  else if (a & TA_BOTTOM) y -= m.ascent + m.descent;
  bool clipped = rc && (options & ETO_CLIPPED);
  std::optional<RegionData> saved;
  // Keep the DC's clip, so that narrowing it to rc lasts for this call alone; it is put back right
  // after the text is drawn.
  if (clipped) saved = dc->st.clip;
  if (rc && (options & ETO_OPAQUE)) {
    auto b = std::make_shared<Brush>();
    b->color = dc->st.bk;
    FillSurfaceRect(*dc, RECT{dc->sx(rc->left), dc->sy(rc->top), dc->sx(rc->right), dc->sy(rc->bottom)}, *b);
  } else if (dc->st.bkmode == OPAQUE) {
    auto b = std::make_shared<Brush>();
    b->color = dc->st.bk;
    FillSurfaceRect(*dc, RECT{dc->sx(x), dc->sy(y), dc->sx(x + sz.cx), dc->sy(y + m.ascent + m.descent)}, *b);
  }
  if (clipped) IntersectClipRect(hdc, rc->left, rc->top, rc->right, rc->bottom);
  DrawTextRaw(*dc, x, y, s, *f, dc->st.text);
  if (clipped) dc->st.clip = std::move(saved);
  if (a & TA_UPDATECP) dc->st.pos.x = x + sz.cx;
  return TRUE;
}

PLAT_API BOOL TextOutA(HDC hdc, int x, int y, LPCSTR text, int len) { return TextOutUtf8(hdc, x, y, ToUtf8(text, len), 0, nullptr); }
PLAT_API BOOL TextOutW(HDC hdc, int x, int y, LPCWSTR text, int len) { return TextOutUtf8(hdc, x, y, ToUtf8W(text, len), 0, nullptr); }
// The unsigned count is passed on as signed, so 0xFFFFFFFF arrives as -1 and the text is read up
// to its terminator.
PLAT_API BOOL ExtTextOutA(HDC hdc, int x, int y, UINT options, const RECT* rc, LPCSTR text, UINT len, const INT*) {
  return TextOutUtf8(hdc, x, y, ToUtf8(text, (int)len), options, rc);
}

// Measures and draws with the same layout, so the rectangle from DT_CALCRECT matches what a later
// draw with the same arguments needs. The result is the text height, or 0 when there is no DC,
// rectangle or surface to draw on.
static int DrawTextUtf8(HDC hdc, std::string s, LPRECT rc, UINT fmt) {
  auto dc = GetDCObj(hdc);
  if (!dc || !rc) return 0;
  auto f = FontFor(*dc);
  int underline = -1;
  if (!(fmt & DT_NOPREFIX)) s = StripPrefix(s, &underline);
  // The markers are still removed; just the underline is dropped.
  if (fmt & DT_HIDEPREFIX) underline = -1;
  // Line ends: CR LF and lone CR count as one break; a single line shows none.
  std::string t;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      t += (fmt & DT_SINGLELINE) ? ' ' : '\n';
    } else if (s[i] == '\n') {
      t += (fmt & DT_SINGLELINE) ? ' ' : '\n';
    } else {
      t += s[i];
    }
  }
  // A null context marks a call that does not paint; the scratch context then serves for the
  // layout.
  cairo_t* cr = (fmt & DT_CALCRECT) || !dc->surface() ? nullptr : cairo_create(dc->surface());
  Layout lay(cr ? cr : MeasureCairo(), f->lf);
  lay.SetText(t);
  if (underline >= 0) {
    // Copy the list already set, or the backslash face and the font's own underline would be lost.
    PangoAttrList* attrs = pango_layout_get_attributes(lay.l);
    attrs = attrs ? pango_attr_list_copy(attrs) : pango_attr_list_new();
    PangoAttribute* u = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
    // Attribute ranges are in bytes, so the end is moved over UTF-8 continuation bytes to cover
    // the whole character: a Hangul syllable takes three bytes.
    u->start_index = underline;
    u->end_index = underline + 1;
    while (u->end_index < t.size() && (static_cast<unsigned char>(t[u->end_index]) & 0xC0) == 0x80) ++u->end_index;
    pango_attr_list_insert(attrs, u);
    pango_layout_set_attributes(lay.l, attrs);
    pango_attr_list_unref(attrs);
  }
  int width = rc->right - rc->left;
  PangoAlignment al = (fmt & DT_CENTER) ? PANGO_ALIGN_CENTER : (fmt & DT_RIGHT) ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT;
  pango_layout_set_alignment(lay.l, al);
  // Wrapping takes precedence over an ellipsis. Without a positive width neither is set up, and
  // the text keeps its natural width.
  if ((fmt & DT_WORDBREAK) && !(fmt & DT_SINGLELINE) && width > 0) {
    pango_layout_set_width(lay.l, width * PANGO_SCALE);
    pango_layout_set_wrap(lay.l, PANGO_WRAP_WORD_CHAR);
  } else if ((fmt & (DT_END_ELLIPSIS | DT_PATH_ELLIPSIS | DT_WORD_ELLIPSIS)) && width > 0) {
    pango_layout_set_width(lay.l, width * PANGO_SCALE);
    pango_layout_set_ellipsize(lay.l, (fmt & DT_PATH_ELLIPSIS) ? PANGO_ELLIPSIZE_MIDDLE : PANGO_ELLIPSIZE_END);
  }
  PangoRectangle ink, logical;
  pango_layout_get_pixel_extents(lay.l, &ink, &logical);
  Metrics m = FontMetrics(f->lf);
  // Empty text is given one line's height from the font metrics and no width.
  int text_h = t.empty() ? m.ascent + m.descent : logical.height;
  int text_w = t.empty() ? 0 : logical.width;
  // This return leaks no cairo context, because cr is null whenever DT_CALCRECT is set.
  if (fmt & DT_CALCRECT) {
    rc->right = rc->left + text_w;
    rc->bottom = rc->top + text_h;
    return text_h;
  }
  if (!cr) return 0;
  int x = rc->left, y = rc->top;
  // Once a layout width is set, Pango aligns the lines inside it; otherwise the whole block is
  // placed by hand here.
  bool wrapped = pango_layout_get_width(lay.l) > 0;
  if (!wrapped) {
    if (fmt & DT_CENTER) x += (width - text_w) / 2;
    else if (fmt & DT_RIGHT) x += width - text_w;
    // Cancel the offset of the logical box, so that its left edge, not the layout's origin, lands
    // on the computed x.
    x -= logical.x;
  }
  if (fmt & DT_SINGLELINE) {
    int hgt = rc->bottom - rc->top;
    // A text height of 16 in a rectangle 30 high moves y down by 7.
    if (fmt & DT_VCENTER) y += (hgt - text_h) / 2;
    else if (fmt & DT_BOTTOM) y += hgt - text_h;
  }
  ClipTo(cr, *dc);
  // This rectangle adds to the DC's own clip, so DT_NOCLIP lets text leave rc but not the DC's
  // paintable area.
  if (!(fmt & DT_NOCLIP)) {
    cairo_rectangle(cr, dc->sx(rc->left), dc->sy(rc->top), width, rc->bottom - rc->top);
    cairo_clip(cr);
  }
  // The background covers the text's box rather than the whole rectangle, and is painted first so
  // that the glyphs stay on top.
  if (dc->st.bkmode == OPAQUE && !t.empty()) {
    SetColor(cr, dc->st.bk);
    int bx = wrapped ? x + logical.x : x + logical.x;
    cairo_rectangle(cr, dc->sx(bx), dc->sy(y), logical.width, text_h);
    cairo_fill(cr);
  }
  SetColor(cr, dc->st.text);
  cairo_move_to(cr, dc->sx(x), dc->sy(y));
  pango_cairo_show_layout(cr, lay.l);
  cairo_destroy(cr);
  return text_h;
}

PLAT_API int DrawTextA(HDC hdc, LPCSTR text, int len, LPRECT rc, UINT fmt) { return DrawTextUtf8(hdc, ToUtf8(text, len), rc, fmt); }
PLAT_API int DrawTextW(HDC hdc, LPCWSTR text, int len, LPRECT rc, UINT fmt) { return DrawTextUtf8(hdc, ToUtf8W(text, len), rc, fmt); }
