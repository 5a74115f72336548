#include "platform/CommandLine.h"

#include <gtest/gtest.h>

namespace stationhub::platform {
namespace {

TEST(CommandLineTest, ParseIntTakesOnlyWholeNumbersInRange) {
  struct Case {
    const char* text;
    std::optional<long> expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"3", 3},
      {"-2", -2},
      {"1x", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"+1", std::nullopt},
      {"1 ", std::nullopt},
      {"4", std::nullopt},
      {"-3", std::nullopt},
      {"0x1", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseInt(c.text, -2, 3), c.expected) << '"' << c.text << '"';
}

TEST(CommandLineTest, ParseSecondsRefusesNanInfinityNegativeAndJunk) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"0", 0.0},
      {"5", 5.0},
      {"0.5", 0.5},
      {"12.25", 12.25},
      {"nan", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"-5", std::nullopt},
      {"-0", std::nullopt},
      {"5s", std::nullopt},
      {"", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {".", std::nullopt},
      {" 5", std::nullopt},
      {"1e999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSeconds(c.text), c.expected) << '"' << c.text << '"';
  // Digits alone can still overflow a double.
  EXPECT_EQ(ParseSeconds(std::string(400, '9')), std::nullopt);
}

TEST(CommandLineTest, ParsePortCoversTheWholeRange) {
  EXPECT_EQ(ParsePort("0"), 0);
  EXPECT_EQ(ParsePort("65535"), 65535);
  EXPECT_EQ(ParsePort("65536"), std::nullopt);
  EXPECT_EQ(ParsePort("-1"), std::nullopt);
  EXPECT_EQ(ParsePort("25500x"), std::nullopt);
}

}  // namespace
}  // namespace stationhub::platform
