// The object, conversion and version exports: field copies and their bounds,
// the From splits, signer and recipient look-ups, the caller's heap, code-page
// conversions, and the browser and system checks on throwaway machine roots.
#include <gtest/gtest.h>

#include <QMRLib.h>
#include <machine_fixture.h>
#include <plat/registry.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/mem.h>

#include <memory>
#include <string>

namespace {

using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;

// Owns one engine object for a test and hands it back through the engine's own destroy call, also
// when an assertion ends the test early.
struct SmallMailObj {
  CSMIME* p = qmjSMIME_createSmimeObj("Subject: s\n\nbody\n", 0);
  ~SmallMailObj() { qmjSMIME_destroySmimeObj(p); }
};
// Copies the text before giving the block back to the engine's free. Null turns into "<null>",
// which keeps it apart from an empty text.
std::string Take(char* s) {
  std::string out = s ? s : "<null>";
  qmjSMIME_free(s);
  return out;
}

TEST(QmrObjectExports, FieldsGoOutAsCopiesAndTheShortFieldsKeep49Bytes) {
  SmallMailObj o;
  qmjSMIME_setSubject(o.p, "subject");
  qmjSMIME_setTo(o.p, nullptr);
  EXPECT_EQ(Take(qmjSMIME_getSubject(o.p)), "subject");
  // A field set to null reads back as an empty text, not as null.
  EXPECT_EQ(Take(qmjSMIME_getTo(o.p)), "");
  EXPECT_EQ(o.p->Subject, "subject");  // the field the front ends read directly
  // Nothing has set this field, so this is its default.
  EXPECT_EQ(Take(qmjSMIME_getTransferEncode(o.p)), "base64");
  // 24 two-byte characters and a letter (49 bytes) fit; one more character is cut whole.
  std::string hangul;
  for (int i = 0; i < 24; ++i) hangul += "\xb0\xa1";
  qmjSMIME_setCharSet(o.p, (hangul + "a").c_str());
  EXPECT_EQ(Take(qmjSMIME_getCharSet(o.p)), hangul + "a");
  qmjSMIME_setCharSet(o.p, ("a" + hangul + "\xb0\xa1").c_str());
  EXPECT_EQ(Take(qmjSMIME_getCharSet(o.p)), "a" + hangul);
  EXPECT_EQ(qmjSMIME_setContentEncAlg(o.p, 12), 12);
  EXPECT_EQ(qmjSMIME_getContentEncAlg(o.p), 12);
  // -1 stands for an algorithm that has not been set; the number getter below gives the same for a
  // null object, where a text getter gives null.
  EXPECT_EQ(qmjSMIME_getKeyEncAlg(o.p), -1);
  EXPECT_EQ(qmjSMIME_setMessageType(o.p, SIGNED | ENVELOPED), SIGNED | ENVELOPED);
  EXPECT_EQ(qmjSMIME_getMessageType(o.p), SIGNED | ENVELOPED);
  EXPECT_EQ(qmjSMIME_getFrom(nullptr), nullptr);
  EXPECT_EQ(qmjSMIME_getContentEncAlg(nullptr), -1);
}

// The name is split off only when the text starts with a quote and has an address in angle
// brackets. Otherwise the name is the whole text, and without brackets so is the address. An
// unclosed quote is dropped and the name keeps the rest.
TEST(QmrObjectExports, FromSplitsIntoNameAndAddress) {
  struct Case {
    const char* from;
    const char* name;
    const char* email;
  } cases[] = {
      {"\"Kim Lee\" <kim@example.com>", "Kim Lee", "kim@example.com"},
      {"Kim Lee <kim@example.com>", "Kim Lee <kim@example.com>", "kim@example.com"},
      {"kim@example.com", "kim@example.com", "kim@example.com"},
      {"\"quoted\" kim@example.com", "\"quoted\" kim@example.com", "\"quoted\" kim@example.com"},
      {"\"open <kim@example.com", "open <kim@example.com", "kim@example.com"},
      {"", "", ""},
  };
  SmallMailObj o;
  for (const auto& c : cases) {
    // The same object serves all rows, so each set must fully replace the text before it.
    qmjSMIME_setFrom(o.p, c.from);
    EXPECT_EQ(Take(qmjSMIME_getFromName(o.p)), c.name) << c.from;
    EXPECT_EQ(Take(qmjSMIME_getFromEmail(o.p)), c.email) << c.from;
  }
}

TEST(QmrObjectExports, SignerAndRecipientLookUpsCopyTheCertificate) {
  SmallMailObj o;
  const unsigned char der[] = {0x30, 0x03, 0x02, 0x01, 0x07}, blob[] = {1, 2};
  const std::string long_text(2000, 'v');
  qmjSMIME_setSignerInfo(o.p, 3, "CN=Issuer", "0A", der, 5, blob, 2, long_text.c_str());
  // An entry without a certificate is still stored and counted, but the look-up by index below
  // reports it as not found.
  qmjSMIME_setSignerInfo(o.p, 4, "CN=Issuer", "0B", nullptr, 0, nullptr, 0, "no cert");
  ASSERT_EQ(o.p->SignerInfos.size(), 2u);
  EXPECT_EQ(o.p->SignerInfos[0].DataLen, 2);

  int status = 0, len = 0;
  unsigned char* cert = nullptr;
  qmjSMIME_getSignerInfo(o.p, "CN=Issuer", "0A", &status, &cert, &len);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(status, 3);
  // The certificate holds raw bytes, so it is compared by length and not as null-terminated text.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cert), size_t(len)), std::string(reinterpret_cast<const char*>(der), 5));
  qmjSMIME_free(cert);
  qmjSMIME_getSignerInfo(o.p, "CN=Issuer", "0a", &status, &cert, &len);  // serials compare exactly
  // A miss resets all three outputs, which still held the values of the look-up before.
  EXPECT_EQ(status, -1);
  EXPECT_EQ(cert, nullptr);
  EXPECT_EQ(len, 0);

  // Eight guard bytes follow the 1,027 the call may write. The 2,000-character text is cut to
  // 1,026 plus the terminating null at index 1026, so the byte at 1027 must still be 'X'.
  char text[1027 + 8];
  std::fill(std::begin(text), std::end(text), 'X');
  qmjSMIME_getSignerInfoByIndex(o.p, 0, &status, &cert, &len, text);
  qmjSMIME_free(cert);
  EXPECT_EQ(std::string(text), long_text.substr(0, 1026)) << "the text stays within 1,027 bytes";
  EXPECT_EQ(text[1027], 'X');
  // With two entries stored, index 1 is the one without a certificate, 2 is just past the end and
  // -1 lies before the start.
  for (int index : {1, 2, -1}) {  // an entry without a certificate, and no entry: nothing out
    qmjSMIME_getSignerInfoByIndex(o.p, index, &status, &cert, &len, text);
    EXPECT_EQ(status, -1) << index;
    EXPECT_EQ(cert, nullptr) << index;
  }

  qmjSMIME_setContentEncAlg(o.p, 8);
  // Set directly on the object. The recipient call takes no algorithms, and the look-up answers
  // with the object's own 8 and 9.
  o.p->KeyEncAlg = 9;
  qmjSMIME_setRecipientInfo(o.p, "CN=Issuer", "0C", der, 5, blob, 2);
  int content = 0, key = 0;
  qmjSMIME_getRecipientInfoByIndex(o.p, 0, &content, &key, &cert, &len);
  EXPECT_EQ(content, 8);
  EXPECT_EQ(key, 9);
  EXPECT_EQ(len, 5);
  qmjSMIME_free(cert);
  qmjSMIME_getRecipientInfo(o.p, "CN=Issuer", "0C", &content, &cert, &len);
  EXPECT_EQ(content, 8);
  qmjSMIME_free(cert);
  // The serial matches but the issuer does not; both are needed for a hit.
  qmjSMIME_getRecipientInfo(o.p, "CN=Other", "0C", &content, &cert, &len);
  EXPECT_EQ(content, -1);
  EXPECT_EQ(cert, nullptr);
}

TEST(QmrObjectExports, CallocRefusesNegativeSizesAndConversionsPickTheCodePage) {
  auto* block = static_cast<unsigned char*>(qmjSMIME_calloc(3, 5));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 15), std::string(15, '\0'));
  qmjSMIME_free(block);
  // A negative size turned into an unsigned one would be huge, so either argument below zero gives
  // null.
  EXPECT_EQ(qmjSMIME_calloc(-1, 8), nullptr);
  EXPECT_EQ(qmjSMIME_calloc(8, -1), nullptr);

  ScratchMachine machine;
  const char16_t hangul[] = u"\uD55C\uAE00 A";
  // On this machine 0 and -1 must give the same bytes as code page 949, and the way back must
  // restore the text.
  for (int cp : {0, -1, 949}) {
    // The converted text belongs to the caller; the holder frees it even when an assertion leaves
    // the test.
    std::unique_ptr<char, decltype(&KTO_free)> ansi(qmjSMIME_ToMultiChar(hangul, cp), KTO_free);
    ASSERT_NE(ansi, nullptr) << cp;
    EXPECT_STREQ(ansi.get(), "\xc7\xd1\xb1\xdb A") << cp;
    std::unique_ptr<char16_t, decltype(&KTO_free)> wide(qmjSMIME_ToWideChar(ansi.get(), cp), KTO_free);
    ASSERT_NE(wide, nullptr) << cp;
    EXPECT_EQ(std::u16string(wide.get()), hangul) << cp;
  }
  std::unique_ptr<char, decltype(&KTO_free)> utf8(qmjSMIME_ToMultiChar(hangul, 65001), KTO_free);
  ASSERT_NE(utf8, nullptr);
  // 65001 is the UTF-8 code page: three bytes for each Hangul syllable, where code page 949 needs
  // two.
  EXPECT_STREQ(utf8.get(), "\xed\x95\x9c\xea\xb8\x80 A");
  EXPECT_EQ(qmjSMIME_ToWideChar(nullptr, 0), nullptr);
}

// Returns void because the ASSERT macros leave with a plain return. A failure here ends only this
// helper, not the test that called it.
void SetIeVersion(const char* version) {
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer\\Version Vector", 0, nullptr,
                            0, KEY_WRITE, nullptr, &key, nullptr),
            0);
  // The size of a registry string counts its terminating null, hence the added 1.
  ASSERT_EQ(RegSetValueExA(key, "IE", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), DWORD(strlen(version) + 1)), 0);
  RegCloseKey(key);
}

TEST(QmrVersionChecks, BrowserVersionComesFromTheMachineRegistry) {
  MachineSpec spec;
  spec.integrity = 0x3000;  // high: free to write the machine's keys
  ScratchMachine machine(spec);
  // Must run before the first SetIeVersion, while the key does not exist yet.
  EXPECT_EQ(IsAcceptableIEVersion("5.5"), 0) << "no key: not acceptable";
  SetIeVersion("6.0000");
  struct Case {
    const char* minimum;
    int result;
  } cases[] = {{"6", 1}, {"6.0", 1}, {"5.5", 1}, {"6.01", 0}, {"7", 0}, {"", 1}, {"junk", 1}};
  // Versions compare as numbers: 6.0000 meets "6" and "6.0" but not "6.01". Text without a number
  // counts as 0, so any version meets it.
  for (const auto& c : cases) EXPECT_EQ(IsAcceptableIEVersion(c.minimum), c.result) << c.minimum;
  SetIeVersion("11.0.9600");
  // As text "11" would sort before "7"; as numbers 11 is above it.
  EXPECT_EQ(IsAcceptableIEVersion("7"), 1) << "the leading number of the value counts";
}

TEST(QmrVersionChecks, SystemVersionAndVistaFollowTheMachine) {
  struct Case {
    MachineSpec::Os os;
    int win2000;
    int vista;
  } cases[] = {{MachineSpec::Os::Win98, 0, 0}, {MachineSpec::Os::WinXP, 1, 0}, {MachineSpec::Os::Win7, 1, 1}};
  for (const auto& c : cases) {
    MachineSpec spec;
    spec.os = c.os;
    // The checks read the system from the machine in force, so each row builds its own before
    // calling them.
    ScratchMachine machine(spec);
    SCOPED_TRACE(nimbra::test::OsName(c.os));
    // The lower-case spelling is accepted, and every system in the table meets it. "Win2000" fails
    // only on Windows 98.
    EXPECT_EQ(IsAcceptableOSVersion("win95"), 1);
    EXPECT_EQ(IsAcceptableOSVersion("Win2000"), c.win2000);
    EXPECT_EQ(IsAcceptableOSVersion("WinXP"), 1);
    EXPECT_EQ(CheckVista(0), c.vista);
  }
}

}  // namespace
