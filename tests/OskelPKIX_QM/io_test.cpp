// The file layer over a throwaway machine: descriptors, results and times.
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <machine_fixture.h>
#include <plat/fs.h>
#include <tarvok/mem.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Paths are Windows paths inside a scratch machine that each test gets anew, so a file left by one
// test is not seen by the next.
class FileTest : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine_;
  const char* path_ = "C:\\data\\file.bin";
};

TEST_F(FileTest, ReadsAtTheEndAndPastIt) {
  machine_.PutFile(path_, "0123456789abcdef");  // 16 bytes
  int fd = KTO_File_Open(path_, KTO_O_BINARY | KTO_O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[32];
  // Success is 0, not the number of bytes read.
  EXPECT_EQ(KTO_File_Read(fd, buf, 4), 0);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // Origin 2 counts from the end: 16 - 4 = 12.
  EXPECT_EQ(KTO_SeekFilePos(fd, -4, 2), 12);
  // A short read is an error, but it still uses up the bytes that were left. That is why the same
  // call on the next line finds nothing at all and gives the other code.
  EXPECT_EQ(KTO_File_Read(fd, buf, 10), -1);  // only 4 bytes were left
  EXPECT_EQ(KTO_File_Read(fd, buf, 10), KTO_FILE_ERR_NOTHING_READ);
  EXPECT_EQ(KTO_File_Read(fd, buf, 0), KTO_FILE_ERR_NOTHING_READ);
  EXPECT_EQ(KTO_SeekFilePos(fd, 2, 0), 2);
  // Origin 1 counts from the current position: 2 + 3 = 5. An origin of 3 is refused below.
  EXPECT_EQ(KTO_SeekFilePos(fd, 3, 1), 5);
  EXPECT_EQ(KTO_SeekFilePos(fd, 0, 3), -1);
  EXPECT_EQ(KTO_File_Close(fd), 0);
  EXPECT_EQ(KTO_File_Close(fd), -1);
  EXPECT_EQ(KTO_File_Read(fd, buf, 1), -1);
  EXPECT_EQ(KTO_File_Open("C:\\data\\missing.bin", KTO_O_BINARY | KTO_O_RDONLY), -1);
}

TEST_F(FileTest, CreateTruncatesAndWrites) {
  machine_.PutFile(path_, "old contents that are long");
  int fd = KTO_File_Create(path_);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(KTO_File_Write(fd, "new", 3), 0);
  EXPECT_EQ(KTO_File_Close(fd), 0);
  // Starting from 99 shows that the call writes both words, including the second one, which is 0
  // for so small a file.
  uint32_t size[2] = {99, 99};
  ASSERT_EQ(KTO_GetFileSize(path_, size), 0);
  EXPECT_EQ(size[0], 3u);
  EXPECT_EQ(size[1], 0u);
  EXPECT_EQ(KTO_GetFileSize("C:\\data\\missing.bin", size), -1);
  // Created files stay writable.
  EXPECT_EQ(GetFileAttributesA(path_) & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST_F(FileTest, AFileTheFlagsCreateIsReadOnly) {
  // The folder is made by hand because the file itself must not exist yet: the open call has to
  // create it.
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  int fd = KTO_File_Open(path_, KTO_O_BINARY | KTO_O_RDWR | KTO_O_CREAT);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(KTO_File_Write(fd, "abc", 3), 0);  // this open may still write
  EXPECT_EQ(KTO_File_Close(fd), 0);
  DWORD attrs = GetFileAttributesA(path_);
  // INVALID_FILE_ATTRIBUTES has all bits set, so without this check a missing file would pass the
  // read-only test below.
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attrs & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(KTO_File_Open(path_, KTO_O_BINARY | KTO_O_RDWR), -1);
  // Opening an existing file with the create flag leaves its attributes alone.
  machine_.PutFile("C:\\data\\other.bin", "x");
  fd = KTO_File_Open("C:\\data\\other.bin", KTO_O_BINARY | KTO_O_RDWR | KTO_O_CREAT);
  ASSERT_GE(fd, 0);
  KTO_File_Close(fd);
  EXPECT_EQ(GetFileAttributesA("C:\\data\\other.bin") & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST_F(FileTest, AppendWritesAtTheEnd) {
  machine_.PutFile(path_, "abc");
  int fd = KTO_File_Open(path_, KTO_O_BINARY | KTO_O_WRONLY | KTO_O_APPEND);
  ASSERT_GE(fd, 0);
  // The seek to the start succeeds, but the write still goes to the end: 3 + 2 = 5 bytes. Without
  // the append flag it would overwrite the start and the size would stay 3.
  EXPECT_EQ(KTO_SeekFilePos(fd, 0, 0), 0);
  EXPECT_EQ(KTO_File_Write(fd, "de", 2), 0);
  KTO_File_Close(fd);
  uint32_t size[2];
  ASSERT_EQ(KTO_GetFileSize(path_, size), 0);
  EXPECT_EQ(size[0], 5u);
}

TEST_F(FileTest, ReadBinWResults) {
  machine_.PutFile("C:\\data\\empty.bin", "");
  // The length is given because the content holds a zero byte, where a plain literal would be cut
  // to one byte.
  machine_.PutFile(path_, std::string("\x01\x00\x02", 3));
  struct Case {
    const char16_t* path;
    int rc;
    uint32_t length;
    bool buffer;
  } cases[] = {
      {u"C:\\data\\file.bin", 0, 3, true},
      {u"C:\\data\\empty.bin", KTO_FILE_ERR_NOTHING_READ, 0, true},
      {u"C:\\data\\missing.bin", KTO_FILE_ERR_NOT_FOUND, 0, false},
      {u"C:\\nowhere\\missing.bin", KTO_FILE_ERR_NOT_FOUND, 0, false},
      {u"C:\\data", -1, 0, false},  // there, but no file to open
  };
  for (const Case& c : cases) {
    // The length starts at 77 to show that failures reset it to 0 too.
    KTO_BIN out{77, nullptr};
    EXPECT_EQ(KTO_File_ReadBinW(&out, c.path), c.rc);
    EXPECT_EQ(out.length, c.length);
    // The empty file gives an error code and a buffer as well, so a caller has to free the data
    // whatever the result.
    EXPECT_EQ(out.data != nullptr, c.buffer);
    if (out.data) {
      EXPECT_EQ(out.data[out.length], 0);  // one zero byte past the content
    }
    KTO_free(out.data);
  }
  // No memory lies behind this pointer: with a null path the call must return before it reads,
  // frees or replaces anything in the result.
  KTO_BIN untouched{5, reinterpret_cast<unsigned char*>(8)};
  EXPECT_EQ(KTO_File_ReadBinW(&untouched, nullptr), KTO_FILE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(untouched.length, 5u);
  EXPECT_EQ(KTO_File_ReadBinW(nullptr, u"C:\\data\\file.bin"), KTO_FILE_ERR_INVALID_ARGUMENT);
}

// Local time pinned to Korea (UTC+9, no daylight saving).
class Str2TimeTest : public ::testing::Test {
 protected:
  // had_ tells a TZ that was unset from one set to an empty string, so that TearDown can restore
  // either. Each change of TZ needs a tzset() before the C library follows it.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    // POSIX counts the offset westward, so KST-9 means nine hours ahead of UTC.
    setenv("TZ", "KST-9", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // Midnight on 31 December 2010 in Korea becomes 15:00 UTC on the 30th.
  static int64_t Kst(int y, int mo, int d, int h, int mi, int s) { return Utc(y, mo, d, h, mi, s) - 9 * 3600; }
  // timegm ignores TZ, so the expected values don't depend on the zone under test.
  static int64_t Utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<int64_t>(timegm(&tm));
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(Str2TimeTest, YearsFieldsAndImpossibleDates) {
  // A two-digit year up to 70 falls in the 2000s and 71 in the 1900s: 70 gives 2070, 71 gives
  // 1971. The final Z doesn't make the time UTC. The last four rows fail for 30 February, month
  // 13, missing seconds and a letter among the digits.
  struct Case {
    const char* text;
    int64_t expect;
  } cases[] = {
      {"491231235959Z", Kst(2049, 12, 31, 23, 59, 59)},
      {"710101000000Z", Kst(1971, 1, 1, 0, 0, 0)},
      {"700615120000Z", Kst(2070, 6, 15, 12, 0, 0)},
      {"000229000000Z", Kst(2000, 2, 29, 0, 0, 0)},
      {"20101231000000Z", Kst(2010, 12, 31, 0, 0, 0)},
      {"19991231235959Z", Kst(1999, 12, 31, 23, 59, 59)},
      {"490230000000Z", -1},
      {"491301000000Z", -1},
      {"4912312359", -1},
      {"49123123595x", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KTO_str2time(c.text), c.expect);
  }
}

// Dates are read as local standard time in every zone, summer dates too.
TEST_F(Str2TimeTest, SummerAndWinterDatesReadAsStandardTimeInEveryZone) {
  struct Case {
    const char* zone;
    int standard_offset_hours;  // east of UTC
  } zones[] = {{"UTC", 0}, {"Asia/Seoul", 9}, {"Europe/Berlin", 1}, {"America/New_York", -5}};
  struct Date {
    const char* text;
    int y, mo, d, h, mi, s;
  } dates[] = {{"100701120000Z", 2010, 7, 1, 12, 0, 0},
               {"100115120000Z", 2010, 1, 15, 12, 0, 0},
               {"20230815063000Z", 2023, 8, 15, 6, 30, 0},
               {"20231231235959Z", 2023, 12, 31, 23, 59, 59}};
  for (const Case& z : zones) {
    setenv("TZ", z.zone, 1);
    tzset();
    for (const Date& d : dates) {
      SCOPED_TRACE(std::string(z.zone) + " " + d.text);
      // The offset is the zone's winter one for the July and August rows too; a conversion that
      // applied summer time would be an hour off in Berlin and New York.
      EXPECT_EQ(KTO_str2time(d.text), Utc(d.y, d.mo, d.d, d.h, d.mi, d.s) - z.standard_offset_hours * 3600);
    }
  }
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // Noon less one hour is 11:00 UTC, which is 1277982000. With summer time it would be 10:00 UTC,
  // or 1277978400.
  EXPECT_EQ(KTO_str2time("100701120000Z"), 1277982000);
  EXPECT_EQ(KTO_str2time("100230120000Z"), -1);
}

}  // namespace
