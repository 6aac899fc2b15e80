// The certificate bundle the program trusts when it is not told one: found in
// fake root folders laid out like the distributions, and set only when the
// environment names none.
#include "shell/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A root folder holding the given files (relative paths), removed afterwards.
class FakeRoot {
 public:
  explicit FakeRoot(const std::vector<std::string>& files) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/kalvora-root-XXXXXX";
    root_ = mkdtemp(name);
    for (const auto& f : files) {
      // Only the parents are made as folders. A path such as "a/b/placeholder" therefore turns b
      // into a folder, which one test relies on.
      fs::create_directories(fs::path(root_ / f).parent_path());
      // The temporary stream closes at the end of the statement, so the content is on disk before
      // a lookup starts.
      std::ofstream(root_ / f) << "-----BEGIN CERTIFICATE-----\n";
    }
  }
  ~FakeRoot() { fs::remove_all(root_); }
  std::string path() const { return root_.string(); }
  std::string at(const std::string& relative) const { return (root_ / relative).string(); }

 private:
  fs::path root_;
};

// Sets the two variables for one test and puts back what was there.
class CertificateEnvironment {
 public:
  // Null leaves a variable unset and "" sets it to an empty value; the cases need both. The old
  // values are saved before either variable is changed.
  CertificateEnvironment(const char* file, const char* dir) {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* value = getenv(name);
      // The value is copied, because the pointer from getenv may not survive the setenv or
      // unsetenv that follows.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    assign("SSL_CERT_FILE", file);
    assign("SSL_CERT_DIR", dir);
  }
  ~CertificateEnvironment() {
    // A variable that was unset before is unset again instead of being left empty.
    for (const auto& [name, value] : saved_) assign(name, value ? value->c_str() : nullptr);
  }
  static std::optional<std::string> get(const char* name) {
    const char* value = getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

 private:
  static void assign(const std::string& name, const char* value) {
    if (value)
      setenv(name.c_str(), value, 1);
    else
      unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(CaBundle, FindsEachDistributionsBundle) {
  struct Case {
    const char* distribution;
    std::vector<std::string> files;
    const char* expected;  // relative to the root, or null for none
  };
  // Where a root holds several candidates, the row also fixes which one wins: Fedora's
  // etc/pki/tls/certs bundle comes before the extracted one, which is used when it stands alone.
  const Case cases[] = {
      {"Debian",
       {"etc/ssl/certs/ca-certificates.crt", "etc/ssl/certs/ssl-cert-snakeoil.pem"},
       "etc/ssl/certs/ca-certificates.crt"},
      {"Fedora",
       {"etc/pki/tls/certs/ca-bundle.crt", "etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       "etc/pki/tls/certs/ca-bundle.crt"},
      {"Fedora, extracted store only",
       {"etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       "etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
      {"openSUSE", {"etc/ssl/ca-bundle.pem", "etc/ssl/certs/0123abcd.0"}, "etc/ssl/ca-bundle.pem"},
      {"Alpine without its certificates package", {"etc/ssl/cert.pem"}, "etc/ssl/cert.pem"},
      {"no bundle at all", {"etc/hostname"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distribution);
    FakeRoot root(c.files);
    const auto found = shell::http::find_ca_bundle(root.path());
    if (c.expected)
      EXPECT_EQ(found, root.at(c.expected));
    else
      EXPECT_EQ(found, std::nullopt);
  }
}

TEST(CaBundle, AFolderWhereTheBundleWouldBeIsNoBundle) {
  // The placeholder makes ca-certificates.crt a folder. A check for mere existence would return
  // it, so the search has to ask for a file and go on to etc/ssl/ca-bundle.pem.
  FakeRoot root({"etc/ssl/certs/ca-certificates.crt/placeholder", "etc/ssl/ca-bundle.pem"});
  EXPECT_EQ(shell::http::find_ca_bundle(root.path()), root.at("etc/ssl/ca-bundle.pem"));
}

TEST(ChooseCertificates, SetsTheFoundBundleOnlyWhenTheEnvironmentNamesNone) {
  FakeRoot fedora({"etc/pki/tls/certs/ca-bundle.crt"});
  FakeRoot empty({});
  struct Case {
    const char* name;
    const char* file;  // SSL_CERT_FILE before, null for unset
    const char* dir;   // SSL_CERT_DIR before
    // Held by reference, since a copied FakeRoot would delete the shared folder in its own
    // destructor. Both roots are declared before the table and so outlive it.
    const FakeRoot& root;
    // An empty optional means that the variable must be unset afterwards, not merely empty.
    std::optional<std::string> file_after;
    std::optional<std::string> dir_after;
  };
  const Case cases[] = {
      {"neither set", nullptr, nullptr, fedora, fedora.at("etc/pki/tls/certs/ca-bundle.crt"), std::nullopt},
      {"neither set, no bundle", nullptr, nullptr, empty, std::nullopt, std::nullopt},
      {"empty values count as unset", "", nullptr, fedora, fedora.at("etc/pki/tls/certs/ca-bundle.crt"),
       std::nullopt},
      {"the user's file", "/mine.pem", nullptr, fedora, "/mine.pem", std::nullopt},
      {"the user's folder", nullptr, "/my/certs", fedora, std::nullopt, "/my/certs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round of the loop, so the variables are restored before the next case sets its
    // own.
    CertificateEnvironment env(c.file, c.dir);
    shell::http::choose_certificates(c.root.path());
    // Both are checked in each case: when the user named only a folder, setting the file as well
    // would also be a failure.
    EXPECT_EQ(CertificateEnvironment::get("SSL_CERT_FILE"), c.file_after);
    EXPECT_EQ(CertificateEnvironment::get("SSL_CERT_DIR"), c.dir_after);
  }
}

}  // namespace
