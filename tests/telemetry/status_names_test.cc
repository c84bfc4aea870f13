/*
 * Looks up sampled codes in two name tables, one for jex status codes and one for engine errors,
 * and compares the exact names. Each table is asked through find, which reports a hit and fills
 * the caller's string, and through nameOrDecimal, which falls back to decimal text. Since only
 * some rows are sampled, exact row counts stand in for the others.
 */
#include "telemetry/status_names.h"

#include <gtest/gtest.h>

// Catches a mistyped name, a lost row or a code shifted onto its neighbour.
TEST(StatusNames, JexRowsByCode) {
  const JexStatusNames names;
  struct Case {
    int code;
    const char* name;
  } cases[] = {
      {0, "JEX_STATUS_SUCCESS"},
      {3, "JEX_STATUS_INVALID_ARGUMENTS"},
      {5, "JEX_STATUS_PACKAGE_NOT_INSTALLED"},
      {22, "JEX_STATUS_CASE_SENSITIVE_VOLUME"},
      {49, "JEX_STATUS_FILE_CORRUPTED_JEXX"},
      {62, "JEX_STATUS_DATABASE_INIT_ERROR"},
      {63, "JEX_STATUS_DATABASE_CLOSE_ERROR"},
      {71, "JEX_STATUS_QAR_RUNNING_FROM_NETWORK_PATH"},
      {73, "JEX_STATUS_NBX_HELPER_VALIDATION_FAILURE"},
      {89, "JEX_STATUS_HXA_FAILED_TO_QUIT"},
      {102, "JEX_STATUS_UNINSTALL_PARTIAL_SUCCESS"},
      {205, "JEX_STATUS_DOWNLOAD_DOWNLOAD_INVALID_FILE_ERROR"},
      {206, "JEX_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE"},
      {207, "JEX_STATUS_DOWNLOAD_SERVER_UNRESPONSIVE"},
      {215, "JEX_STATUS_DOWNLOAD_CANCELED"},
  };
  for (const auto& c : cases) {
    std::string name;
    EXPECT_TRUE(names.find(c.code, name)) << c.code;
    EXPECT_EQ(name, c.name) << c.code;
    EXPECT_EQ(names.nameOrDecimal(c.code), c.name);
  }
  // The 15 codes above are a sample, so this total guards the other 39 rows. A row added or
  // removed on purpose changes it here and in the unknown-code test.
  EXPECT_EQ(names.size(), 54u);
}

TEST(StatusNames, EngineRowsByCode) {
  const EngineErrorNames names;
  struct Case {
    int code;
    const char* name;
  } cases[] = {
      {-100, "ERROR_RENAME_FAILED"},
      {-55, "ERROR_BITS_SWAPPED_ON_SERVER"},
      {-40, "ERROR_HTTP_FAILURE"},
      {-15, "ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED"},
      {-9, "ERROR_UNKNOWN"},
      {-8, "ERROR_PROXY_AUTHENTICATION_REQUIRED"},
      {-7, "ERROR_CLIENT_AUTHENTICATION_REQUIRED"},
      {-4, "ERROR_HTTP_INVALID_URL"},
      {0, "ERROR_NONE"},
  };
  for (const auto& c : cases) EXPECT_EQ(names.nameOrDecimal(c.code), c.name) << c.code;
  EXPECT_EQ(names.size(), 18u);
}

// A code without a row has no name: callers write its signed decimal text, and the lookup must
// not grow the table (as a map's operator[] would).
TEST(StatusNames, UnknownCodesGiveDecimalTextAndAddNoRow) {
  const JexStatusNames jex;
  const EngineErrorNames engine;
  std::string name = "unchanged";
  // A failed find must leave the caller's string as it was, not empty it.
  EXPECT_FALSE(jex.find(6, name));
  EXPECT_EQ(name, "unchanged");
  EXPECT_EQ(jex.nameOrDecimal(6), "6");
  EXPECT_EQ(jex.nameOrDecimal(-3), "-3");
  EXPECT_FALSE(engine.find(-1, name));
  EXPECT_EQ(engine.nameOrDecimal(-1), "-1");
  // 1 and -1 are the neighbours of ERROR_NONE at 0, so neither may pick up its name.
  EXPECT_EQ(engine.nameOrDecimal(1), "1");
  EXPECT_EQ(jex.size(), 54u);
  EXPECT_EQ(engine.size(), 18u);
}
