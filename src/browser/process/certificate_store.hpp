#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/wait_context.hpp"

namespace pantograph {

// Makes the certificate store that a browser started with HOME set to `home` reads: an NSS
// database in `home`/.pki/nssdb, made with certutil, that trusts each of `certificates` (PEM
// blocks) to identify web sites. Every version of Debian's Chromium and its headless shell
// reads that place when it is there. Errors read "mkdir DIR: ...", "write FILE: ..." or
// "certutil -N: ..." / "certutil -A: ...", followed by the last line certutil wrote. Each run
// of certutil is bounded (one that outlives the bound is killed: "signal: killed"), and the
// context's interruption kills the one under way and fails with the interruption's error.
Result<void> makeCertificateStore(const std::filesystem::path& home, const std::vector<std::string>& certificates,
                                  const WaitContext& context);

}  // namespace pantograph
