#include "request_method.h"

#include <plat/guard.h>
#include <plat/machine.h>
#include <plat/secure.h>
#include <strings.h>
#include <uac/request_ctx.h>

#include <cstring>
#include <vector>

#include "front_methods.h"
#include "neighbours.h"

namespace uac {
namespace {

constexpr char kRefusedProfile[] = "The profile folder is not this user's.";
constexpr char kRefusedStores[] = "The path lies outside the product folders and stores.";
constexpr char kBadRecord[] = "The request record is not valid.";
constexpr char kNoProductLibrary[] = "The product library is not installed.";
// The code a refusal reaches the page with: the elevated run's failure.
constexpr int kRefusedCode = -160;

template <size_t N>
void Terminate(char (&field)[N]) {
  field[N - 1] = '\0';
}

// A text argument the library may cut in place, wiped when it goes.
struct Arg {
  std::vector<char, plat::WipingAllocator<char>> bytes;
  explicit Arg(const std::string& s) : bytes(s.begin(), s.end()) { bytes.push_back('\0'); }
  char* get() { return bytes.data(); }
};

// The request touches the stores under the caller's profile: it must be
// this machine's user's own, not a folder the caller names.
bool OwnProfile(const std::string& profile) {
  const std::string own = plat::Machine().profile;
  return !own.empty() && profile.size() == own.size() && strcasecmp(profile.c_str(), own.c_str()) == 0;
}

}  // namespace

std::string CodeAndMessage(int code, const std::string& message) { return std::to_string(code) + "\n" + message; }

RequestAnswer RunRequestCertificate(const RequestCall& c) {
  return plat::Guarded(RequestAnswer{-1, kRefusedCode, kBadRecord}, [&] {
    QVRequestCtx ctx;
    if (c.record.size() != sizeof ctx) return RequestAnswer{-1, kRefusedCode, kBadRecord};
    std::memcpy(&ctx, c.record.data(), sizeof ctx);
    Terminate(ctx.szProviders2);
    Terminate(ctx.szProviders1);
    // The caller's window is another process's: this process's dialogs have no owner.
    ctx.hParentWnd = 0;
    ctx.nCertLoc = 0;
    ctx.nErrCode = 0;
    std::memset(ctx.szErrMsg, 0, sizeof ctx.szErrMsg);
    if (!OwnProfile(c.profile)) return RequestAnswer{-1, kRefusedCode, kRefusedProfile};
    if (!IssuedStoresConfined(c.profile)) return RequestAnswer{-1, kRefusedCode, kRefusedStores};
    Arg ca(c.caAddress), ref(c.refNum), auth(c.authCode), profile(c.profile), name(c.caName), server(c.caServerDn);
    const int rc = neighbours::RequestCertificate(&ctx, int(c.port), ca.get(), ref.get(), auth.get(), int(c.caType),
                                                  profile.get(), int(c.option), name.get(), server.get(),
                                                  int(c.medium), int(c.copyToDevice));
    Terminate(ctx.szErrMsg);
    RequestAnswer a{rc, ctx.nErrCode, ctx.szErrMsg};
    plat::Wipe(&ctx, sizeof ctx);
    return a;
  });
}

RequestAnswer RunRecoverCertificate(const RecoverCall& c) {
  return plat::Guarded(RequestAnswer{-1, kRefusedCode, kBadRecord}, [&] {
    QVRequestCtx ctx;
    if (c.record.size() != sizeof ctx) return RequestAnswer{-1, kRefusedCode, kBadRecord};
    std::memcpy(&ctx, c.record.data(), sizeof ctx);
    // Only the medium bits and the preferred medium are the caller's to give;
    // its window is another process's, so this process's dialogs have no owner.
    ctx.hParentWnd = 0;
    std::memset(ctx.szProviders2, 0, sizeof ctx.szProviders2);
    std::memset(ctx.szProviders1, 0, sizeof ctx.szProviders1);
    ctx.nErrCode = 0;
    std::memset(ctx.szErrMsg, 0, sizeof ctx.szErrMsg);
    // The recovered pair goes under this user's own profile, or a store the
    // drive and card writes reach: each is checked before anything is asked.
    if (!IssuedStoresConfined(plat::Machine().profile)) return RequestAnswer{-1, kRefusedCode, kRefusedStores};
    Arg banner(c.banner), ca(c.caAddress), ref(c.refNum), auth(c.authCode);
    // Without the product's library nothing ran: the caller learns why.
    bool found = false;
    const int rc = neighbours::RecoverCertificate(&ctx, banner.get(), int(c.port), ca.get(), ref.get(), auth.get(),
                                                  int(c.caType), int(c.reserved), int(c.limit), &found);
    if (!found) return RequestAnswer{-1, kRefusedCode, kNoProductLibrary};
    Terminate(ctx.szErrMsg);
    RequestAnswer a{rc, ctx.nErrCode, ctx.szErrMsg};
    plat::Wipe(&ctx, sizeof ctx);
    return a;
  });
}

}  // namespace uac
