// KTO_GetErrReason: the English text of any code of the library or the toolkit.
// The table texts are kept exactly as callers and logs have always seen them.
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <tarvok/asn1.h>
#include <tarvok/cmp.h>
#include <tarvok/constants.h>
#include <tarvok/errors.h>

#include "frame/frame.h"

// Families that may not be part of the toolkit build yet are bound weakly: a
// missing one answers the undefined text instead of failing to load.
extern "C" {
// A weak function that nothing defines has a null address, which is what Ask tests before it
// calls. These functions must therefore be reached through Ask and not called directly. Default
// visibility lets the loader bind them to another shared library even where the build hides
// symbols by default.
__attribute__((weak, visibility("default"))) const char* KTO_PKC_GetErrorReason(int, int);
__attribute__((weak, visibility("default"))) const char* KTO_CRL_GetErrorReason(int, int);
__attribute__((weak, visibility("default"))) const char* KTO_LDAP_GetErrorReason(int, int);
__attribute__((weak, visibility("default"))) const char* KTO_PKCS5_GetErrorReason(int, int);
__attribute__((weak, visibility("default"))) const char* KTO_PKCS7_GetErrorReason(int, int);
__attribute__((weak, visibility("default"))) const char* KTO_PKCS12_GetErrorReason(int, int);
__attribute__((weak, visibility("default"))) const char* KTO_TSP_GetErrorReason(int, int);
__attribute__((weak, visibility("default"))) const char* KTO_PVD_GetErrorReason(int, int);
__attribute__((weak, visibility("default"))) const char* KTO_CTL_GetErrorReason(int, int);
__attribute__((weak, visibility("default"))) const char* KTO_ST_GetErrorReason(int, int);
}

namespace {

// The one answer for whatever has no text: an unknown code, a bad selector, an absent family or a
// family that returns null. Callers therefore get a string and not a null pointer in these cases.
constexpr const char* kUndefined = "UnDefined Error Reason";

// A table ends with a row whose text is null. Lookup tests the text and not the code, so each
// table needs that last row and no earlier row may have a null text.
struct ErrRow {
  int code;
  const char* text;
};

// Searched for codes 25001 to 25999. Codes between the rows, such as 25140, give the undefined
// text. Some texts occur twice, as for 25080 and 25120, so the text alone does not identify the
// code.
const ErrRow kSigning[] = {
    {25010, "Invalid Signature Certificate"},
    {25020, "SIGNER_CHAIN Not Supported"},
    {25030, "Unsupported Signature Algorithm."},
    {25040, "Can't Generate Signature"},
    {25045, "Can't Get Signer Info"},
    {25050, "Can't Generate SigningTime"},
    {25052, "Failed to Encode Signed Attribute"},
    {25060, "Can't Attach User Certificate"},
    {25070, "Failed to Encode Signed Data"},
    {25080, "Failed to Allocate Memory"},
    {25090, "Failed to Decode Signed Data"},
    {25095, "No Signer Info"},
    {25096, "Already Time Stamped."},
    {25100, "Invalid Signer Public Key Info"},
    {25110, "Failed to Verify Signature Data"},
    {25120, "Failed to Allocate Memory"},
    {25130, "Can't Retrieve Signer Info from Certificate"},
    {25170, "Invalid Certificate Attachment Option"},
    {25180, "Can't Copy Certificate Info"},
    {25190, "Hash Value Unmatched"},
    {25200, "Invalid Input value"},
    {25210, "Unkown attribute id"},
    {25220, "There is no searching attribute"},
    {25230, "The attribute is already added"},
    {25240, "Signature was canceled"},
    {25245, "To generate hash of a file was canceled"},
    {25250, "Can't Generate Hash Value"},
    {0, nullptr},
};

// The range that leads here, 27001 to 30999, is much wider than the rows. A code such as 30000 is
// still looked up here and gets the undefined text.
const ErrRow kStorage[] = {
    {27110, "Failed to Allocate Memory"},
    {27120, "Can't Open File"},
    {27125, "Can't Open Directory"},
    {27130, "Can't Read File"},
    {27140, "Can't Open File to Write"},
    {27150, "Can't Write File"},
    {27160, "Can't Get Certificate DN"},
    {27170, "Can't Search Directory"},
    {27180, "Invalid Certificate Type"},
    {27190, "Can't Get Hash Value Of Certificate DN"},
    {27210, "Can't Open Certificate DN Directory"},
    {27220, "Can't Delete Certificate"},
    {27230, "Can't Delete Certificate DN Directory"},
    {27240, "Invalid Certificate Serial"},
    {0, nullptr},
};

// Makes the eleven rows of one directory object. The second argument must be a string literal,
// since it is joined to its neighbours at compile time, and the first a plain number, since it is
// not put in parentheses. The last row has no comma, so the place of use supplies it. Offsets 5, 9
// and 10 have no row: with base 32400 and "CRL", 32408 gives "Ldap connection timeout ( CRL )",
// while 32405 gives the undefined text.
#define DIR_GROUP(base, what)                                          \
  {base + 1, "Invalid Directory Server Address ( " what " )"},         \
      {base + 2, "Can't Connect to Directory Server ( " what " )"},    \
      {base + 3, "Can't Process LDAP Protocol ( " what " )"},          \
      {base + 4, "Can't Search Directory ( " what " )"},               \
      {base + 6, "Can't Get DN Entry ( " what " )"},                   \
      {base + 7, "Can't Parse LDAP Url ( " what " )"},                 \
      {base + 8, "Ldap connection timeout ( " what " )"},              \
      {base + 11, "Invalid LDAP Object Type ( " what " )"},            \
      {base + 12, "Failed to Decode Data ( " what " )"},               \
      {base + 13, "Invalid Input ( " what " )"},                       \
      {base + 14, "No Results ( " what " )"}

// The bases lie 100 apart and the offsets end at 14, so the groups cannot overlap. A bare base
// such as 32300 has no text of its own.
const ErrRow kDirectory[] = {
    {32200, "Certificate Extension is not Exist"},
    {32210, "Invalid Certificate Extension"},
    {32220, "Failed to Encode Certificate"},
    DIR_GROUP(32300, "CACert"),
    DIR_GROUP(32400, "CRL"),
    DIR_GROUP(32500, "ARL"),
    DIR_GROUP(32600, "CTL"),
    {0, nullptr},
};

// Searched from 34021 on, because the LDAP family answers 34001 to 34019. A row added below 34021
// would not be reached, and 34020 belongs to neither range. Several texts serve more than one
// code, for example 34240 and 34250.
const ErrRow kEnvelope[] = {
    {34030, "Unsupported Key Management Protocol"},
    {34040, "Insufficient Sender Info"},
    {34050, "Invalid Symmetric Key"},
    {34060, "Unsupported Symmetric Key Algorithm"},
    {34065, "Invalid Content Type"},
    {34066, "No Content"},
    {34070, "Failed to Generate Content Encryption Key"},
    {34075, "Failed to Encode RC2CBCParameter"},
    {34080, "Failed to Allocate Memory"},
    {34090, "Invalid Recipient Certificate"},
    {34100, "Invalid Input Value"},
    {34110, "Invalid RSA Encryption for Content Encryption Key"},
    {34120, "Failed to Encrypt Public Key for Content Encryption Key"},
    {34130, "Unsupported Symmetric Key Algorithm"},
    {34140, "Content Encryption Failed"},
    {34150, "Failed to Encode Enveloped Msg"},
    {34155, "Failed to Allocate Memory for Enveloped Msg"},
    {34210, "Failed to Decode Enveloped Msg"},
    {34220, "Invalid Recipient Info"},
    {34230, "Invalid Recipient Certificate"},
    {34240, "Invalid RecipientInfo Type"},
    {34250, "Invalid RecipientInfo Type"},
    {34260, "Unsupported Recipient Info"},
    {34270, "No Recipient Info Provided by Caller for Enveloped Msg"},
    {34280, "Failed to Decrypt Content Encryption Key"},
    {34282, "Invalid Identification Number Enveloped"},
    {34284, "Can't Decode Encrypted Data"},
    {34290, "Unsupported Key Management Protocol"},
    {34300, "Invalid Symmetric Key"},
    {34310, "Failed to Decrypt Content Encryption Key"},
    {34320, "Invalid Key Management Protocol"},
    {34325, "Failed to Decode Content Encryption Parameter"},
    {34330, "Content Decryption Failed"},
    {34335, "Failed to Allocate Memory for Deenveloped Msg"},
    {34340, "No Enveloped File"},
    {34350, "Invalid Recipient Info"},
    {34351, "No Recipient Info"},
    {34352, "Recipient Info Not Exist"},
    {0, nullptr},
};

// Searched from 38346 on. The codes 38001 to 38299 go to the toolkit's TSP family instead, and
// those from 38300 to 38345 lie in no range of their own.
const ErrRow kTimeStamp[] = {
    {38350, "Failed to Decode Time Stamp Response Msg"},
    {38355, "Time Stamp Request Rejected"},
    {38360, "Time Stamp Request Rejected ( Invalid Data Format )"},
    {38370, "Time Stamp Request Rejected ( Invalid Algorithm )"},
    {38380, "Time Stamp Request Rejected ( Time Not Available )"},
    {38390, "Time Stamp Request Rejected ( Unacceptable Policy )"},
    {38400, "Time Stamp Request Rejected ( other Reasons )"},
    {38405, "No Time Stamp Token"},
    {38410, "Invalide Time Stamp Token ContentType"},
    {38420, "Failed to Decode TST Content"},
    {38430, "No Such eContent Field"},
    {38431, "Failed to Decode TST Info"},
    {38432, "TST Info Msg Imprint Unmatched with Requested Msg Imprint"},
    {38433, "TST Info Nonce Unmatched with Requested Nonce"},
    {38440, "Failed to Hash eContent"},
    {38450, "Failed to Decode Content Type"},
    {38455, "Invalide ContentType In SignedAttribute"},
    {38460, "Failed to Decode Signed Msg Digest"},
    {38470, "Signed Digest Unmatched with Hashed eContent"},
    {38480, "Failed to Decode SigningCertificate"},
    {38490, "Invalid Signed Attributes"},
    {38500, "Failed Encode Signed Attributes"},
    {38510, "No Signer Certificates"},
    {38520, "Invalide CertificateChoices"},
    {38530, "Can't Retrieve Encoded Certificate"},
    {38540, "Failed to Hash Encoded Certificate"},
    {38545, "Invalid Certificate Input"},
    {38550, "Signer Certificate ID Unmatched with Attached Certificate"},
    {38560, "Failed to verify Signed Attributes Signature"},
    {38570, "Can't Get Decoded Certificate"},
    {38580, "Can't Get Random Binary For Nonce"},
    {38590, "Can't Get TSP Request Msg"},
    {38600, "Can't Connect to TSA"},
    {38610, "Failed to Send TSP Request Msg To TSA"},
    {38620, "Failed to Receive TSP Response Msg From TSA"},
    {38630, "Can't Manipulate TSP Response Msg"},
    {38640, "Can't Read TSP Request Msg From Client Socket"},
    {38650, "Can't Generate Time Stamp Response Msg"},
    {38660, "Can't Send TSP Response Msg"},
    {0, nullptr},
};

// Searched for 40001 to 40999; a new row must keep its code inside those bounds to be found.
const ErrRow kPbe[] = {
    {40010, "Invalid Input"},
    {40055, "Failed to Allocate Memory"},
    {40071, "Failed to Allocate algParam to Memory"},
    {40072, "Failed to Allocate Memory for Private Key"},
    {40120, "Invalid PBE Algorithm"},
    {40125, "Invalid hash Algorithm"},
    {40127, "Invalid MAC"},
    {40128, "Unkown salt"},
    {40129, "Invalid 12PbeParam"},
    {40135, "Invalid privKey"},
    {40175, "Invalid password"},
    {40250, "Failed to decode EncryptedPrivateKeyInfo"},
    {40260, "Invalid privateKeyAlgorithm"},
    {40270, "Failed to decode PBEParameter"},
    {40320, "Invalide PBE2 Encryption Algorithm"},
    {40390, "Failed to decode randomNum"},
    {40400, "randomNum doesn't exist"},
    {40500, "Failed to encode randomNum"},
    {0, nullptr},
};

// Walks the table from the top to its null text, so the rows need not be sorted, and if a code
// stood twice the first row would answer. The result points to a string literal: it stays valid
// for as long as the library is loaded and must not be freed or changed.
const char* Lookup(const ErrRow* table, int code) {
  for (const ErrRow* r = table; r->text; ++r)
    if (r->code == code) return r->text;
  return kUndefined;
}

using Reason = const char* (*)(int, int);

// Puts a code to a toolkit family and turns each way of having no answer into kUndefined.
const char* Ask(Reason f, int code) {
  // Null when a weakly bound family is absent. With no PKC family, for example, code 36500 ends
  // here with the undefined text.
  if (!f) return kUndefined;
  // The second argument is fixed at 1; the selector given to KTO_GetErrReason is not passed on.
  const char* t = f(code, 1);
  return t ? t : kUndefined;
}

// Both ends belong to the range. A row sets either toolkit or table and leaves the other null. A
// null toolkit next to a null table is also what an absent weak family looks like, and Ask handles
// that.
struct Range {
  int first, last;
  Reason toolkit;        // a toolkit family, or
  const ErrRow* table;   // one of the library's tables
};

}  // namespace

// Finds the range that holds the code, then asks that range's table or toolkit family for the
// text. To add a family, add its range below and, if it may be absent from the toolkit, a weak
// declaration above.
OSKEL_API const char* KTO_GetErrReason(int code, int selector) {
  return plat::Guarded(kUndefined, [&]() -> const char* {
    OSKEL_TRACE(2, "[KTO_GetErrReason] Start");
    // Both accepted selectors lead to the same answer. Any other value gives the undefined text,
    // even for a known code or for -1.
    if (selector != 0 && selector != 1) return kUndefined;
    // Tested in this order; the first range holding the code answers.
    const Range ranges[] = {
        {1001, 1999, KTO_ASN_GetErrorReason, nullptr},  {3001, 3999, KTO_Codec_GetErrorReason, nullptr},
        {6001, 6999, KTO_CSP_GetErrorReason, nullptr},  {8001, 8999, KTO_IO_GetErrorReason, nullptr},
        {25001, 25999, nullptr, kSigning},              {27001, 30999, nullptr, kStorage},
        {32001, 32999, nullptr, kDirectory},            {33001, 33999, KTO_CRL_GetErrorReason, nullptr},
        {34001, 34019, KTO_LDAP_GetErrorReason, nullptr}, {34021, 34999, nullptr, kEnvelope},
        {36001, 36999, KTO_PKC_GetErrorReason, nullptr}, {37101, 37299, KTO_PKCS5_GetErrorReason, nullptr},
        {37301, 37399, KTO_PKCS7_GetErrorReason, nullptr}, {37701, 37799, KTO_PKCS12_GetErrorReason, nullptr},
        {38001, 38299, KTO_TSP_GetErrorReason, nullptr}, {38346, 39999, nullptr, kTimeStamp},
        {40001, 40999, nullptr, kPbe},                   {41001, 41099, KTO_CTL_GetErrorReason, nullptr},
        {41101, 41199, KTO_ST_GetErrorReason, nullptr},
        {KTO_RANGE_CMP_FIRST, KTO_RANGE_CMP_LAST, KTO_CMP_GetErrorReason, nullptr},
        {43001, 43199, KTO_PVD_GetErrorReason, nullptr},
    };
    // A linear search in array order, so where two ranges overlap the earlier one wins.
    for (const Range& r : ranges) {
      if (code < r.first || code > r.last) continue;
      // The first range that holds the code settles the answer, and a miss in its table does not
      // move on to later ranges. Code 32408 reaches kDirectory and finds its row; 25140 reaches
      // kSigning, finds none and returns the undefined text.
      return r.table ? Lookup(r.table, code) : Ask(r.toolkit, code);
    }
    // Reached only by codes outside the ranges. Of these, -1 alone has a text; others, such as
    // 34020 in the gap between the LDAP and envelope ranges, are undefined.
    return code == -1 ? "Internal Error" : kUndefined;
  });
}
