/*
 * Checks how a signer tool's report becomes a chain of authority names joined by "{|}", and
 * whether a chain names the expected maker. Most tests put a shell script in the tool's place, so
 * that report text, exit status and death by signal can be set freely; the last one uses the real
 * tool with real signatures. getCANameChain returns true when there is no chain, so EXPECT_FALSE
 * marks success throughout.
 */
#include "trellutils/code_signer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_files.h"
#include "tests/trellutils/signing_fixture.h"

namespace fs = std::filesystem;
using trell::getCANameChain;
using trell::isTovinCertificateChain;
using trell::readCodeSignAuthorities;

namespace {

// The tests need an empty folder: fakeTool's script appends to calls.txt, and the copies in the
// last test fail if their target exists.
fs::path scratch(const std::string& name) {
  return trelltest::freshScratch("/tmp/trell-signer-test", name);
}

// A stand-in signer tool: prints a canned report, records that it ran, exits as told.
std::string fakeTool(const fs::path& dir, const std::string& output, int exitStatus,
                     bool killSelf = false) {
  // The report goes through a file and cat, so quotes, backslashes and odd newline bytes reach the
  // output without the shell interpreting them.
  std::ofstream(dir / "report.txt", std::ios::binary | std::ios::trunc) << output;
  fs::path tool = dir / "fake-codesign";
  // The script logs its arguments first, so a missing calls.txt proves it never ran. With killSelf
  // it prints the whole report and then dies by SIGKILL before reaching exit.
  std::ofstream(tool, std::ios::trunc)
      << "#!/bin/sh\n"
      << "echo \"$@\" >> '" << (dir / "calls.txt").string() << "'\n"
      << "cat '" << (dir / "report.txt").string() << "'\n"
      << (killSelf ? "kill -9 $$\n" : "") << "exit " << exitStatus << "\n";
  fs::permissions(tool, fs::perms::owner_all);
  return tool.string();
}

TEST(CodeSignerTest, ReadsOnlyWhatAVerifiedReportSays) {
  // A marker counts only at the start of a line, and the rest of that line is the name:
  // "Authority=a=Authority=b" gives "a=Authority=b". Lines also end at \r\n, \v, U+2028 (E2 80 A8)
  // and U+0085 (C2 85), hence five names from A to E. A nonzero status or a kill discards the
  // report, even one that lists authorities.
  struct Case {
    const char* what;
    std::string output;
    int status;
    bool killed;
    std::string chain;
  } cases[] = {
      {"three authorities",
       "Executable=/x\nIdentifier=lib\nAuthority=Leaf\nAuthority=Issuer\nAuthority=Root\n"
       "TeamIdentifier=T\n",
       0, false, "Leaf{|}Issuer{|}Root"},
      {"other newline characters",
       "Authority=A\r\nAuthority=B\vAuthority=C\xE2\x80\xA8"
       "Authority=D\xC2\x85"
       "Authority=E",
       0, false, "A{|}B{|}C{|}D{|}E"},
      {"text after the first marker", "Authority=a=Authority=b\n", 0, false, "a=Authority=b"},
      {"marker inside another field", "Identifier=x Authority=Tovin Systems Inc\n", 0, false, ""},
      {"indented marker", " Authority=Tovin Systems Inc\n", 0, false, ""},
      {"unsigned", "code object is not signed at all\n", 1, false, ""},
      {"failed tool with authorities", "Authority=Tovin Systems Inc\n", 1, false, ""},
      {"killed tool", "Authority=Tovin Systems Inc\n", 0, true, ""},
      {"no report", "", 0, false, ""},
  };
  for (const Case& c : cases) {
    fs::path dir = scratch("fake");
    std::string tool = fakeTool(dir, c.output, c.status, c.killed);
    std::ofstream(dir / "lib.so") << "x";
    // Starts non-empty to show that getCANameChain replaces the old content, even when it finds no
    // chain.
    std::string chain = "stale";
    bool none = getCANameChain((dir / "lib.so").string(), chain, tool);
    EXPECT_EQ(chain, c.chain) << c.what;
    EXPECT_EQ(none, c.chain.empty()) << c.what;
    std::ifstream calls(dir / "calls.txt");
    std::string line;
    std::getline(calls, line);
    // Pins the exact arguments: -dvv and then the path, with no trust store option.
    EXPECT_EQ(line, "-dvv " + (dir / "lib.so").string()) << c.what;
  }
}

TEST(CodeSignerTest, AppendsToAnExistingChain) {
  fs::path dir = scratch("append");
  std::string tool = fakeTool(dir, "Authority=B\n", 0);
  std::ofstream(dir / "f") << "x";
  std::string chain = "A";
  // Unlike getCANameChain, this call keeps what the string holds and puts the separator before the
  // new name.
  readCodeSignAuthorities((dir / "f").string(), chain, tool);
  EXPECT_EQ(chain, "A{|}B");
}

TEST(CodeSignerTest, MissingFileOrToolGivesNoChain) {
  fs::path dir = scratch("missing");
  std::string tool = fakeTool(dir, "Authority=Tovin Systems Inc\n", 0);
  std::string chain;
  EXPECT_TRUE(getCANameChain((dir / "absent").string(), chain, tool));
  EXPECT_EQ(chain, "");
  // An empty chain alone would not show that the file is checked before the tool is started; the
  // absent call log does.
  EXPECT_FALSE(fs::exists(dir / "calls.txt")) << "the tool ran for a missing file";
  // The file now exists, so from here on the tool path is the only thing that can fail.
  std::ofstream(dir / "f") << "x";
  EXPECT_TRUE(getCANameChain((dir / "f").string(), chain, (dir / "no-tool").string()));
  EXPECT_TRUE(getCANameChain((dir / "f").string(), chain, dir.string()));  // a folder
  EXPECT_EQ(chain, "");
}

// The match ignores case, takes the comma as optional and may fall in any name of the chain, with
// text before or after it, so "INCORPORATED" passes. It may not span two names: "Tovin
// Systems{|}Inc" fails.
TEST(CodeSignerTest, MakerNameMatching) {
  struct Case {
    const char* chain;
    bool maker;
  } cases[] = {
      {"Developer ID Application: Tovin Systems, Inc.{|}Developer ID Certification Authority",
       true},
      {"TOVIN SYSTEMS INCORPORATED", true},
      {"Tovin Systems Inc", true},
      {"x{|}Root{|}tovin systems, inc. (ABC)", true},
      {"TovinSystems Inc", false},
      {"Tovin Systems{|}Inc", false},
      {"Tovin Sys Inc", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTovinCertificateChain(c.chain), c.maker) << c.chain;
}

// End to end with the real signer tool installed in a bundle with its trust store.
TEST(CodeSignerTest, RealToolAndRealSignatures) {
  fs::path dir = scratch("real");
  trelltest::Pki pki(dir / "pki");
  ASSERT_TRUE(pki.ok) << "openssl could not make the test authority";
  fs::create_directories(dir / "bundle/bin");
  fs::create_directories(dir / "bundle/Resources");
  fs::copy_file(trelltest::toolPath("trell-codesign"), dir / "bundle/bin/trell-codesign");
  fs::copy_file(pki.trustStore(), dir / "bundle/Resources/trust-store.pem");
  std::string tool = (dir / "bundle/bin/trell-codesign").string();

  fs::path lib = dir / "libjex.so";
  // The literal is split because the E of "ELF" is a hex digit and would otherwise be read as part
  // of \x7f.
  std::ofstream(lib, std::ios::binary) << "\x7f"
                                          "ELF library";
  ASSERT_TRUE(pki.sign(lib, "maker"));
  std::string chain;
  EXPECT_FALSE(getCANameChain(lib.string(), chain, tool));
  EXPECT_EQ(chain,
            "Developer ID Application: Tovin Systems, Inc. (TEST){|}"
            "Developer ID Certification Authority{|}Test Root CA");
  EXPECT_TRUE(isTovinCertificateChain(chain));

  // Same maker name from an authority outside the trust store: no chain at all.
  fs::path fake = dir / "fake.so";
  std::ofstream(fake, std::ios::binary) << "other";
  ASSERT_TRUE(pki.sign(fake, "outsider"));
  EXPECT_TRUE(getCANameChain(fake.string(), chain, tool));
  // The chain still held the three names from the first file, so this also shows that a rejected
  // file clears it.
  EXPECT_EQ(chain, "");

  // Changed after signing: no chain.
  std::ofstream(lib, std::ios::app) << "patched";
  // lib had a full chain before the append, so the changed bytes alone cause the refusal.
  EXPECT_TRUE(getCANameChain(lib.string(), chain, tool));
}

}  // namespace
