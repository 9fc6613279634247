// Certificates whose identify data carries the VID of an identity number and
// a random value: the VID computed by Python's hashlib as the toolkit's
// decision record defines it, written by openssl from an ASN.1 section.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "test_pki.h"

namespace nimui::test {

inline std::string HexOf(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// VID = SHA-256 (SHA-256 (DER SEQUENCE { PrintableString idn, BIT STRING random })), as hex.
inline std::string VidHex(const std::string& idn, const std::vector<uint8_t>& random) {
  std::string vid;
  nimbra::test::RunProgram({"/usr/bin/python3", "-c",
                            "import hashlib,sys\n"
                            "idn=sys.argv[1].encode();r=bytes.fromhex(sys.argv[2])\n"
                            "def tlv(t,v):return bytes([t,len(v)])+v\n"
                            "s=tlv(0x30,tlv(0x13,idn)+tlv(0x03,b'\\0'+r))\n"
                            "print(hashlib.sha256(hashlib.sha256(s).digest()).hexdigest())",
                            idn, HexOf(random)},
                           &vid);
  vid.resize(64);
  return vid;
}

// Issue options whose subjectAltName holds that VID (hash SHA-256).
inline nimbra::test::IssueOptions VidOptions(const std::string& idn, const std::vector<uint8_t>& random) {
  nimbra::test::IssueOptions o;
  o.extensions = {"subjectAltName = otherName:1.2.410.200004.10.1.1;SEQUENCE:idData", "[idData]",
                  "realName = UTF8:Hong Gildong", "userInfos = SEQUENCE:userInfos", "[userInfos]",
                  "info = SEQUENCE:userInfo", "[userInfo]", "virtualID = SEQUENCE:vid", "[vid]",
                  "hashAlg = SEQUENCE:alg", "vid = FORMAT:HEX,OCT:" + VidHex(idn, random), "[alg]",
                  "algorithm = OID:sha256"};
  return o;
}

}  // namespace nimui::test
