// A throw-away certificate authority, made with the openssl command at test time, and detached
// CMS signatures over files, for the signer tool and the code-signer check.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace trelltest {

inline int shell(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string shq(const std::string& s) { return "'" + s + "'"; }

class Pki {
 public:
  explicit Pki(const std::filesystem::path& folder) : dir(folder) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "ca.ext") << "basicConstraints=critical,CA:TRUE\n"
                                     "keyUsage=critical,keyCertSign,cRLSign\n";
    std::ofstream(dir / "code.ext") << "basicConstraints=critical,CA:FALSE\n"
                                       "keyUsage=critical,digitalSignature\n"
                                       "extendedKeyUsage=codeSigning\n";
    std::ofstream(dir / "mail.ext") << "basicConstraints=critical,CA:FALSE\n"
                                       "keyUsage=critical,digitalSignature\n"
                                       "extendedKeyUsage=emailProtection\n";
    ok = makeRoot("root", "Test Root CA") && makeRoot("stranger", "Stranger Root CA") &&
         issue("inter", "Developer ID Certification Authority", "root", "ca.ext") &&
         issue("maker", "Developer ID Application: Tovin Systems, Inc. (TEST)", "inter",
               "code.ext") &&
         issue("mailer", "Mail Only", "inter", "mail.ext") &&
         issue("outsider", "Developer ID Application: Tovin Systems, Inc. (FAKE)", "stranger",
               "code.ext");
  }

  // An authority made earlier in `folder`; `ok` only when its files are all there.
  static Pki existing(const std::filesystem::path& folder) {
    Pki pki;
    pki.dir = folder;
    pki.ok = true;
    for (const char* f : {"root.pem", "inter.pem", "maker.pem", "maker.key", "outsider.pem"})
      pki.ok = pki.ok && std::filesystem::exists(folder / f);
    return pki;
  }

  // Signs `file` into file.p7s with the certificate `who`, adding the intermediate.
  bool sign(const std::filesystem::path& file, const std::string& who,
            const std::string& extra = "") const {
    std::string chain = who == "outsider" ? "" : " -certfile " + shq((dir / "inter.pem").string());
    return shell("openssl cms -sign -binary -md sha256 -in " + shq(file.string()) + " -signer " +
                 shq((dir / (who + ".pem")).string()) + " -inkey " +
                 shq((dir / (who + ".key")).string()) + chain + " -outform DER -out " +
                 shq(file.string() + ".p7s") + " " + extra) == 0;
  }

  bool issue(const std::string& name, const std::string& cn, const std::string& issuer,
             const std::string& ext) {
    std::string key = (dir / (name + ".key")).string();
    std::string csr = (dir / (name + ".csr")).string();
    return shell(
               "openssl req -new -utf8 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
               "-keyout " +
               shq(key) + " -out " + shq(csr) + " -subj " + shq("/CN=" + cn)) == 0 &&
           shell("openssl x509 -req -in " + shq(csr) + " -CA " +
                 shq((dir / (issuer + ".pem")).string()) + " -CAkey " +
                 shq((dir / (issuer + ".key")).string()) +
                 " -CAcreateserial -days 2 -sha256 -extfile " + shq((dir / ext).string()) +
                 " -out " + shq((dir / (name + ".pem")).string())) == 0;
  }

  std::filesystem::path trustStore() const { return dir / "root.pem"; }

  std::filesystem::path dir;
  bool ok = false;

 private:
  Pki() = default;
  bool makeRoot(const std::string& name, const std::string& cn) {
    return shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                 shq((dir / (name + ".key")).string()) + " -out " +
                 shq((dir / (name + ".pem")).string()) + " -days 2 -subj " + shq("/CN=" + cn) +
                 " -addext basicConstraints=critical,CA:TRUE"
                 " -addext keyUsage=critical,keyCertSign,cRLSign") == 0;
  }
};

inline std::string toolPath(const char* name) {
  const char* bin = std::getenv("TRELL_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/tools/" + name;
}

}  // namespace trelltest
