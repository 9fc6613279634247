/*
 * Builds the throwaway machine on which the dialog tests run and makes the texts and bitmaps they
 * compare. The constructor names a log file in the environment and puts both language libraries
 * into the ActiveX folder; tests then add fakes, which are steered through NIMBRA_FAKE_ variables
 * and write their calls to that log. Those variables belong to the whole process, so the fixture
 * notes each one it sets and the destructor removes them.
 */
#include "dialog_fixture.h"

#include <iconv.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "dialogs/lang_text.h"
#include "fake_calls.h"

namespace fs = std::filesystem;

namespace zrsc_test {

std::string Cp949(const std::string& utf8) {
  iconv_t cd = iconv_open("CP949", "UTF-8");
  std::string in = utf8, out(in.size() * 2 + 4, '\0');
  char* src = in.data();
  char* dst = out.data();
  size_t left = in.size(), room = out.size();
  iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
  // iconv lowers room by the bytes it writes, so the difference is the length of the converted
  // text.
  out.resize(out.size() - room);
  return out;
}

std::string Bmp(int w, int h, uint32_t left, uint32_t right) {
  // BMP rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes 16.
  int row = (w * 3 + 3) & ~3;
  std::string b(54 + size_t(row) * h, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, uint32_t(b.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, uint32_t(w));
  put32(22, uint32_t(h));
  b[26] = 1;
  b[28] = 24;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // With an odd width the middle column goes to the right half: for w = 5 only x = 0 and 1 are
      // left.
      uint32_t c = x < w / 2 ? left : right;
      size_t at = 54 + size_t(y) * row + size_t(x) * 3;
      // Pixels are stored blue first, so the low byte of 0xRRGGBB goes in front.
      b[at] = char(c & 0xFF);
      b[at + 1] = char((c >> 8) & 0xFF);
      b[at + 2] = char((c >> 16) & 0xFF);
    }
  return b;
}

namespace {
nimbra::test::MachineSpec SpecFor(LANGID language) {
  nimbra::test::MachineSpec s;
  s.language = language;
  s.integrity = 0x3000;
  return s;
}
}  // namespace

DialogTest::DialogTest(LANGID language) : machine_(SpecFor(language)) {
  log_ = tmp_.path() / "calls.log";
  setenv("NIMBRA_FAKE_LOG", log_.c_str(), 1);
  PlaceLibrary("NimbraLangKR_QM");
  PlaceLibrary("NimbraLangEN_QM");
}

DialogTest::~DialogTest() {
  unsetenv("NIMBRA_FAKE_LOG");
  for (const auto& v : scripted_) unsetenv(v.c_str());
}

void DialogTest::PlaceLibrary(const std::string& name, const std::string& as) {
  fs::path to = machine_.Host(std::string(kActiveX) + "lib" + (as.empty() ? name : as) + ".so");
  fs::copy_file(nimbra::test::BuildLibDir() / ("lib" + name + ".so"), to, fs::copy_options::overwrite_existing);
}

void DialogTest::PlaceFake(const std::string& fake, const std::string& as, const std::string& win_folder) {
  fs::path to = machine_.Host(win_folder + "lib" + as + ".so");
  fs::copy_file(nimbra::test::BuildFakesDir() / ("lib" + fake + ".so"), to, fs::copy_options::overwrite_existing);
}

void DialogTest::RemoveLanguageLibraries() {
  fs::remove(machine_.Host(std::string(kActiveX) + "libNimbraLangKR_QM.so"));
  fs::remove(machine_.Host(std::string(kActiveX) + "libNimbraLangEN_QM.so"));
}

std::string DialogTest::Calls() const { return nimbra::test::CallLog(log_); }

void DialogTest::Script(const std::string& var, const std::string& value) {
  std::string name = "NIMBRA_FAKE_" + var;
  setenv(name.c_str(), value.c_str(), 1);
  scripted_.push_back(name);
}

}  // namespace zrsc_test
