#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace pantograph {

// Makes the certificate store that a browser started with HOME set to `home` reads: an NSS
// database in `home`/.pki/nssdb, made with certutil, that trusts each of `certificates` (PEM
// blocks) to identify web sites. Every version of Debian's Chromium and its headless shell
// reads that place when it is there. Errors read "mkdir DIR: ...", "write FILE: ..." or
// "certutil -N: ..." / "certutil -A: ...", followed by the last line certutil wrote.
Result<void> makeCertificateStore(const std::filesystem::path& home, const std::vector<std::string>& certificates);

}  // namespace pantograph
