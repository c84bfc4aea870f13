// Product information files as the bundle carries them, and damaged ones.
#include "app/product_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/app/workflow_fixture.h"
#include "tests/support/test_files.h"

namespace {

// Parses product information documents, from a string or from a file, and compares what can be
// read back with the values wanted. A table row pairs a document with its fields: expect builds
// them, and expectSame checks them against the parsed object. Two further tests cover documents on
// disk and documents that cannot be read. This address is what the service getter gives when a
// document leaves the element out or empty.
constexpr const char* kDefaultUrl =
    "https://packages.tovin.com/tovin-ffc-external/core/v1/applications";

// The flag is kept apart from the prodCode string because an empty ProdCode element still sets it;
// the string alone could not tell that case from an absent element.
struct Fields {
  bool hasProdCode;
  std::string packageServiceUrl, kivUrl, prodCode, productVersion, actionList, appletId,
      appletVersion, locale, productName;
};

struct ProductCase {
  const char* name;
  const char* xml;
  Fields want;
};

// The returned list fills Fields by position, so it must follow the order of the members there.
// All but the first are strings, and two of them swapped would still compile.
Fields expect(bool hasProdCode, const char* service, const char* kiv, const char* prodCode,
              const char* version, const char* actions, const char* appletId,
              const char* appletVersion, const char* locale, const char* productName) {
  return {hasProdCode, service,  kiv,           prodCode, version,
          actions,     appletId, appletVersion, locale,   productName};
}

// The trace adds the row's name to each failure below, and the checks do not stop at the first
// mismatch, so one run shows all the fields that differ.
void expectSame(const ProductInfo& got, const Fields& want, const char* name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(got.hasProdCode, want.hasProdCode);
  EXPECT_EQ(got.getPackageServiceUrl(), want.packageServiceUrl);
  EXPECT_EQ(got.getKivUrl(), want.kivUrl);
  EXPECT_EQ(got.getProdCode(), want.prodCode);
  EXPECT_EQ(got.getProductVersion(), want.productVersion);
  EXPECT_EQ(got.getActionList(), want.actionList);
  EXPECT_EQ(got.getAppletID(), want.appletId);
  EXPECT_EQ(got.getAppletVersion(), want.appletVersion);
  EXPECT_EQ(got.getLocale(), want.locale);
  EXPECT_EQ(got.productName, want.productName);
}

// Fills in both the product-code fields and the applet fields, so that a row can show which of the
// two groups the parser passed over.
constexpr const char* kEverything =
    "<product_info><packageserviceurl>https://svc/x</packageserviceurl><kivurl>https://kiv"
    "</kivurl><ProdCode>PC1</ProdCode><productVersion>2.0</productVersion><actionList>install"
    "</actionList><appletID>AP</appletID><appletVersion>1.5</appletVersion><locale>fr_FR"
    "</locale><product_name>Thing</product_name></product_info>";

TEST(ProductInfoTest, Fixtures) {
  const ProductCase cases[] = {
      // A product code reads its version and action list, and ignores the applet fields.
      {"prodCode", kEverything,
       expect(true, "https://svc/x", "https://kiv", "PC1", "2.0", "install", "", "", "fr_FR",
              "Thing")},
      // Without one it is the reverse.
      {"applet",
       "<product_info><packageserviceurl>https://svc/y</packageserviceurl><productVersion>2.0"
       "</productVersion><actionList>a</actionList><appletID>AP</appletID><appletVersion>1.5"
       "</appletVersion></product_info>",
       expect(false, "https://svc/y", "", "", "", "", "AP", "1.5", "", "")},
      {"emptyServiceUrl",
       "<product_info><packageserviceurl></packageserviceurl><locale>en_US</locale>"
       "</product_info>",
       expect(false, kDefaultUrl, "", "", "", "", "", "", "en_US", "")},
      {"absentServiceUrl", "<product_info/>",
       expect(false, kDefaultUrl, "", "", "", "", "", "", "", "")},
      {"emptyProdCodeStillCounts",
       "<product_info><ProdCode/><productVersion>3</productVersion>"
       "<appletID>AP</appletID></product_info>",
       expect(true, kDefaultUrl, "", "", "3", "", "", "", "", "")},
  };
  for (const auto& c : cases) {
    ProductInfo p;
    // With false the first argument is the document itself; with true, as in the tests below, it
    // is the path of a file.
    ASSERT_TRUE(p.parse(c.xml, false)) << c.name;
    expectSame(p, c.want, c.name);
  }
}

TEST(ProductInfoTest, ReadsAFileAndTheShippedOne) {
  auto dir = trelltest::freshScratch("/tmp/trell-pi-test", "pi");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before parse opens it.
  std::ofstream(dir / "productInfo.xml") << kEverything;
  ProductInfo p;
  ASSERT_TRUE(p.parse((dir / "productInfo.xml").string(), true));
  EXPECT_EQ(p.getProdCode(), "PC1");

  ProductInfo shipped;
  // This reads the file from the source tree's resources, so a change of locale or service address
  // there has to be matched here.
  ASSERT_TRUE(shipped.parse((trelltest::sourceResources() / "productInfo.xml").string(), true));
  EXPECT_EQ(shipped.getPackageServiceUrl(), kDefaultUrl);
  EXPECT_FALSE(shipped.hasProdCode);
  EXPECT_EQ(shipped.getLocale(), "en_US");
}

TEST(ProductInfoTest, UnreadableDocumentFailsAndKeepsTheFields) {
  const char* cases[] = {"", "<product_info>", "not xml at all",
                         ("<!DOCTYPE p [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>"
                          "<product_info><locale>&e;</locale></product_info>")};
  for (const char* xml : cases) {
    ProductInfo p;
    // Set before the parse, so that a failed one can be seen to leave earlier values alone.
    p.locale = "kept";
    bool ok = p.parse(xml, false);
    if (ok) {
      // Entities from outside are never expanded into the fields.
      EXPECT_TRUE(p.getLocale().empty() || p.getLocale() == "kept") << xml;
    } else {
      EXPECT_EQ(p.getLocale(), "kept") << xml;
      // A failed parse does not fill in the default address either, whereas a readable document
      // without the element yields it.
      EXPECT_TRUE(p.getPackageServiceUrl().empty());
    }
  }
  ProductInfo missing;
  EXPECT_FALSE(missing.parse("/nonexistent/productInfo.xml", true));
}

}  // namespace
