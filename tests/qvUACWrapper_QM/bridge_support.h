// Shared set-up of the bridge tests: a throwaway Windows 7 machine whose class
// registry names either the real elevated servers or the recording stand-in.
#pragma once
#include <gtest/gtest.h>
#include <machine_fixture.h>
#include <plat/com.h>
#include <plat/machine.h>
#include <qvUACWrapper_QM.h>
#include <uac/interfaces.h>

#include <fstream>
#include <memory>
#include <string>

#include "test_pki.h"
#include "installer.h"

namespace bridge_test {

inline std::unique_ptr<nimbra::test::ScratchMachine> MakeMachine(const std::string& elevation = "grant",
                                                                 bool fake_broker = false) {
  nimbra::test::MachineSpec spec;
  spec.os = nimbra::test::MachineSpec::Os::Win7;
  spec.integrity = plat::kIntegrityMedium;
  spec.elevation = elevation;
  auto m = std::make_unique<nimbra::test::ScratchMachine>(spec);
  auto bin = nimbra::test::BuildBinDir();
  nimbra::test::InstallLocalServer(uac::CLSID_UAC, bin / (fake_broker ? "bridge_fake_broker" : "uacsvr"));
  nimbra::test::InstallLocalServer(uac::CLSID_CSPSvr, bin / "uacsvr", true);
  return m;
}

// KTO_BIN as the toolkit lays it out, over bytes the case owns (the bridge
// tests link no toolkit).
struct FakeBin {
  uint32_t length;
  unsigned char* data;
  const KTO_BIN* get() const { return reinterpret_cast<const KTO_BIN*>(this); }
};

inline std::string ReadHost(const std::filesystem::path& p) { return nimbra::test::ReadText(p); }

}  // namespace bridge_test
