// The fixed DN tables of the CA classification and the inspections of one
// certificate that the classification and the signed-data checks share.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tarvok/asn1.h>
#include <tarvok/certinfo.h>

namespace util::trust {

enum class DnTable { kNationalRoots, kGovernmentRoots, kDefenceCas, kDefenceRoot, kAccreditedCas, kGovernmentCas, kCourtCas };

// The table's DNs, in their order (court names in code page 949).
std::span<const char* const> Table(DnTable t);
// 1 + the index of the first DN of the table equal to dn (case ignored), or 0.
int FindIn(DnTable t, std::string_view dn);

// The whole DN comparison the tables use: equal without regard to ASCII case.
bool SameDn(std::string_view a, std::string_view b);

// A decoded certificate and the texts the classification reads of it.
struct Cert {
  tarvok::OwnedPdu<KTO_Certificate> pdu{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE}};
  std::unique_ptr<KTO_CERT_INFO> info;
};
// Decodes der and fills its certificate information; nullopt when either fails.
std::optional<Cert> ReadCert(std::span<const uint8_t> der);
// The DN text of a Name, or nullopt.
std::optional<std::string> RenderName(const KTO_Name* name);
// Lower-case hex of the authority key identifier's keyIdentifier (field 1) or
// authorityCertSerialNumber (field 2); field 3 gives "" when the issuer part is
// present. nullopt when the extension, its value or the part is absent.
std::optional<std::string> AkiField(const KTO_Certificate& cert, int field);
// Seconds since 1970 (UTC) of an ASN.1 time by its tag, or nullopt.
std::optional<int64_t> AsnTime(const KTO_Time& t);
// Whether when lies within the certificate's validity, both ends included.
bool WithinValidity(const KTO_Certificate& cert, int64_t when);

}  // namespace util::trust
