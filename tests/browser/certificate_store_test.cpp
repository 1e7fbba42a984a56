#include "browser/process/certificate_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>

#include "files.hpp"
#include "process.hpp"

namespace pantograph {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing_support::readFile;

// A private home per test, and two certificates made with openssl: a CA and a web site's own
// self-signed certificate, the two kinds -ca takes.
class CertificateStore : public ::testing::Test {
 protected:
  void SetUp() override {
    home = testing_support::makeTempDir("pantograph-store");
    const std::string newCertificate =
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -x509 -keyout /dev/null ";
    auto made = testing_support::runProcess(
        {"/bin/sh", "-ec",
         newCertificate + "-subj '/CN=store test CA' -addext basicConstraints=critical,CA:TRUE -out " + home.string() +
             "/ca.pem\n" + newCertificate + "-subj /CN=127.0.0.1 -out " + home.string() + "/self.pem"},
        {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(made.status, 0) << made.err;
    ca = readFile(home / "ca.pem");
    self = readFile(home / "self.pem");
  }
  void TearDown() override { fs::remove_all(home); }

  // What certutil lists of the store: "NAME  TRUST" lines.
  std::string listed() {
    auto list = testing_support::runProcess({"/usr/bin/certutil", "-L", "-d", "sql:" + (home / ".pki/nssdb").string()},
                                            {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(list.status, 0) << list.err;
    return list.out;
  }

  fs::path home;
  std::string ca, self;
};

TEST_F(CertificateStore, TrustsEachCertificateAsAnIssuerOfWebSitesInTheStoreBelowHome) {
  ASSERT_TRUE(makeCertificateStore(home, {ca, self}, {}));

  // An SQLite database (the format every browser version reads), in the place it reads when
  // it is there, each certificate trusted for web sites only.
  EXPECT_TRUE(fs::exists(home / ".pki/nssdb/cert9.db"));
  const std::string list = listed();
  EXPECT_THAT(list, MatchesRegex("(.|\n)*pantograph-ca-1 +C,, *\n(.|\n)*"));
  EXPECT_THAT(list, MatchesRegex("(.|\n)*pantograph-ca-2 +C,, *\n(.|\n)*"));
  EXPECT_EQ(readFile(home / "ca-1.pem"), ca);
  EXPECT_EQ(readFile(home / "ca-2.pem"), self);
}

TEST_F(CertificateStore, SaysWhichStepFailedAndWhatCertutilSaid) {
  struct Case {
    std::string name;
    std::vector<std::string> certificates;
    std::string path;   // PATH while the store is made
    std::string error;  // how the error begins
    WaitContext context = {};
  };
  const std::string bin = home.string() + "/bin", hung = home.string() + "/hung";
  fs::create_directories(bin);
  fs::create_directories(hung);
  testing_support::writeScript(bin + "/certutil", "echo 'certutil: cannot create the database' >&2; exit 1");
  testing_support::writeScript(hung + "/certutil", "exec /bin/sleep 600");
  Interruption interruption;
  interruption.interrupt(SIGTERM);
  const std::string broken = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  const std::vector<Case> cases = {
      {"certutil refuses a certificate",
       {ca, broken},
       "/usr/bin:/bin",
       "certutil -A: exit status 255: certutil: could not decode certificate: SEC_ERROR_BAD_DER"},
      {"certutil fails at once", {ca}, bin, "certutil -N: exit status 1: certutil: cannot create the database"},
      // A certutil that never ends is killed once its bound (here the context's) has passed,
      // and at once when the run is interrupted.
      {"certutil hangs", {ca}, hung, "certutil -N: signal: killed", WaitContext().within(std::chrono::milliseconds(300))},
      {"interrupted", {ca}, hung, "interrupted by signal: terminated", WaitContext(interruption)},
  };
  const char* saved = std::getenv("PATH");
  const std::string savedPath = saved != nullptr ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / ".pki");
    setenv("PATH", c.path.c_str(), 1);
    auto made = makeCertificateStore(home, c.certificates, c.context);
    setenv("PATH", savedPath.c_str(), 1);
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error().text(), StartsWith(c.error));
  }

  // A home where the store cannot be made.
  fs::remove_all(home / ".pki");
  testing_support::writeScript(home.string() + "/.pki", "");
  auto made = makeCertificateStore(home, {ca}, {});
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().text(), HasSubstr("mkdir " + home.string() + "/.pki/nssdb: "));
}

}  // namespace
}  // namespace pantograph
