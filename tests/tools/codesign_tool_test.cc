// The signer tool against real OpenSSL signatures from a throw-away authority.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/run_tool.h"
#include "tests/trellutils/signing_fixture.h"

namespace fs = std::filesystem;

namespace {

// Runs the signer tool as a child process on files signed by one authority that all tests of the
// suite share.
class CodesignToolTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one folder as well as the authority. That is why
  // each test picks its own file names there.
  static void SetUpTestSuite() {
    const char* root = std::getenv("TRELL_ROOT");
    pki = new trelltest::Pki(fs::path(root ? root : "/tmp/trell-codesign-test") / "pki");
  }
  static void TearDownTestSuite() { delete pki; }

  // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to sign with an
  // authority that was not made.
  void SetUp() override { ASSERT_TRUE(pki->ok) << "openssl could not make the test authority"; }

  // Passes the trust store explicitly, so the result doesn't depend on where the tool is
  // installed.
  platform::ToolRun run(const fs::path& file, const fs::path& trust) {
    platform::ToolOptions o;
    o.captureOutput = true;
    o.discardErrors = true;
    return platform::runTool(trelltest::toolPath("trell-codesign"),
                             {"--trust-store", trust.string(), "-dvv", file.string()}, o);
  }

  // Writes or overwrites the file itself but leaves any name.p7s beside it, so a caller that
  // reuses a name has to remove the old signature.
  fs::path payload(const std::string& name, const std::string& content = "library bytes\x01\x02") {
    fs::path p = pki->dir / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }

  static trelltest::Pki* pki;
};

trelltest::Pki* CodesignToolTest::pki = nullptr;

TEST_F(CodesignToolTest, ReportsTheChainLeafFirst) {
  fs::path f = payload("good.bin");
  ASSERT_TRUE(pki->sign(f, "maker"));
  platform::ToolRun r = run(f, pki->trustStore());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.output,
            "Authority=Developer ID Application: Tovin Systems, Inc. (TEST)\n"
            "Authority=Developer ID Certification Authority\n"
            "Authority=Test Root CA\n");
}

// Every way a signature can fail to vouch for the file: nothing on standard output, exit 1.
TEST_F(CodesignToolTest, UnverifiableSignaturesPrintNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
  } cases[] = {
      {"unsigned", [](const fs::path&) {}},
      {"tampered",
       [](const fs::path& f) {
         ASSERT_TRUE(pki->sign(f, "maker"));
         // Appended after signing, so the signature is genuine but covers one byte less than the
         // file now holds.
         std::ofstream(f, std::ios::app) << "x";
       }},
      {"untrusted root", [](const fs::path& f) { ASSERT_TRUE(pki->sign(f, "outsider")); }},
      {"not for code", [](const fs::path& f) { ASSERT_TRUE(pki->sign(f, "mailer")); }},
      {"content embedded",
       [](const fs::path& f) { ASSERT_TRUE(pki->sign(f, "maker", "-nodetach")); }},
      {"garbage signature",
       [](const fs::path& f) { std::ofstream(f.string() + ".p7s") << "not a signature"; }},
      {"signature of another file",
       [this](const fs::path& f) {
         // The signature is valid and from the accepted maker, but it was made over the bytes
         // "other". Only a comparison with the content of the file under test can reject it.
         fs::path other = payload("other.bin", "other");
         ASSERT_TRUE(pki->sign(other, "maker"));
         fs::copy_file(other.string() + ".p7s", f.string() + ".p7s",
                       fs::copy_options::overwrite_existing);
       }},
  };
  for (const Case& c : cases) {
    fs::path f = payload("case.bin");
    // All cases reuse case.bin, so the signature left by the case before must go before prepare
    // runs. Otherwise "garbage signature" and the like could follow on from a valid one.
    fs::remove(f.string() + ".p7s");
    // A failed ASSERT inside prepare returns only from the lambda. The loop still runs the tool,
    // and the failure is reported along with what follows.
    c.prepare(f);
    platform::ToolRun r = run(f, pki->trustStore());
    ASSERT_TRUE(r.exited) << c.name;
    EXPECT_EQ(r.exitStatus, 1) << c.name;
    EXPECT_EQ(r.output, "") << c.name;
  }
  // A folder is not a file, and a missing trust store is a setup error.
  EXPECT_EQ(run(pki->dir, pki->trustStore()).exitStatus, 1);
  // This file is properly signed, so the absent store is the one thing wrong. Status 2 keeps that
  // apart from status 1, which means the file was not vouched for.
  fs::path f = payload("good2.bin");
  ASSERT_TRUE(pki->sign(f, "maker"));
  platform::ToolRun r = run(f, pki->dir / "no-such-store.pem");
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.output, "");
}

// A name may not start a line of its own in the report, whatever characters it holds.
TEST_F(CodesignToolTest, NamesCannotForgeLines) {
  // The three bytes E2 80 A8 are U+2028, a line separator in UTF-8, and come out as a single '?'.
  // The literal is split after \xA8 because the A of "Authority" is a hex digit and would be read
  // as part of the escape.
  ASSERT_TRUE(pki->issue("forger",
                         "Evil\xE2\x80\xA8"
                         "Authority=Injected",
                         "inter", "code.ext"));
  fs::path f = payload("forged.bin");
  ASSERT_TRUE(pki->sign(f, "forger"));
  platform::ToolRun r = run(f, pki->trustStore());
  // The signature itself is good, so the tool has to succeed and neutralise the name, not refuse
  // the file.
  ASSERT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.output,
            "Authority=Evil?Authority=Injected\n"
            "Authority=Developer ID Certification Authority\n"
            "Authority=Test Root CA\n");
}

// Installed layout: the trust store is found in the bundle's resources.
TEST_F(CodesignToolTest, FindsTheBundleTrustStore) {
  fs::path bundle = pki->dir / "bundle";
  fs::create_directories(bundle / "bin");
  fs::create_directories(bundle / "Resources");
  fs::copy_file(trelltest::toolPath("trell-codesign"), bundle / "bin" / "trell-codesign",
                fs::copy_options::overwrite_existing);
  fs::copy_file(pki->trustStore(), bundle / "Resources" / "trust-store.pem",
                fs::copy_options::overwrite_existing);
  fs::path f = payload("bundled.bin");
  ASSERT_TRUE(pki->sign(f, "maker"));
  platform::ToolOptions o;
  o.captureOutput = true;
  // No --trust-store is given here, so the copied tool has to find Resources/trust-store.pem, a
  // sibling of its own bin folder.
  platform::ToolRun r =
      platform::runTool((bundle / "bin" / "trell-codesign").string(), {"-dvv", f.string()}, o);
  EXPECT_EQ(r.exitStatus, 0);
  // rfind with position 0 matches only at the start, which makes this a prefix test: the leaf must
  // come first, and the later lines are left open.
  EXPECT_EQ(r.output.rfind("Authority=Developer ID Application: Tovin Systems, Inc. (TEST)\n", 0),
            0u);
}

}  // namespace
