// The encrypted-file container: byte-exact header, lengths by cipher, round
// trips (openssl decrypts our cipher text), progress and cancel, saves that
// do not finish, the reader's limits, and signed containers end to end.
#include <fcntl.h>
#include <sys/stat.h>
#include <tarvok/codeset.h>

#include <cstring>
#include <functional>

#include "cms_support.h"
#include "write_fault.h"

namespace {

using namespace cms_test;

// A SEQUENCE of length 3 holding the INTEGER 5, so five bytes in all. The array also has a
// terminator, which is why its uses build a string with the length 5 given.
constexpr char kCms[] = "\x30\x03\x02\x01\x05";  // any DER element leads the container
// 2017-05-19 08:59:06 UTC in seconds since the epoch. It is the same instant as the header text
// 170519085906Z, so the file time set from it can be compared byte for byte.
constexpr int64_t k20170519085906 = 1495184346;

// A failed conversion is recorded but does not stop the test, and the caller gets whatever the
// output buffer holds. A caller that depends on the result has to check it, as the header test
// does with the converted size.
std::string Convert(const std::string& in, const char* from, const char* to) {
  Buf src(in), out;
  EXPECT_EQ(KTO_CodeSet_Convert(out.get(), src.get(), from, to), 0);
  return out.str();
}

// Gives the same bytes for the same size, so a file can be compared with a fresh call. The values
// run 7, 138, 13 and so on. The multiplier is odd, so all 256 byte values occur before the
// sequence repeats, zero and bytes above 0x7f included.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

// One call of the progress hook. A done of 0 is the start report, a positive value counts the
// bytes handled so far, and -1 is the closing report.
struct Report {
  std::string name;
  int64_t total, done;
  int flags;
};

// Gives each test its own machine, context and report list. The context points back at the
// fixture, so a hook call made inside the library ends up in this test's reports.
class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.userData = this;
    ctx.progress = &Progress;
  }

  // Static because the context takes a plain function pointer; the fixture comes back through the
  // user argument. The report is stored before the answer is chosen, so after a cancel the report
  // that caused it is in the list too.
  static int Progress(void* user, const char* name, int64_t total, int64_t done, int flags) {
    auto* self = static_cast<ContainerTest*>(user);
    self->reports.push_back({name, total, done, flags});
    // The test for done > 0 leaves out the start report (0) and the closing one (-1). A cancelAt
    // of 0 turns cancelling off. Block reports come at multiples of 8192, so cancelAt = 16384 lets
    // the first pass and answers the second with cancelWith.
    if (done > 0 && self->cancelAt && done >= self->cancelAt) return self->cancelWith;
    return 0;
  }

  // A file by Windows path, with its host twin written.
  std::string Put(const std::string& winpath, const std::string& bytes) {
    machine.PutFile(winpath, bytes);
    return winpath;
  }
  // Reads the raw bytes through the host path and not through the library, so what the library
  // wrote is checked independently of its own reader.
  std::string Read(const std::string& winpath) { return ReadHost(machine.Host(winpath)); }

  // The flags choose the job. 0x110 wraps a plain file in a container, 0x140 does so with
  // encryption, 0x400 decrypts a container's content to a file and 0x800 extracts plain content.
  // The short message kCms is passed in each case. An empty key or IV string becomes a null
  // pointer, not an empty buffer.
  int Save(const std::string& target, const std::string& source, int flags, int cipherId = 0, std::string key = {},
           std::string iv = {}) {
    Buf cms(std::string(kCms, 5)), k(key), v(iv);
    return KTO_CMS_SaveData(&ctx, target.c_str(), source.c_str(), cms.get(), key.empty() ? nullptr : k.get(),
                            iv.empty() ? nullptr : v.get(), cipherId, flags);
  }

  nimbra::test::ScratchMachine machine{LocalSpec()};
  KTO_CMS_CTX ctx{};
  std::vector<Report> reports;
  // The byte count from which the hook cancels; 0 means no cancelling. A test that sets it must
  // clear it before a later save in the same test that is meant to succeed.
  int64_t cancelAt = 0;
  int cancelWith = 0;
};

TEST_F(ContainerTest, HeaderIsByteExact) {
  // 50 Hangul syllables: 100 bytes in code page 949, 150 in UTF-8.
  std::string utf8;
  for (int i = 0; i < 50; ++i) utf8 += "\xEA\xB0\x80";  // U+AC00
  // The file name on the Windows side is in code page 949, while the header stores UTF-8. The two
  // lengths, 100 and 150, differ, so a name stored without conversion would fail the comparison.
  std::string cp949 = Convert(utf8, "ko_KR-UTF-8", "ko_KR-euc");
  ASSERT_EQ(cp949.size(), 100u);
  std::string source = Put("C:\\work\\" + cp949, "hello");
  // Access and modification time get the same value, so the expected header does not depend on
  // which of them is read. Without this step the stored time would be the moment of the run.
  struct timespec times[2] = {{k20170519085906, 0}, {k20170519085906, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, machine.Host(source).c_str(), times, 0), 0);

  ASSERT_EQ(Save("C:\\work\\out.p7s", source, 0x110), 0);
  // The name is a UTF8String whose length 150 needs the long form 81 96. Then come a UTCTime of 13
  // characters and an OCTET STRING of 5 bytes. The literal is split after \x0D because a hex
  // escape takes in every hex digit that follows, and the time begins with digits.
  std::string expected = std::string(kCms, 5) + "\x0C\x81\x96" + utf8 + "\x17\x0D" "170519085906Z" "\x04\x05" "hello";
  EXPECT_EQ(Read("C:\\work\\out.p7s"), expected);

  Buf cms;
  KTO_FILE_CONTENT_INFO info{};
  // The result is the offset just behind the message, where the name field starts, so it equals
  // the message's five bytes. The descriptor is -1 because the file is given by path.
  EXPECT_EQ(KTO_CMS_GetCMSFromFile(cms.get(), &info, "C:\\work\\out.p7s", -1), 5);
  EXPECT_EQ(cms.str(), std::string(kCms, 5));
  EXPECT_EQ(std::string(info.name), cp949);
  EXPECT_EQ(info.contentLength, 5);
  EXPECT_EQ(info.fileTime, KTO_str2time("170519085906Z"));
}

// A plain size and the content length that the container must show for it under one cipher. The
// length counts the cipher text with its padding.
struct LengthCase {
  int cipherId;
  size_t keyBytes, ivBytes, size;
  int64_t length;
};

// Test names show the case, not the bytes of the record (padding included).
void PrintTo(const LengthCase& c, std::ostream* os) {
  *os << "cipher " << c.cipherId << ", " << c.size << " bytes -> " << c.length;
}

class ContainerLengths : public ContainerTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ContainerLengths, ContentLengthByCipher) {
  const LengthCase& c = GetParam();
  std::string source = Put("C:\\work\\plain.bin", Pattern(c.size));
  ASSERT_EQ(Save("C:\\work\\enc.p7", source, 0x140, c.cipherId, std::string(c.keyBytes, 'k'),
                 std::string(c.ivBytes, 'i')),
            0);
  Buf cms;
  KTO_FILE_CONTENT_INFO info{};
  long offset = KTO_CMS_GetCMSFromFile(cms.get(), &info, "C:\\work\\enc.p7", -1);
  // Stops here on failure, because info is filled by the reader and the checks below would compare
  // unset fields.
  ASSERT_GT(offset, 0);
  EXPECT_EQ(info.contentLength, c.length);
  // The content part holds exactly L bytes: message, header for "plain.bin", content.
  EXPECT_EQ(Read("C:\\work\\enc.p7").size(), 5 + (2 + 9) + (2 + 13) + 2 + static_cast<size_t>(c.length));
}

// Padding is added even when the size already fits: under cipher 8, 10 bytes become 16, but 16
// become 32, and under cipher 21 an empty file becomes 16. Cipher 6 keeps 10 bytes at 10. The
// first case gives a file of 5 + 11 + 15 + 2 + 16 = 49 bytes. The two-byte content header in that
// sum holds only for lengths below 128, as in all these cases.
INSTANTIATE_TEST_SUITE_P(Cases, ContainerLengths,
                         ::testing::Values(LengthCase{8, 16, 16, 10, 16}, LengthCase{8, 16, 16, 16, 32},
                                           LengthCase{6, 16, 16, 10, 10}, LengthCase{4, 8, 8, 10, 16},
                                           LengthCase{12, 16, 16, 20, 32}, LengthCase{21, 16, 16, 0, 16}));

// A cipher id with its key and IV sizes. Where a name is given, the openssl command line must be
// able to decrypt the same cipher text.
struct CipherCase {
  int cipherId;
  size_t keyBytes, ivBytes;
  const char* opensslName;  // nullptr: no peer check
};

// Without this the test framework would print the raw bytes of the record, including the address
// in opensslName, which can change from run to run.
void PrintTo(const CipherCase& c, std::ostream* os) { *os << "cipher " << c.cipherId; }

class ContainerCiphers : public ContainerTest, public ::testing::WithParamInterface<CipherCase> {};

TEST_P(ContainerCiphers, EncryptThenDecryptRoundTrips) {
  const CipherCase& c = GetParam();
  // The key starts at pattern offset 3 and the IV at offset 9, so each has its exact size while
  // the two differ from each other and from the start of the plain text.
  std::string key = Pattern(c.keyBytes + 3).substr(3), iv = Pattern(c.ivBytes + 9).substr(9);
  // The sizes cover an empty file, one byte more than a 16-byte cipher block, exactly one
  // 8192-byte copy block, and 20000 bytes, which take two full copy blocks and a rest of 3616.
  for (size_t size : {size_t(0), size_t(17), size_t(8192), size_t(20000)}) {
    SCOPED_TRACE(size);
    std::string plain = Pattern(size);
    std::string source = Put("C:\\work\\plain.bin", plain);
    ASSERT_EQ(Save("C:\\work\\enc.p7", source, 0x140, c.cipherId, key, iv), 0);
    // The container just written is now the source, with the same cipher, key and IV. Nothing else
    // tells this call how the content was encrypted.
    ASSERT_EQ(Save("C:\\work\\back.bin", "C:\\work\\enc.p7", 0x400, c.cipherId, key, iv), 0);
    EXPECT_EQ(Read("C:\\work\\back.bin"), plain);
    if (c.opensslName && size == 20000) {
      // openssl decrypts the content part of our container.
      nimbra::test::TempDir tmp;
      std::string all = Read("C:\\work\\enc.p7");
      KTO_FILE_CONTENT_INFO info{};
      Buf cms;
      ASSERT_GT(KTO_CMS_GetCMSFromFile(cms.get(), &info, "C:\\work\\enc.p7", -1), 0);
      // The content is the last part of the container, so the final contentLength bytes are
      // exactly the cipher text, without the message and the header.
      WriteHost(tmp.path() / "ct", all.substr(all.size() - static_cast<size_t>(info.contentLength)));
      // The openssl command line takes key and IV as hex digits. The loop variable is unsigned
      // because a negative char shifted right would index outside the digit table.
      auto hex = [](const std::string& s) {
        static const char* d = "0123456789abcdef";
        std::string h;
        for (unsigned char ch : s) h += {d[ch >> 4], d[ch & 15]};
        return h;
      };
      // SEED is in openssl's legacy provider. Once one provider is named, the default one is no
      // longer loaded by itself, so it has to be named as well for the other ciphers.
      EXPECT_EQ(RunProgram({"openssl", "enc", "-d", c.opensslName, "-provider", "legacy", "-provider", "default",
                            "-K", hex(key), "-iv", hex(iv), "-in", (tmp.path() / "ct").string(), "-out",
                            (tmp.path() / "pt").string()}),
                0);
      EXPECT_EQ(ReadHost(tmp.path() / "pt"), plain);
    }
  }
}

// Ciphers 4 and 5 have no peer name, so for them the library's own round trip is the whole check.
// Cipher 6 is compared with a stream mode, which fits its unpadded length in the cases above.
INSTANTIATE_TEST_SUITE_P(Cases, ContainerCiphers,
                         ::testing::Values(CipherCase{2, 16, 16, "-aes-128-cbc"}, CipherCase{4, 8, 8, nullptr},
                                           CipherCase{5, 16, 8, nullptr}, CipherCase{6, 16, 16, "-aes-128-ofb"},
                                           CipherCase{8, 16, 16, "-seed-cbc"}, CipherCase{9, 24, 8, "-des-ede3-cbc"},
                                           CipherCase{12, 16, 16, "-aria-128-cbc"},
                                           CipherCase{21, 16, 16, "-camellia-128-cbc"}));

TEST_F(ContainerTest, ExtractAndCopyKeepTheContent) {
  std::string plain = Pattern(20000);
  std::string source = Put("C:\\work\\doc.bin", plain);
  ASSERT_EQ(Save("C:\\work\\signed.p7s", source, 0x110), 0);
  // Extraction needs no key and writes only the content part, so the result must equal the
  // original file and not the container.
  ASSERT_EQ(Save("C:\\work\\out.bin", "C:\\work\\signed.p7s", 0x800), 0);
  EXPECT_EQ(Read("C:\\work\\out.bin"), plain);
  // A new message in front of the old header and content.
  Buf cms(std::string("\x30\x01\x00", 3));
  ASSERT_EQ(KTO_CMS_SaveData(&ctx, "C:\\work\\again.p7s", "C:\\work\\signed.p7s", cms.get(), nullptr, nullptr, 0,
                             0x210),
            0);
  std::string before = Read("C:\\work\\signed.p7s"), after = Read("C:\\work\\again.p7s");
  // Everything behind the old five-byte message is carried over unchanged: name, time and content,
  // all still those of doc.bin. The new message is built with an explicit length because its last
  // byte is zero.
  EXPECT_EQ(after, std::string("\x30\x01\x00", 3) + before.substr(5));
}

TEST_F(ContainerTest, ProgressReportsEveryBlockAndCancelStops) {
  std::string source = Put("C:\\work\\doc.bin", Pattern(20000));
  ASSERT_EQ(Save("C:\\work\\signed.p7s", source, 0x110), 0);
  // A start report, three block reports and a closing one: 20000 bytes in blocks of 8192 take
  // three rounds.
  ASSERT_EQ(reports.size(), 5u);
  std::vector<int64_t> done;
  for (const auto& r : reports) {
    EXPECT_EQ(r.total, 20000);
    EXPECT_EQ(r.flags, 0x110);
    // The reported name is that of the target being written, not of the source being read.
    EXPECT_EQ(r.name, "C:\\work\\signed.p7s");
    done.push_back(r.done);
  }
  // Each value is a running sum, not the size of a block, and the last block brings it exactly to
  // the total. The -1 at the end marks the close and is not a count.
  EXPECT_EQ(done, (std::vector<int64_t>{0, 8192, 16384, 20000, -1}));

  // A non-zero answer to a block report stops the copy with that answer.
  reports.clear();
  cancelAt = 16384;
  cancelWith = -2;
  EXPECT_EQ(Save("C:\\work\\cancelled.p7s", source, 0x110), -2);
  // The report that was answered with the cancel is the last one: a cancelled copy sends no
  // closing -1. A cancel during hashing does send one, as the last test of this file shows.
  EXPECT_EQ(reports.back().done, 16384);
  // The start report's answer is ignored.
  reports.clear();
  cancelAt = 0;
  // Answers 5 to the start report and 0 to the others. It converts to a plain function pointer
  // because it captures nothing, so it replaces the fixture's hook and no reports are collected
  // from here on.
  auto startOnly = [](void*, const char*, int64_t, int64_t done, int) { return done == 0 ? 5 : 0; };
  ctx.progress = startOnly;
  EXPECT_EQ(Save("C:\\work\\signed2.p7s", source, 0x110), 0);
}

// A save that does not finish (a write past a 4 KiB file-size limit, a
// decryption with the wrong key, a cancel) leaves an earlier file at the
// target whole, and no file where there was none, with nothing beside it.
TEST_F(ContainerTest, ASaveThatDoesNotFinishLeavesTheEarlierTargetWhole) {
  // All three are 16 bytes long. The wrong key is the right one moved by one pattern step, so it
  // differs in every byte but has a valid size, and the failure comes from the decryption and not
  // from a length check.
  const std::string key = Pattern(19).substr(3), wrong = Pattern(20).substr(4), iv = Pattern(25).substr(9);
  const std::string source = Put("C:\\work\\doc.bin", Pattern(20000));
  // Written before the cases start and outside the folder they watch, so neither the size limit
  // nor the clearing of that folder touches it.
  ASSERT_EQ(Save("C:\\work\\enc.p7", source, 0x140, 2, key, iv), 0);
  const struct {
    const char* what;
    // A function and not just a set of flags, because two of the cases must set something up that
    // lasts for one save only.
    std::function<int(const std::string& target)> save;
    int rc;
  } cases[] = {
      {"a write past a 4 KiB file-size limit",
       [&](const std::string& target) {
         // A local object, so the limit covers this one save. The cancel case must later write
         // past 4096 bytes to reach its cancel at 8192.
         nimbra::test::FileSizeLimit limit(4096);
         return Save(target, source, 0x110);
       },
       -1},
      {"a decryption with the wrong key",
       [&](const std::string& target) { return Save(target, "C:\\work\\enc.p7", 0x400, 2, wrong, iv); }, -1},
      {"a cancel",
       [&](const std::string& target) {
         cancelAt = 8192;
         cancelWith = -2;
         const int rc = Save(target, source, 0x110);
         // Switched off again, since each case runs twice and the work between the runs must not
         // depend on the cancel.
         cancelAt = 0;
         return rc;
       },
       -2},
  };
  // The host folder is found by mapping a made-up file inside it and taking the parent. That file
  // is never created.
  const fs::path folder = machine.Host("C:\\work\\out\\x").parent_path();
  for (const auto& c : cases)
    for (bool earlier : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (earlier ? ", over an earlier file" : ", where there was none"));
      // Each run starts from an empty folder, so something left by an earlier case cannot be taken
      // for a leftover of this one.
      fs::remove_all(folder);
      fs::create_directories(folder);
      if (earlier) Put("C:\\work\\out\\target.bin", std::string(58, 'e'));
      // The snapshot covers the whole folder and not just the target, so a temporary file left
      // beside it counts as a change too. In the runs without an earlier file the snapshot is of
      // an empty folder.
      const auto before = nimbra::test::TreeBytes(folder);
      EXPECT_EQ(c.save("C:\\work\\out\\target.bin"), c.rc);
      EXPECT_TRUE(nimbra::test::TreeBytes(folder) == before) << "the target or its folder changed";
    }
}

TEST_F(ContainerTest, ReaderRefusesWhatIsNotAContainer) {
  Buf cms;
  KTO_FILE_CONTENT_INFO info{};
  // A message followed directly by the end of the file.
  Put("C:\\work\\bare.p7s", std::string(kCms, 5));
  // The call fails, yet the message has already been read into the buffer, as the next check
  // shows. A caller must go by the return value and not by whether the buffer is filled.
  EXPECT_EQ(KTO_CMS_GetCMSFromFile(cms.get(), &info, "C:\\work\\bare.p7s", -1), -1);
  EXPECT_EQ(cms.str(), std::string(kCms, 5));
  KTO_BIN_Reset(cms.get());
  // A message longer than the file, a wrong first tag, a wrong name tag.
  Put("C:\\work\\long.p7s", std::string("\x30\x84\x7f\xff\xff\xff", 6));
  // The header claims 0x7fffffff bytes in a file of six, so the length has to be compared with
  // what the file holds before it is relied on.
  EXPECT_EQ(KTO_CMS_GetCMSFromFile(cms.get(), &info, "C:\\work\\long.p7s", -1), -1);
  // 0x31 is the tag of a SET where a SEQUENCE is expected. The rest of the file has the usual
  // form, so the tag alone causes the refusal.
  Put("C:\\work\\tag.p7s", std::string("\x31\x00\x0C\x00", 4));
  EXPECT_EQ(KTO_CMS_GetCMSFromFile(cms.get(), &info, "C:\\work\\tag.p7s", -1), -1);
  // Here the leading SEQUENCE is valid, though empty, and an OCTET STRING tag stands where the
  // name's 0x0C belongs.
  Put("C:\\work\\name.p7s", std::string("\x30\x00\x04\x00", 4));
  EXPECT_EQ(KTO_CMS_GetCMSFromFile(cms.get(), &info, "C:\\work\\name.p7s", -1), -1);
  EXPECT_EQ(KTO_CMS_GetCMSFromFile(cms.get(), &info, "C:\\work\\missing.p7s", -1), -1);
}

// A stored time the conversion cannot read leaves the content readable; the
// time is reported as -1.
TEST_F(ContainerTest, UnreadableStoredTimeKeepsTheContent) {
  Buf cms;
  KTO_FILE_CONTENT_INFO info{};
  // Month 13 in the first and a letter among the seconds in the second. Both are 13 characters
  // long, so the length byte 0x0D is right and only the conversion can fail.
  for (const char* when : {"171301000000Z", "17051908590xZ"}) {
    SCOPED_TRACE(when);
    Put("C:\\work\\odd.p7s", std::string(kCms, 5) + "\x0C\x01" "a" "\x17\x0D" + when + "\x04\x05" "hello");
    EXPECT_EQ(KTO_CMS_GetCMSFromFile(cms.get(), &info, "C:\\work\\odd.p7s", -1), 5);
    EXPECT_EQ(std::string(info.name), "a");
    EXPECT_EQ(info.fileTime, -1);
    EXPECT_EQ(info.contentLength, 5);
    // Extraction passes over the time field as well, so a bad time does not keep the content from
    // being recovered.
    ASSERT_EQ(Save("C:\\work\\odd.bin", "C:\\work\\odd.p7s", 0x800), 0);
    EXPECT_EQ(Read("C:\\work\\odd.bin"), "hello");
    KTO_BIN_Reset(cms.get());
  }
}

// Builds a container by hand with a fixed time and the one-byte content x, so tests can store
// names that saving a real file would not produce.
std::string Header(const std::string& name) {
  std::string h = std::string(kCms, 5) + "\x0C";
  // DER writes a length below 128 in one byte. The other branch uses 82 and two length bytes, high
  // byte first: 600 becomes 82 02 58. Two bytes hold lengths up to 65535.
  if (name.size() < 0x80) {
    h += static_cast<char>(name.size());
  } else {
    h += "\x82";
    h += static_cast<char>(name.size() >> 8);
    h += static_cast<char>(name.size() & 0xff);
  }
  return h + name + "\x17\x0D" "170519085906Z" "\x04\x01" "x";
}

TEST_F(ContainerTest, StoredNameIsCutAndNeverAPath) {
  Buf cms;
  KTO_FILE_CONTENT_INFO info{};
  // A name longer than the 260-byte field is cut to fit.
  Put("C:\\work\\a.p7s", Header(std::string(600, 'a')));
  EXPECT_EQ(KTO_CMS_GetCMSFromFile(cms.get(), &info, "C:\\work\\a.p7s", -1), 5);
  // 259 characters and the terminator fill the 260 bytes exactly.
  EXPECT_EQ(std::string(info.name), std::string(259, 'a'));
  // Cutting never splits a double-byte character: 200 Hangul syllables.
  std::string hangul;
  for (int i = 0; i < 200; ++i) hangul += "\xEA\xB0\x80";
  Put("C:\\work\\h.p7s", Header(hangul));
  EXPECT_EQ(KTO_CMS_GetCMSFromFile(cms.get(), &info, "C:\\work\\h.p7s", -1), 5);
  // The 600 UTF-8 bytes become 400 in code page 949. The field has room for 259, which would end
  // in the middle of the 130th syllable, so the cut falls after 129 whole ones, at 258.
  EXPECT_EQ(std::strlen(info.name), 258u);
  // A name over the reader's limit is refused.
  Put("C:\\work\\b.p7s", Header(std::string(1024, 'b')));
  // Too long a name fails the whole read, while the 600 bytes above were only cut. The limit
  // therefore lies above 600 and below 1024 bytes.
  EXPECT_EQ(KTO_CMS_GetCMSFromFile(cms.get(), &info, "C:\\work\\b.p7s", -1), -1);
  // A stored path keeps its last component only.
  for (std::string stored : {"..\\..\\Windows\\evil.txt", "C:/Users/x/evil.txt", "C:evil.txt"}) {
    Put("C:\\work\\p.p7s", Header(stored));
    EXPECT_EQ(KTO_CMS_GetCMSFromFile(cms.get(), &info, "C:\\work\\p.p7s", -1), 5);
    EXPECT_STREQ(info.name, "evil.txt") << stored;
  }
  Put("C:\\work\\d.p7s", Header(".."));
  // A name that is only a step to the parent folder leaves nothing usable. The read still
  // succeeds, so callers have to expect an empty name.
  EXPECT_EQ(KTO_CMS_GetCMSFromFile(cms.get(), &info, "C:\\work\\d.p7s", -1), 5);
  EXPECT_STREQ(info.name, "");
}

TEST_F(ContainerTest, DescriptorReaderKeepsThePosition) {
  Put("C:\\work\\a.p7s", Header("name.txt"));
  int fd = KTO_File_Open("C:\\work\\a.p7s", KTO_O_RDONLY | KTO_O_BINARY);
  ASSERT_GE(fd, 0);
  // Puts the position inside the message. The reader can find the container only if it goes to the
  // start of the file by itself.
  ASSERT_EQ(KTO_SeekFilePos(fd, 3, 0), 3);
  Buf cms;
  KTO_FILE_CONTENT_INFO info{};
  EXPECT_EQ(KTO_CMS_GetCMSFromFile(cms.get(), &info, nullptr, fd), 5);
  // A move by 0 from the current place returns the position, which must again be the 3 set above.
  EXPECT_EQ(KTO_SeekFilePos(fd, 0, 1), 3);
  EXPECT_EQ(KTO_FindContent(fd, &info), 5);
  EXPECT_STREQ(info.name, "name.txt");
  EXPECT_EQ(KTO_File_Close(fd), 0);
}

TEST_F(ContainerTest, TargetEqualToSourceIsRefused) {
  std::string plain = Pattern(100);
  std::string source = Put("C:\\work\\doc.bin", plain);
  // The same file spelled with other slashes and other letter case, so comparing the two strings
  // as they are would not notice it. Since the target is the source, the refusal has to come
  // before anything is written.
  EXPECT_EQ(Save("c:/WORK/Doc.bin", source, 0x110), -1);
  EXPECT_EQ(Read(source), plain);
}

class SignedContainer : public ContainerTest {
 protected:
  // The base SetUp must run first: it connects the context to the hook, and the signing tests read
  // the reports.
  void SetUp() override {
    ContainerTest::SetUp();
    RequirePki();
  }
  const Pki& pki = GetPki();
};

TEST_F(SignedContainer, SignVerifyAndCoSignFiles) {
  std::string plain = Pattern(30000);
  std::string source = Put("C:\\work\\report.bin", plain);
  Buf key1(pki.user1Key), cert1(pki.user1Cert), key2(pki.user2Key), cert2(pki.user2Cert);
  ctx.digestId = 6;
  KTO_CMS_DATA content = FileData(source.c_str());
  KTO_CMS_DATA out = FileData("C:\\work\\report.p7s");
  // The output is a file and the flag is 0x10, so the result is a container with the signature
  // message in front and the content behind it.
  ASSERT_EQ(KTO_SignData(&out, &ctx, key1.get(), cert1.get(), nullptr, nullptr, nullptr, nullptr, &content, 0, 0x10),
            0);
  // Hashing reported through the hook, then the container's copy.
  ASSERT_FALSE(reports.empty());
  // The content is read twice, once for the digest with flags 0x80 and once for the copy with
  // 0x110. Hashing has to come first because the signature leads the file.
  EXPECT_EQ(reports.front().flags, 0x80);
  EXPECT_EQ(reports.back().flags, 0x110);

  KTO_CMS_DATA message = FileData("C:\\work\\report.p7s", KTO_CMS_KIND_CONTAINER);
  KTO_CMS_SIGNED_DATA sd{};
  EXPECT_EQ(KTO_VerifySignData(0, &ctx, &sd, nullptr, nullptr, nullptr, &message, 1), 0);
  // The record is used again for the next verification, so what it holds is released after each
  // one.
  KTO_CMS_SignedData_Reset(&sd);

  // Co-signing the container writes a new one with two signers and the same content.
  KTO_CMS_DATA old = FileData("C:\\work\\report.p7s");
  KTO_CMS_DATA out2 = FileData("C:\\work\\report2.p7s");
  ASSERT_EQ(KTO_SignDataAdd(&out2, &ctx, nullptr, nullptr, key2.get(), cert2.get(), nullptr, nullptr, nullptr, nullptr,
                            &old, 0, 0, 0x10),
            0);
  // The same flags as replacing the message by hand: co-signing makes a new message and carries
  // over the header and content of the old container.
  EXPECT_EQ(reports.back().flags, 0x210);
  KTO_CMS_DATA message2 = FileData("C:\\work\\report2.p7s", KTO_CMS_KIND_CONTAINER);
  KTO_CMS_SIGNER_INFO signers{};
  EXPECT_EQ(KTO_VerifySignData(0, &ctx, &sd, &signers, nullptr, nullptr, &message2, 1), 0);
  // The first signer is stored in the record on the stack and further ones hang from next, so a
  // non-null next means at least two.
  ASSERT_NE(signers.next, nullptr);
  EXPECT_NE(std::string(signers.next->subject).find("Test User Two"), std::string::npos);
  KTO_CMS_SignerInfo_Free(&signers);
  KTO_CMS_SignedData_Reset(&sd);
  ASSERT_EQ(Save("C:\\work\\out.bin", "C:\\work\\report2.p7s", 0x800), 0);
  EXPECT_EQ(Read("C:\\work\\out.bin"), plain);

  // One changed content byte fails the check before any signature is checked.
  std::string bytes = Read("C:\\work\\report2.p7s");
  // The content ends the file, so its last byte is a content byte. Message and header stay intact,
  // and only the digest comparison can notice the change.
  bytes.back() ^= 1;
  Put("C:\\work\\report2.p7s", bytes);
  int rc = KTO_VerifySignData(0, &ctx, &sd, nullptr, nullptr, nullptr, &message2, 1);
  EXPECT_NE(rc, 0);
  // The crypto layer answers -3 when a signature does not match. A different code shows that the
  // call ended at the digest comparison.
  EXPECT_NE(rc, -3);
  KTO_CMS_SignedData_Reset(&sd);
  // Nor is the changed content co-signed: no third signer vouches for it.
  KTO_CMS_DATA changed = FileData("C:\\work\\report2.p7s");
  KTO_CMS_DATA out3 = FileData("C:\\work\\report3.p7s");
  EXPECT_NE(KTO_SignDataAdd(&out3, &ctx, nullptr, nullptr, key1.get(), cert1.get(), nullptr, nullptr, nullptr,
                            nullptr, &changed, 0, 0, 0x10),
            0);
  // The refused call must leave no target behind, not even a partial one.
  EXPECT_FALSE(fs::exists(machine.Host("C:\\work\\report3.p7s")));
}

TEST_F(SignedContainer, DetachedFileSignatureWithOpensslAndCancel) {
  std::string plain = Pattern(20000);
  std::string source = Put("C:\\work\\doc.bin", plain);
  Buf key1(pki.user1Key), cert1(pki.user1Cert);
  ctx.digestId = 6;
  // With output to memory, both flag values must give a message that verifies against the separate
  // source file.
  for (int flags : {0x08, 0x10}) {
    KTO_CMS_DATA content = FileData(source.c_str());
    KTO_CMS_DATA out{};
    out.kind = KTO_CMS_KIND_MEMORY;
    ASSERT_EQ(KTO_SignData(&out, &ctx, key1.get(), cert1.get(), nullptr, nullptr, nullptr, nullptr, &content, 0, flags),
              0);
    std::string message(reinterpret_cast<char*>(out.data.data), out.data.length);
    KTO_CMS_DATA m = FileData(source.c_str(), KTO_CMS_KIND_FILE_DETACHED);
    // This copies only the pointer and length, so the message bytes still belong to out. They are
    // released after the verification; the string above keeps its own copy for openssl.
    m.extra = out.data;
    KTO_CMS_SIGNED_DATA sd{};
    EXPECT_EQ(KTO_VerifySignData(0, &ctx, &sd, nullptr, nullptr, nullptr, &m, 1), 0) << flags;
    KTO_CMS_SignedData_Reset(&sd);
    KTO_BIN_Reset(&out.data);
    nimbra::test::TempDir tmp;
    WriteHost(tmp.path() / "m.p7s", message);
    // The content is not in the message, so it is given with -content. -binary keeps openssl from
    // converting line ends, which would change the digest of these arbitrary bytes.
    EXPECT_EQ(RunProgram({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                          (tmp.path() / "m.p7s").string(), "-content", machine.Host(source).string(), "-CAfile",
                          pki.Pem("ca.crt").string(), "-out", "/dev/null"}),
              0)
        << flags;
  }
  // A cancel while hashing ends the call with that answer and writes nothing.
  reports.clear();
  cancelAt = 8192;
  cancelWith = -2;
  KTO_CMS_DATA content = FileData(source.c_str());
  KTO_CMS_DATA out = FileData("C:\\work\\never.p7s");
  EXPECT_EQ(KTO_SignData(&out, &ctx, key1.get(), cert1.get(), nullptr, nullptr, nullptr, nullptr, &content, 0, 0x10),
            -2);
  EXPECT_FALSE(std::filesystem::exists(machine.Host("C:\\work\\never.p7s")));
  // A cancelled hash still sends its closing report. The copy to the container never starts, so
  // there is no target to clean up.
  EXPECT_EQ(reports.back().done, -1);
}

}  // namespace
