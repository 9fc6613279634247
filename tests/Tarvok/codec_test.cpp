// Buffers, hex, Base64, code sets, error texts and whole-file IO.
#include <gtest/gtest.h>

#include <machine_fixture.h>

#include "tarvok_test_util.h"
#include "write_fault.h"

using namespace tvtest;

// Lists and buffers are checked in one run: set, copy, compare, set from own bytes, reset, then a
// list built from short-lived buffers.
TEST(TarvokBin, SetCopyCompareResetAndLists) {
  Bin a(Str("abc")), b;
  // ASSERT stops the test here on failure, because the checks below read b's data directly.
  ASSERT_EQ(KTO_BIN_Copy(&b, &a), 0);
  EXPECT_EQ(b.bytes(), Str("abc"));
  EXPECT_EQ(b.get()->data[3], 0) << "a zero byte follows the contents";
  EXPECT_EQ(KTO_BIN_Cmp(&a, &b), 0);
  // Order is by bytes, as in a dictionary: "ab" is a prefix of "abc" and sorts before it, while
  // "abd" differs at the third byte and sorts after.
  Bin shorter(Str("ab")), later(Str("abd"));
  EXPECT_LT(KTO_BIN_Cmp(&shorter, &a), 0);
  EXPECT_GT(KTO_BIN_Cmp(&later, &a), 0);
  // Setting from the buffer's own bytes keeps them.
  ASSERT_EQ(KTO_BIN_Set(&a, a.get()->data + 1, 2), 0);
  EXPECT_EQ(a.bytes(), Str("bc"));
  EXPECT_EQ(KTO_BIN_Set(&a, nullptr, 3), KTO_ERR_CSP_ARG);
  KTO_BIN_Reset(&a);
  EXPECT_EQ(a.get()->length, 0u);
  EXPECT_EQ(a.get()->data, nullptr);

  // The list starts as a null pointer and KTO_BIN_LIST_Add takes its address, so the first add can
  // create it. Each item ends with its pass of the loop, yet the contents are read afterwards, so
  // an entry must not depend on the buffer it came from.
  KTO_BIN_LIST* list = nullptr;
  for (auto s : {"one", "two", "three"}) {
    Bin item(Str(s));
    ASSERT_EQ(KTO_BIN_LIST_Add(&list, &item), 0);
  }
  EXPECT_EQ(KTO_BIN_LIST_Count(list), 3);
  // Indexes start at zero: 2 is the last of three entries, and 3, one past the end, gives null.
  // The entry is not freed here; the test frees the list as a whole.
  KTO_BIN* third = KTO_BIN_LIST_Get(list, 2);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(Bytes(third->data, third->data + third->length), Str("three"));
  EXPECT_EQ(KTO_BIN_LIST_Get(list, 3), nullptr);
  KTO_BIN_LIST_Free(list);
}

TEST(TarvokHex, EncodesLowerCaseAndDecodesEitherCase) {
  Bytes raw = Hex("00ff10abCD");
  // KTO_BinToHex hands back a string that the caller releases with KTO_free.
  char* text = nullptr;
  ASSERT_EQ(KTO_BinToHex(&text, raw.data(), static_cast<uint32_t>(raw.size())), 0);
  EXPECT_STREQ(text, "00ff10abcd");
  KTO_free(text);

  Bin out;
  // A length of -1 makes the decoder take the text up to its terminating zero.
  ASSERT_EQ(KTO_HexToBin(&out, "00FF10abCD", -1), 0);
  EXPECT_EQ(out.bytes(), raw);
  Bin str, back;
  Bin in(raw);
  ASSERT_EQ(KTO_BinToStr(&str, &in), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(str.get()->data), str.get()->length), "00ff10abcd");
  ASSERT_EQ(KTO_StrToBin(&back, &str), 0);
  EXPECT_EQ(back.bytes(), raw);

  // An odd digit count, letters outside the hex range and a blank are all refused; unlike the
  // Base64 decoder, this one skips no blanks. Since out still holds five bytes from the decode
  // above, the next check shows that failure clears old contents.
  for (const char* bad : {"abc", "zz", "0g", "12 34"}) EXPECT_EQ(KTO_HexToBin(&out, bad, -1), KTO_ERR_CODEC_HEX) << bad;
  EXPECT_EQ(out.get()->length, 0u) << "a failed decode leaves the output empty";

  EXPECT_EQ(KTO_HexToNum("1a2B"), 0x1a2bu);
  EXPECT_EQ(KTO_HexToNum("0123456789abcdef"), 0x89abcdefu) << "the last eight digits count";
  // Reading ends at the first character that is not a hex digit, so the zeros after the colon do
  // not shift the value to 0xff00.
  EXPECT_EQ(KTO_HexToNum("ff:00"), 0xffu);
}

TEST(TarvokBase64, RoundTripsEveryTailLengthAgainstTheOpensslCli) {
  nimbra::test::TempDir dir;
  // The lengths cover all three remainders modulo 3, which decide the fill: 48 bytes give 64
  // characters without fill, 47 give 64 with one "=", and 1000 give 1336 with two.
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 47u, 48u, 1000u}) {
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    Bin in(data), text, back;
    ASSERT_EQ(KTO_BinToBase64(&text, &in), 0);
    std::string ours(reinterpret_cast<char*>(text.get()->data), text.get()->length);
    EXPECT_EQ(ours.find('\n'), std::string::npos);
    WriteFile(dir.path() / "d", data);
    std::string cli;
    // The -A option keeps the tool's output on one line; without it the 1000-byte text would be
    // broken up and could not match ours.
    ASSERT_EQ(RunCli({"openssl", "base64", "-A", "-in", (dir.path() / "d").string()}, &cli), 0);
    while (!cli.empty() && cli.back() == '\n') cli.pop_back();
    EXPECT_EQ(ours, cli) << n;
    ASSERT_EQ(KTO_Base64ToBin(&back, ours.c_str(), -1), 0);
    EXPECT_EQ(back.bytes(), data) << n;
  }
}

TEST(TarvokBase64, DecoderRulesTable) {
  struct Case {
    const char* text;
    int rc;
    const char* hex;
  };
  // A row without fill still decodes: "TWE" is the sextets 19, 22 and 4, or 18 bits, which give
  // the bytes 4d 61 and leave two bits over.
  const Case cases[] = {
      {"TWFu", 0, "4d616e"},
      {"TWE=", 0, "4d61"},
      {"TWE", 0, "4d61"},              // missing fill
      {"TQ==", 0, "4d"},
      {"TQ", 0, "4d"},
      {"TW\r\nFu IA\t==", 0, "4d616e20"},  // line breaks and blanks are skipped
      {"", 0, ""},
      {"T", KTO_ERR_CODEC_BASE64, ""},   // a lone sextet carries no byte
      {"TQ=", KTO_ERR_CODEC_BASE64, ""},  // fill must complete the group
      {"TQ===", KTO_ERR_CODEC_BASE64, ""},
      {"TQ==TQ==", KTO_ERR_CODEC_BASE64, ""},  // data after the fill
      {"TW-u", KTO_ERR_CODEC_BASE64, ""},
      {"TWFu\x80", KTO_ERR_CODEC_BASE64, ""},
  };
  for (const auto& c : cases) {
    Bin out;
    EXPECT_EQ(KTO_Base64ToBin(&out, c.text, -1), c.rc) << c.text;
    // Failing rows expect empty hex, so a valid group ahead of the error, as in "TQ==TQ==", must
    // not leave its byte in the output.
    EXPECT_EQ(ToHex(out.bytes()), c.hex) << c.text;
  }
  Bin out;
  EXPECT_EQ(KTO_Base64ToBin(&out, "TWFuTWFu", 4), 0) << "an explicit length stops early";
  EXPECT_EQ(out.bytes(), Str("Man"));
  // Null text is an argument error even with length 0, whereas the empty string in the table
  // decodes to nothing.
  EXPECT_EQ(KTO_Base64ToBin(&out, nullptr, 0), KTO_ERR_CODEC_ARG);
}

// The UTF-16 bytes are little-endian: U+D55C is stored as 5c d5.
TEST(TarvokCodeSet, ConvertsBetweenCp949Utf8AndUtf16) {
  // "한글" in the three code sets.
  const Bytes cp949 = Hex("c7d1b1db"), utf8 = Hex("ed959ceab880"), utf16 = Hex("5cd500ae");
  struct Case {
    const char* from;
    const Bytes* in;
    const char* to;
    const Bytes* want;
  };
  const Case cases[] = {
      {"ko_KR-euc", &cp949, "ko_KR-UTF-8", &utf8}, {"ko_KR-UTF-8", &utf8, "ko_KR-euc", &cp949},
      {"CP949", &cp949, "UTF-16LE", &utf16},       {"UTF-16LE", &utf16, "UTF-8", &utf8},
  };
  for (const auto& c : cases) {
    Bin in(*c.in), out;
    ASSERT_EQ(KTO_CodeSet_Convert(&out, &in, c.from, c.to), 0) << c.from << " -> " << c.to;
    EXPECT_EQ(out.bytes(), *c.want) << c.from << " -> " << c.to;
  }
  // The byte ff cannot occur in UTF-8, so the conversion fails on the data, not on the names.
  Bin bad(Hex("ff")), out;
  EXPECT_EQ(KTO_CodeSet_Convert(&out, &bad, "UTF-8", "CP949"), KTO_ERR_CODEC_CODESET);
  // One byte is half a UTF-16 unit. The valid buffer beside it serves the last check, where the
  // unknown name alone can be the cause.
  Bin odd(Hex("41")), in(utf8);
  EXPECT_EQ(KTO_CodeSet_Convert(&out, &odd, "UTF-16", "UTF-8"), KTO_ERR_CODEC_CODESET);
  EXPECT_EQ(KTO_CodeSet_Convert(&out, &in, "UTF-8", "latin9"), KTO_ERR_CODEC_ARG);
}

TEST(TarvokErrors, ReasonTextsByFamily) {
  EXPECT_STREQ(KTO_IO_GetErrorReason(8032, 1), "File not found");
  EXPECT_STREQ(KTO_IO_GetErrorReason(8030, 1), "End of file");
  EXPECT_STREQ(KTO_CSP_GetErrorReason(KTO_ERR_CSP_VERIFY, 1), "Signature verification failed");
  EXPECT_STREQ(KTO_Codec_GetErrorReason(3020, 1), "Invalid Base64 text");
  // A number without a text of its own still yields a readable string.
  EXPECT_STREQ(KTO_Codec_GetErrorReason(3999, 1), "Unknown error");
}

TEST(TarvokIo, WholeFilesByWindowsPath) {
  nimbra::test::ScratchMachine machine;
  Bytes data(70000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  Bin in(data), out;
  // This file comes first because a write does not create missing folders, as the last write of
  // this group shows, and C:\data must exist. It also serves as the empty file read below.
  machine.PutFile("C:\\data\\readme.txt", "");
  ASSERT_EQ(KTO_File_WriteBin("C:\\data\\blob.bin", &in), 0);
  EXPECT_EQ(ReadFile(machine.Host("C:\\data\\blob.bin")), data);
  ASSERT_EQ(KTO_File_ReadBin(&out, "c:/DATA/BLOB.BIN"), 0) << "either separator, any case";
  EXPECT_EQ(out.bytes(), data);
  ASSERT_EQ(KTO_File_ReadBin(&out, "C:\\data\\readme.txt"), 0);
  EXPECT_EQ(out.get()->length, 0u);
  EXPECT_EQ(KTO_File_ReadBin(&out, "C:\\data\\missing.bin"), KTO_ERR_IO_NOT_FOUND);
  EXPECT_EQ(out.get()->data, nullptr);
  EXPECT_EQ(KTO_File_ReadBin(&out, nullptr), KTO_ERR_IO_ARG);
  EXPECT_EQ(KTO_File_WriteBin("C:\\no\\such\\folder\\x.bin", &in), KTO_ERR_IO_NOT_FOUND);

  // A disk that fills up midway: the write fails and the file is the old one, whole.
  const auto before = nimbra::test::TreeBytes(machine.Host("C:\\data\\x").parent_path());
  // The replacement has the same size but a different fill, so a partly overwritten file could not
  // pass for the old one.
  Bin other(Bytes(data.size(), 0x5a));
  {
    // The write fault ends with this block, before the folder is read again.
    nimbra::test::ScopedWriteFault full({0, 1000, false});
    EXPECT_EQ(KTO_File_WriteBin("C:\\data\\blob.bin", &other), KTO_ERR_IO_WRITE);
  }
  // The x in the path merely names the folder, as parent_path() drops it. Comparing the folder
  // instead of the one file also catches a partial file left beside it.
  EXPECT_EQ(nimbra::test::TreeBytes(machine.Host("C:\\data\\x").parent_path()), before);
}
