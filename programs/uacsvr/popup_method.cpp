#include "popup_method.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <plat/child_env.h>
#include <plat/machine.h>
#include <plat/module.h>
#if UAC_HAVE_USER
#include <plat/user.h>
#endif

#include "neighbours.h"
#include "web_popup_text.h"

namespace uac {
namespace {

constexpr int kReportFd = 3;

nimui::WorkArea Area() {
  nimui::WorkArea area{0, 0, 1024, 768};
#if UAC_HAVE_USER
  RECT work{};
  if (SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0)) area = {work.left, work.top, work.right, work.bottom};
#endif
  return area;
}

bool Number(const char* text, int* out) {
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, *out);
  return ec == std::errc() && p == end;
}

// The popup process's answer: one byte, 1 when the window opened.
void Report(HWND window, void*) {
  const char opened = window ? 1 : 0;
  (void)!write(kReportFd, &opened, 1);
  close(kReportFd);
}

}  // namespace

int OpenWebPopup(std::string_view text) {
  auto popup = nimui::ParseWebPopup(text, Area());
  if (!popup) return -1;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return -1;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> args = {self.string(),          kPopupArgument,
                                   popup->url,             std::to_string(popup->left),
                                   std::to_string(popup->top), std::to_string(popup->width),
                                   std::to_string(popup->height)};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Only the report pipe goes along: the broker's own channel to its caller stays here.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, report[1], kReportFd);
  posix_spawn_file_actions_addclosefrom_np(&fa, kReportFd + 1);
  // The window runs at the broker's integrity, with the environment a
  // process at that level gets (the machine's), whatever started the broker.
  plat::ChildEnvironment env(plat::ProcessIntegrity());
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env.envp());
  posix_spawn_file_actions_destroy(&fa);
  close(report[1]);
  char opened = 0;
  ssize_t n = -1;
  if (rc == 0) {
    do n = read(report[0], &opened, 1);
    while (n < 0 && errno == EINTR);
  }
  close(report[0]);
  // A popup that did not open has ended (or ends now): it is not left behind.
  if (rc == 0 && (n != 1 || !opened)) waitpid(pid, nullptr, 0);
  return rc == 0 && n == 1 && opened ? 0 : -1;
}

int RunWebPopup(char** argv) {
  int left = 0, top = 0, width = 0, height = 0;
  if (!argv[0] || !nimui::IsBrowsableAddress(argv[0]) || !Number(argv[1], &left) || !Number(argv[2], &top) ||
      !Number(argv[3], &width) || !Number(argv[4], &height)) {
    Report(0, nullptr);
    return 2;
  }
  const int ran = neighbours::RunBrowser(argv[0], left, top, width, height, &Report, nullptr);
  if (ran < 0) {
    Report(0, nullptr);
    return 1;
  }
  return ran ? 0 : 1;
}

}  // namespace uac
