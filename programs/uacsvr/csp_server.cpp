// The CSP server's work, through the PKI core's CSP wrappers. Container names
// come from the provider or the caller and never become paths: the crypt
// service files containers under digests of their names.
#include <plat/text.h>

#include "csp_server.h"

#include "arguments.h"

#include <plat/trace.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#if UAC_HAVE_PKI_CORE
#include <OskelPKIX_QM.h>
#include <Tarvok.h>
#endif

namespace uac {
namespace {

// Copies a one-dimensional byte array out of a VARIANT. An empty VARIANT counts as zero bytes and
// succeeds. The type must match exactly, so other element types and arrays passed by reference
// give false.
bool ReadBytes(const VARIANT& v, std::vector<uint8_t>& out) {
  out.clear();
  if (v.vt == VT_EMPTY) return true;
  if (v.vt != (VT_ARRAY | VT_UI1) || !v.parray || v.parray->cDims != 1 || v.parray->cbElements != 1) return false;
  auto* p = static_cast<const uint8_t*>(v.parray->pvData);
  out.assign(p, p + v.parray->rgsabound[0].cElements);
  return true;
}

// Failures of the provider are answered with S_OK and a zero result; a failing HRESULT comes only
// from building the byte array. Between calls prov_ and key_ are either both set or both zero.
class CspServer final : public plat::com::DispatchObject<ICSPSvr> {
 public:
  CspServer() : DispatchObject(IID_ICSPSvr) {}
#if UAC_HAVE_PKI_CORE
  ~CspServer() override {
    DropKey();
    if (listing_) CSP_ReleaseCSP(listing_);
  }

  // The server runs high: it opens providers only in the plain way (flags 0).
  HRESULT OpenContainer(BSTR provider, BSTR container, LONG flags, LONG* result) override {
    *result = 0;
    // Returns before anything is released, so a container opened earlier stays current.
    if (flags != 0) return S_OK;
    // Key() hands back a cached key_ without looking at the names, so the old key must go before
    // provider_ and current_ change.
    DropKey();
    if (listing_) CSP_ReleaseCSP(listing_);
    provider_ = Ansi(provider);
    std::string name = Ansi(container);
    // No container: the provider alone, for listing its containers.
    listing_ = CSP_AcquireCSP(provider_.c_str(), name.c_str(), 0);
    current_ = name.empty() ? std::nullopt : std::optional<std::string>(name);
    PLAT_TRACE("com", "ICSPSvr OpenContainer: %s", listing_ ? "opened" : "refused");
    *result = listing_ ? 1 : 0;
    return S_OK;
  }
  // Lists one container per call: a nonzero first restarts the enumeration. The name returned also
  // becomes the current container for the key, certificate and signing calls. more is 1 when a
  // name was returned, not when another is known to follow; the end shows as 0.
  HRESULT ReadData(LONG kind, VARIANT* data, LONG* length, LONG first, LONG* more) override {
    *length = 0;
    *more = 0;
    VariantInit(data);
    if (kind != 1 || !listing_) return S_OK;
    void* name = nullptr;
    int n = 0;
    if (CSPCryptGetProvParam(listing_, PP_ENUMCONTAINERS, &name, &n, first ? CRYPT_FIRST : 0) != 0) return S_OK;
    std::string text(static_cast<const char*>(name), size_t(n));
    KTO_MemFree(name);
    // The provider's count may take in the terminator and padding: six bytes "abc" plus three
    // nulls are cut to 3 characters, and 4 bytes go out with the terminator.
    text.resize(std::strlen(text.c_str()));
    current_ = text;
    DropKey();
    *length = LONG(text.size() + 1);
    *more = 1;
    return ByteArray(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1, data);
  }
  HRESULT FindPrivateKey(LONG* result) override {
    *result = Key() ? 1 : 0;
    return S_OK;
  }
  HRESULT GetCertificate(VARIANT* cert, LONG* length, LONG* result) override {
    *length = 0;
    *result = 0;
    VariantInit(cert);
    unsigned char* der = nullptr;
    int n = 0;
    if (!Key() || CSP_GetCertificateByKey(0, key_, &der, &n) != 0) return S_OK;
    HRESULT hr = ByteArray(der, size_t(n), cert);
    // The library's buffer is released whether or not the array could be built.
    KTO_MemFree(der);
    *length = n;
    *result = SUCCEEDED(hr) ? 1 : 0;
    return hr;
  }
  HRESULT CSP_GetRandomNum(VARIANT* data, LONG* length, LONG* ok) override {
    *length = 0;
    *ok = 0;
    VariantInit(data);
    unsigned char* bytes = nullptr;
    int n = 0;
    // The leading :: picks the library function; without it the name would mean this method.
    if (!Key() || ::CSP_GetRandomNum(key_, &bytes, &n) != 0) return S_OK;
    HRESULT hr = ByteArray(bytes, size_t(n), data);
    KTO_MemFree(bytes);
    *length = n;
    *ok = SUCCEEDED(hr) ? 1 : 0;
    return hr;
  }
  HRESULT CSP_HashNSign(LONG alg, VARIANT* signature, LONG* length, VARIANT data, LONG* result) override {
    *length = 0;
    *result = 0;
    VariantInit(signature);
    std::vector<uint8_t> bytes;
    // The input is checked first, so a malformed VARIANT never opens the container.
    if (!ReadBytes(data, bytes) || !Key()) return S_OK;
    KTO_BIN in{uint32_t(bytes.size()), bytes.data()};
    KTO_BIN sig{};
    // Signs through prov_, which Key() has left open together with key_.
    if (::CSP_HashNSign(prov_, int(alg), &sig, &in) != 0) return S_OK;
    HRESULT hr = ByteArray(sig.data, sig.length, signature);
    *length = LONG(sig.length);
    KTO_BIN_Reset(&sig);
    *result = SUCCEEDED(hr) ? 1 : 0;
    return hr;
  }

 private:
  // The key of the current container, opened once per container.
  bool Key() {
    if (key_) return true;
    if (!current_) return false;
    prov_ = CSP_AcquireCSP(provider_.c_str(), current_->c_str(), 0);
    if (prov_) key_ = CSP_GetKeyFromCSP(prov_);
    // A provider without a key is closed again, so nothing leaks and the next call tries afresh.
    if (!key_ && prov_) {
      CSP_ReleaseCSP(prov_);
      prov_ = 0;
    }
    return key_ != 0;
  }
  void DropKey() {
    if (key_) CSP_DestroyKey(key_);
    if (prov_) CSP_ReleaseCSP(prov_);
    key_ = 0;
    prov_ = 0;
  }

  std::string provider_;
  // Unset until a container is named or listed; Key() fails while it is.
  std::optional<std::string> current_;
  HCRYPTPROV listing_ = 0, prov_ = 0;
  HCRYPTKEY key_ = 0;
#else
  // Without the PKI core nothing opens.
  HRESULT OpenContainer(BSTR, BSTR, LONG, LONG* r) override { return Zero(r); }
  HRESULT ReadData(LONG, VARIANT*, LONG* len, LONG, LONG* more) override {
    *len = 0;
    return Zero(more);
  }
  HRESULT FindPrivateKey(LONG* r) override { return Zero(r); }
  HRESULT GetCertificate(VARIANT*, LONG* len, LONG* r) override {
    *len = 0;
    return Zero(r);
  }
  HRESULT CSP_GetRandomNum(VARIANT*, LONG* len, LONG* ok) override {
    *len = 0;
    return Zero(ok);
  }
  HRESULT CSP_HashNSign(LONG, VARIANT*, LONG* len, VARIANT, LONG* r) override {
    *len = 0;
    return Zero(r);
  }

 private:
  // The caller sees an ordinary "nothing found" rather than a COM error.
  HRESULT Zero(LONG* r) {
    *r = 0;
    return S_OK;
  }
#endif
};

}  // namespace

ICSPSvr* MakeCspServer() { return new CspServer; }

}  // namespace uac
