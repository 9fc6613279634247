// Directory fetches: the filtered URL built from caller texts, and the
// fetches against slapd with certificate, CA, list and trust-list values.
#include <tarvok/errors.h>
#include <tarvok/ldap.h>
#include <tarvok/mem.h>
#include <tarvok/pvd.h>

#include <functional>

#include "directory/directory_url.h"
#include "forged_directory.h"
#include "trust_fixture.h"

namespace {

using namespace trusttest;

// A comma splits the filter into terms joined by &: "cn=A,ou=B" gives (cn=A)(ou=B). Values are
// escaped twice, first for the filter and then for the URL: "*" becomes \2a and its backslash then
// %5C, which makes %5C2a. A "?" matters only to the URL and goes straight to %3F. A null attribute
// asks for userCertificate with and without ;binary.
TEST(DirectoryUrl, EscapesEveryCallerText) {
  struct Case {
    const char* server;
    const char* dn;
    const char* filter;
    const char* attribute;
    const char* url;  // null: refused
  } cases[] = {
      {"dir:389", "ou=CA,c=KR", "cn=A", nullptr,
       "ldap://dir:389/ou=CA,c=KR?userCertificate,userCertificate;binary?sub?(&(objectclass=*)(cn=A))"},
      {"LDAP://dir", "c=KR", "cn=A,ou=B", "cACertificate;binary",
       "ldap://dir/c=KR?cACertificate;binary?sub?(&(objectclass=*)(cn=A)(ou=B))"},
      // Filter metacharacters stay inside their value.
      {"dir", "c=KR", "cn=A*)(objectclass=*", nullptr,
       "ldap://dir/c=KR?userCertificate,userCertificate;binary?sub?"
       "(&(objectclass=*)(cn=A%5C2a%5C29%5C28objectclass=%5C2a))"},
      {"dir", "c=KR", "cn=a\\b", nullptr,
       "ldap://dir/c=KR?userCertificate,userCertificate;binary?sub?(&(objectclass=*)(cn=a%5C5cb))"},
      // URL separators in the DN, the attribute and a value.
      {"dir", "o=x?one?(cn=*)#,c=KR", "cn=a?b", "userCertificate?x",
       "ldap://dir/o=x%3Fone%3F%28cn=%2A%29%23,c=KR?userCertificate%3Fx?sub?(&(objectclass=*)(cn=a%3Fb))"},
      // Code page 949 ("홍") becomes UTF-8.
      {"dir", "c=KR", "cn=\xC8\xAB", nullptr,
       "ldap://dir/c=KR?userCertificate,userCertificate;binary?sub?(&(objectclass=*)(cn=%ED%99%8D))"},
      {"dir", "c=KR", "cnA", nullptr, nullptr},
      {"dir", "c=KR", "=A", nullptr, nullptr},
      {"dir", "c=KR", "cn=A,", nullptr, nullptr},
      {"dir", "c=KR", "c(n=A", nullptr, nullptr},
      {"dir/o=evil", "c=KR", "cn=A", nullptr, nullptr},
      {"dir?x", "c=KR", "cn=A", nullptr, nullptr},
      {"ldaps://dir", "c=KR", "cn=A", nullptr, nullptr},
      {"dir", "c=KR", "cn=\xFF\xFF", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    std::string url;
    bool ok = util::trust::BuildDirectoryUrl(c.server, c.dn, c.filter, c.attribute, url);
    // For a refused row only the return value is checked; what the URL text holds then is left
    // open.
    if (c.url) {
      EXPECT_TRUE(ok) << c.filter;
      EXPECT_EQ(url, c.url);
    } else {
      EXPECT_FALSE(ok) << c.server << " " << c.filter;
    }
  }
}

// The filter "cn=A;binary=B" reads as attribute "cn" with the value "A;binary=B".
TEST(DirectoryUrl, ValueKeepsLaterEqualsSigns) {
  std::string url;
  ASSERT_TRUE(util::trust::BuildDirectoryUrl("dir", "c=KR", "cn=A=B", nullptr, url));
  EXPECT_NE(url.find("(cn=A=B)"), std::string::npos) << url;
}

// The certificates that the directory tests serve and compare against. The CA is a member with its
// own initialiser, so it exists before the constructor body issues from it.
struct DirPki {
  TestCa ca{PkiDir("dirca"), "/C=KR/O=Dir/CN=Dir CA"};
  IssuedCert a, b, sign, enc1, enc2;
  std::vector<uint8_t> crl;
  DirPki() {
    a = ca.Issue("/C=KR/O=Dir/CN=A");
    b = ca.Issue("/C=KR/O=Dir/CN=B");
    sign = ca.Issue("/C=KR/O=Dir/CN=Sign");
    IssueOptions enc;
    // Both encryption certificates get the same key usage and differ in subject, so their bytes
    // differ and a test can tell which of the two was picked.
    enc.keyUsage = "keyEncipherment";
    enc1 = ca.Issue("/C=KR/O=Dir/CN=Enc1", enc);
    enc2 = ca.Issue("/C=KR/O=Dir/CN=Enc2", enc);
    crl = MakeCrl(ca);
  }
};

class DirectoryFetch : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running against a half-filled directory. The
  // organization goes in before the entries, because a directory server refuses an entry whose
  // parent does not exist.
  void SetUp() override {
    ASSERT_TRUE(p.ca.ok()) << p.ca.error();
    ASSERT_FALSE(p.crl.empty());
    ASSERT_TRUE(dir.Start());
    ASSERT_TRUE(dir.AddOrganization("Dir"));
    ASSERT_TRUE(dir.AddEntry("cn=A,o=Dir,c=KR", "A", {{"userCertificate;binary", p.a.der}}));
    ASSERT_TRUE(dir.AddEntry("cn=B,o=Dir,c=KR", "B", {{"userCertificate;binary", p.b.der}}));
    // The two revocation attributes hold the same list, and the trust list attribute holds A's
    // certificate. That is enough, as the tests compare bytes and do not read the trust list's
    // content.
    ASSERT_TRUE(dir.AddEntry("cn=Dir CA,o=Dir,c=KR", "Dir CA",
                             {{"cACertificate;binary", p.ca.cert().der},
                              {"certificateRevocationList;binary", p.crl},
                              {"authorityRevocationList;binary", p.crl},
                              {"certificateTrustList", p.a.der}}));
    // The order of the values matters: the signing certificate first, then the two for encryption.
    // First value, first encryption certificate and last one are thus three different answers.
    ASSERT_TRUE(dir.AddEntry("cn=Keys,o=Dir,c=KR", "Keys",
                             {{"userCertificate;binary", p.sign.der},
                              {"userCertificate;binary", p.enc1.der},
                              {"userCertificate;binary", p.enc2.der}}));
    // No value here is meant for encryption, so this entry shows what the Ex fetch does when its
    // preference cannot be met.
    ASSERT_TRUE(dir.AddEntry("cn=Signs,o=Dir,c=KR", "Signs",
                             {{"userCertificate;binary", p.sign.der}, {"userCertificate;binary", p.a.der}}));
  }
  // GetDataFromLdap's answer, or the error code.
  std::vector<uint8_t> Get(const std::string& server, const char* dn, const char* filter, const char* attr, int* rc,
                           int* code = nullptr, bool ex = false) {
    unsigned char* out = nullptr;
    int len = 0, c = 0;
    char msg[1024] = "";
    // The fetch takes its filter as writable text, so it gets a copy. A null filter is still
    // passed on as null, since null and empty mean different calls: null makes the server text the
    // whole URL.
    std::string f = filter ? filter : "";
    *rc = ex ? GetDataFromLdapEx(nullptr, nullptr, server.c_str(), dn, filter ? f.data() : nullptr, attr, &out, &len,
                                 &c, msg)
             : GetDataFromLdap(server.c_str(), dn, filter ? f.data() : nullptr, attr, &out, &len, &c, msg);
    if (code) *code = c;
    // After a failure the pointer is null and the range empty, so callers see an empty vector and
    // take the reason from rc and code.
    std::vector<uint8_t> v(out, out + (out ? len : 0));
    if (ex && out) {
      // The Ex fetch puts a zero byte behind the data and does not count it in the length, so
      // reading index len is within the buffer.
      EXPECT_EQ(out[len], 0);
    }
    // The result belongs to the caller. It can go now because the vector holds a copy.
    KTO_free(out);
    return v;
  }
  static DirPki& Pki() {
    // Built on first use and kept until the process ends, so the tests share one set of
    // certificates while each gets its own machine and directory.
    static DirPki* p = new DirPki;
    return *p;
  }
  DirPki& p = Pki();
  nimbra::test::ScratchMachine machine;
  Directory dir;
};

TEST_F(DirectoryFetch, FiltersAttributesAndWholeUrls) {
  int rc, code;
  EXPECT_EQ(Get(dir.Server(), "o=Dir,c=KR", "cn=A", nullptr, &rc), p.a.der);
  EXPECT_EQ(rc, 0);
  // The search base is the country, one level above the organization. The entry is still found
  // because the built URL has scope sub.
  EXPECT_EQ(Get("ldap://" + dir.Server(), "c=KR", "cn=B", "userCertificate;binary", &rc), p.b.der);
  EXPECT_EQ(Get(dir.Server(), "o=Dir,c=KR", "cn=Dir CA", "cACertificate;binary", &rc), p.ca.cert().der);
  EXPECT_EQ(Get(dir.Server(), "o=Dir,c=KR", "cn=Dir CA", "certificateTrustList", &rc), p.a.der);
  // Without a filter the server text is the URL, its attributes, scope and filter honoured.
  EXPECT_EQ(Get(dir.Url() + "/o=Dir,c=KR?userCertificate;binary?one?(cn=B)", "ignored", nullptr, nullptr, &rc), p.b.der);
  // The space in the DN is passed unescaped and the attribute differs from the URL's by ;binary;
  // the URL's own attribute is the one that counts.
  EXPECT_EQ(Get(dir.Url() + "/cn=Dir CA,o=Dir,c=KR?cACertificate;binary", "x", nullptr, "cACertificate", &rc),
            p.ca.cert().der);

  // A value holding filter metacharacters matches only itself: nothing.
  EXPECT_TRUE(Get(dir.Server(), "o=Dir,c=KR", "cn=*", nullptr, &rc, &code).empty());
  // As a live filter "cn=*" would match the entries that have a cn. Escaped, it looks for a name
  // that is a literal asterisk, so the answer is no entry instead of somebody's certificate.
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(code, KTO_LDAP_ERR_NO_ENTRY);
  EXPECT_TRUE(Get(dir.Server(), "o=Dir,c=KR", "cn=A*)(cn=B", nullptr, &rc, &code).empty());
  EXPECT_EQ(code, KTO_LDAP_ERR_NO_ENTRY);
  EXPECT_TRUE(Get(dir.Server(), "o=Dir,c=KR", "cn=Nobody", nullptr, &rc, &code).empty());
  EXPECT_EQ(code, KTO_LDAP_ERR_NO_ENTRY);

  // Refused texts and arguments: 127; an attribute the fetch does not read: -1 with nothing reported.
  Get(dir.Server(), "o=Dir,c=KR", "cn", nullptr, &rc, &code);
  // The filter "cn" has no equals sign, so no URL can be built from it.
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(code, ZRQV_ERR_INVALID_ARGUMENT);
  // If this server text were accepted, its own query would come first and the # would cut off what
  // is appended. The caller would then get B after asking for A.
  Get(dir.Server() + "/o=Dir,c=KR??sub?(cn=B)#", "o=Dir,c=KR", "cn=A", nullptr, &rc, &code);
  EXPECT_EQ(code, ZRQV_ERR_INVALID_ARGUMENT);
  Get(dir.Server(), nullptr, "cn=A", nullptr, &rc, &code);
  EXPECT_EQ(code, ZRQV_ERR_INVALID_ARGUMENT);
  // The entry exists and has this attribute, filled in SetUp. The failure is thus about the
  // attribute asked for and not about missing data, and code stays 0.
  Get(dir.Server(), "o=Dir,c=KR", "cn=Dir CA", "authorityRevocationList", &rc, &code);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(code, 0);
}

TEST_F(DirectoryFetch, ExPrefersTheLastEncryptionCertificate) {
  int rc;
  // Keys holds Sign, Enc1 and Enc2 in that order, and Enc2 is returned: a later encryption
  // certificate replaces an earlier one.
  EXPECT_EQ(Get(dir.Server(), "o=Dir,c=KR", "cn=Keys", nullptr, &rc, nullptr, true), p.enc2.der);
  EXPECT_EQ(rc, 0);
  // Without an encryption certificate the first value wins: Signs holds Sign and then A, and Sign
  // comes back.
  EXPECT_EQ(Get(dir.Server(), "o=Dir,c=KR", "cn=Signs", nullptr, &rc, nullptr, true), p.sign.der);
  EXPECT_TRUE(Get(dir.Server(), "o=Dir,c=KR", "cn=None", nullptr, &rc, nullptr, true).empty());
  EXPECT_EQ(rc, -1);
}

TEST_F(DirectoryFetch, ObjectsByTypeWithShiftedCodes) {
  // The object calls take a complete URL, here with the space of the common name written as %20.
  const std::string entry = dir.Url() + "/cn=Dir%20CA,o=Dir,c=KR";
  struct Case {
    int type;
    std::vector<uint8_t> want;
  } cases[] = {{3, p.ca.cert().der}, {11, p.crl}, {12, p.crl}, {21, p.a.der}};
  for (const Case& c : cases) {
    // A new holder for each pass, so the bytes compared cannot be left over from the type before.
    tarvok::OwnedBin out;
    EXPECT_EQ(ZRQV_LDAP_GetObject(out.get(), c.type, entry.c_str(), 0), 0) << c.type;
    EXPECT_EQ(Bytes(*out.get()), c.want) << c.type;
    KTO_BIN_LIST* list = nullptr;
    EXPECT_EQ(ZRQV_LDAP_GetObjectList(&list, c.type, entry.c_str(), 0), 0) << c.type;
    // ASSERT instead of EXPECT, because the next line reads the first node and would follow a null
    // pointer if the list were empty. The caller frees the list.
    ASSERT_EQ(KTO_BIN_LIST_Count(list), 1);
    EXPECT_EQ(Bytes(*list->bin), c.want);
    KTO_BIN_LIST_Free(list);
  }
  tarvok::OwnedBin out;
  // A type outside the table gives a plain -1 without any shift, even though the entry exists.
  EXPECT_EQ(ZRQV_LDAP_GetObject(out.get(), 4, entry.c_str(), 0), -1);
  EXPECT_EQ(ZRQV_LDAP_GetObject(nullptr, 3, entry.c_str(), 0), KTO_PVD_ERR_ARGUMENT);
  EXPECT_EQ(ZRQV_LDAP_GetObject(out.get(), 3, nullptr, 0), KTO_PVD_ERR_ARGUMENT);
  // The same missing entry is asked for with each type. The code comes back reduced by an amount
  // that depends on the type, so the caller can tell which object failed: for type 3 it is
  // KTO_LDAP_ERR_NO_ENTRY - 1700.
  const std::string missing = dir.Url() + "/cn=Nobody,o=Dir,c=KR";
  struct Shift {
    int type, shift;
  } shifts[] = {{3, 1700}, {11, 1600}, {12, 1500}, {21, 1400}};
  for (const Shift& s : shifts)
    EXPECT_EQ(ZRQV_LDAP_GetObject(out.get(), s.type, missing.c_str(), 0), KTO_LDAP_ERR_NO_ENTRY - s.shift);
  // The user entry has no CA certificate.
  const std::string user = dir.Url() + "/cn=A,o=Dir,c=KR";
  // An entry that exists but lacks the attribute has a code of its own, different from a missing
  // entry, and is shifted by the same 1700 for type 3.
  EXPECT_EQ(ZRQV_LDAP_GetObject(out.get(), 3, user.c_str(), 0), KTO_LDAP_ERR_NO_RESULT - 1700);
}

// A directory whose answer is past what a fetch holds (here entries of
// 400,000 empty values each, under the per-message cap): every fetch of the
// utility library hands on the toolkit's own code for it, not "invalid input".
TEST(DirectoryAnswerBounds, EveryFetchNamesAnAnswerTooLarge) {
  using nimbra::test::ForgedDirectory;
  using Fetch = std::function<int(const std::string& server, int* code, std::string* text)>;
  // Makes one fetch for either call, so both run with the same arguments. The flag is captured by
  // value because the returned function outlives this parameter.
  const auto byFilter = [](bool ex) -> Fetch {
    return [ex](const std::string& server, int* code, std::string* text) {
      unsigned char* out = nullptr;
      int len = 0;
      char msg[1024] = "";
      // An array and not a literal, since the fetches take the filter as writable text.
      char filter[] = "cn=A";
      const int rc = ex ? GetDataFromLdapEx(nullptr, nullptr, server.c_str(), "o=Dir,c=KR", filter, nullptr, &out,
                                            &len, code, msg)
                        : GetDataFromLdap(server.c_str(), "o=Dir,c=KR", filter, nullptr, &out, &len, code, msg);
      // Nothing may be handed out along with the error, which is also why there is nothing to free
      // here.
      EXPECT_EQ(nullptr, out);
      *text = msg;
      return rc;
    };
  };
  // Each row names the attribute its forged server answers with, which has to suit what the fetch
  // reads: user certificates for the two filter calls, the CA certificate for type 3 of the list
  // call.
  const struct {
    const char* name;
    std::string attribute;
    Fetch fetch;
  } cases[] = {
      {"GetDataFromLdap", "userCertificate;binary", byFilter(false)},
      {"GetDataFromLdapEx", "userCertificate;binary", byFilter(true)},
      {"ZRQV_LDAP_GetObjectList", "cACertificate;binary",
       [](const std::string& server, int* code, std::string* text) {
         KTO_BIN_LIST* list = nullptr;
         const std::string url = "ldap://" + server + "/cn=Dir%20CA,o=Dir,c=KR";
         const int rc = ZRQV_LDAP_GetObjectList(&list, 3, url.c_str(), 0);
         EXPECT_EQ(nullptr, list);
         KTO_BIN_LIST_Free(list);
         *code = rc + 1700;  // the call shifts the toolkit's code of a CA certificate
         *text = KTO_LDAP_GetErrorReason(*code, 1);
         // The filter calls return -1 and report the code separately, while this call returns the
         // code itself. Folding failures into -1 lets the loop expect the same three results from
         // each row.
         return rc == 0 ? 0 : -1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, because the attribute it sends is fixed when it is built.
    ForgedDirectory server({c.attribute, 16, 400000, 0});
    ASSERT_TRUE(server.ok());
    // Starts at 0, so a fetch that fails without reporting a code does not pass the check below.
    int code = 0;
    std::string text;
    EXPECT_EQ(-1, c.fetch(server.Server(), &code, &text));
    EXPECT_EQ(KTO_LDAP_ERR_TOO_LARGE, code);
    // For the filter calls this is the message they wrote themselves; for the list call it is
    // looked up from the restored code. Both must give the same words.
    EXPECT_EQ("Directory answer is too large", text);
  }
}

}  // namespace
