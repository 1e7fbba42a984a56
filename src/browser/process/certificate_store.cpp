#include "browser/process/certificate_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string_view>

#include "base/posix.hpp"
#include "base/write_all.hpp"
#include "browser/process/child_process.hpp"

namespace pantograph {

namespace {

// "C,,": trusted as an issuer of web sites' certificates, which also covers a site's own
// self-signed certificate; nothing for mail or code signing.
constexpr std::string_view siteIssuerTrust = "C,,";
constexpr std::string_view nicknamePrefix = "pantograph-ca-";

// The last line that is not blank of what certutil wrote on standard error: it names the
// cause ("certutil: could not decode certificate: ..."), where its exit status alone does not.
// Only the file's last few kilobytes are read.
std::string lastLine(const std::filesystem::path& file) {
  auto text = readFileTail(file, 8192);
  if (!text) return {};
  std::string_view rest = *text;
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
  return std::string(rest.substr(rest.rfind('\n') + 1));  // npos + 1 == 0: a single line
}

Result<void> writeCertificateFile(const std::filesystem::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(posixError("write " + file.string(), errno));
  const int written = writeAll(fd, bytes);
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (const int error = written != 0 ? written : closed; error != 0) return fail(posixError("write " + file.string(), error));
  return {};
}

}  // namespace

Result<void> makeCertificateStore(const std::filesystem::path& home, const std::vector<std::string>& certificates,
                                  const WaitContext& context) {
  const std::filesystem::path store = home / ".pki/nssdb";
  std::error_code error;
  std::filesystem::create_directories(store, error);
  if (error) return fail("mkdir " + store.string() + ": " + error.message());
  const std::string database = "sql:" + store.string();
  const ChildSetup setup{.errorFile = home / "certutil-stderr"};
  auto certutil = [&](std::vector<std::string> args) -> Result<void> {
    const std::string step = "certutil " + args.front();
    args.insert(args.begin(), {"certutil", "-d", database});
    auto ran = runWords(args, setup, context.within(childBound));
    if (ran) return {};
    if (ran.error().is(ErrorKind::Interrupted)) return fail(ran.error());
    std::string text = step + ": " + ran.error().text();
    if (std::string said = lastLine(setup.errorFile); !said.empty()) text += ": " + said;
    return fail(text);
  };
  if (auto made = certutil({"-N", "--empty-password"}); !made) return made;
  for (std::size_t i = 0; i < certificates.size(); ++i) {
    const std::string number = std::to_string(i + 1);
    const std::filesystem::path file = home / ("ca-" + number + ".pem");
    if (auto written = writeCertificateFile(file, certificates[i]); !written) return written;
    if (auto added =
            certutil({"-A", "-t", std::string(siteIssuerTrust), "-n", std::string(nicknamePrefix) + number, "-i", file.string()});
        !added)
      return added;
  }
  return {};
}

}  // namespace pantograph
