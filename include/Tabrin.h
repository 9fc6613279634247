/* Tabrin: the print manager. It prints an HTML document that carries its own
 * page settings (margins, copies, orientation, barcode width) in a print
 * header "<!--PMHEADERSTART...PMHEADEREND-->" on a printer the user chooses,
 * at 600 dpi on A4. The first-edition viewer control loads it by path
 * ("Tabrin.dll") and calls prnPrint for its print command. */
#pragma once
#include <plat/base.h>

/* Results of prnPrint. */
#define TABRIN_PRINTED 0
#define TABRIN_NO_IMAGES 1000          /* the image list has no entry */
#define TABRIN_NO_HEADER 1001          /* empty HTML, or no print header (nothing printed) */
#define TABRIN_DOCUMENT_FAILED 2001    /* the document file cannot be created */
#define TABRIN_TEMPLATE_MISSING 3000   /* the print template file is gone when printing starts */
#define TABRIN_TEMPLATE_FAILED 3001    /* the print template cannot be loaded or written */
#define TABRIN_SETTINGS_FAILED 4000    /* the chosen printer's settings cannot be changed */
#define TABRIN_WINDOW_FAILED 5000      /* the hidden browser window cannot be created */
#define TABRIN_NO_DOCUMENT 5001        /* the browser control has no document */
#define TABRIN_NO_HTML_DOCUMENT 5002
#define TABRIN_NO_COMMAND_TARGET 5003
#define TABRIN_PRINT_FAILED 5004       /* the print command (rendering or the job) fails */
#define TABRIN_IMAGE_FAILED 6001       /* an image of the document did not finish loading */
#define TABRIN_NAVIGATION_FAILED 6002  /* the browser reported a navigation error */
#define TABRIN_CANCELLED 9999          /* the printer choice was cancelled, or no usable printer */

PLAT_BEGIN
/* html: the document (code-page text) with its print header; images: image
 * locations separated by "$", entry n replacing "<!--BarCode<n>-->". Shows the
 * printer choice (modal) on the calling thread, then sends one job to the
 * chosen printer. One call at a time. Returns one of the codes above. */
PLAT_API int WINAPI prnPrint(LPCSTR html, LPCSTR images);
PLAT_END
