// The contract floor's parsing, check and writer over a settings function.
// The same functions run against real stores in the pool suite.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "common/error.h"
#include "storage/migrations/contract_floor.h"

namespace tarvel {
namespace {

// A std::map backs SettingReader and SettingWriter. std::less<> lets find take the string_view key
// directly. Both lambdas capture this, so a Settings object must outlive every function it hands
// out. A missing key reads as nullopt.
struct Settings {
  std::map<std::string, std::string, std::less<>> values;
  SettingReader reader() {
    return [this](std::string_view key) -> std::optional<std::string> {
      auto it = values.find(key);
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  }
  SettingWriter writer() {
    return [this](std::string_view key, std::string_view value) { values[std::string(key)] = value; };
  }
};

// Builds the whole expected Config message for contract:min_sdk. The shown value is passed in
// already quoted and escaped, in the form the parser reports.
std::string not_a_level(std::string_view shown) {
  return "config error: contract:min_sdk holds " + std::string(shown) +
         ", which is not a contract level;              set it to a whole number to repair the floor";
}

// Accepted forms include trimmed whitespace (tab, newline, no-break space, ideographic space), one
// leading '+', and leading zeros. Values run from 0 up to 4294967295, the uint32_t maximum.
TEST(ContractFloor, AcceptedStoredValues) {
  const std::pair<std::string, uint32_t> cases[] = {
      {"2", 2},
      {" 2 ", 2},
      {"+2", 2},
      {"02", 2},
      {"0", 0},
      {"1", 1},
      {"007", 7},
      {"3", 3},
      {"\t2\n", 2},
      {"\xC2\xA0"
       "2\xE3\x80\x80",
       2},  // no-break space, ideographic space
      {"4294967295", 4294967295u},
  };
  for (const auto& [stored, level] : cases) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(parse_contract_floor(stored), level);
  }
}

TEST(ContractFloor, RefusedStoredValuesQuoteTheTextAsFound) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {" ", "\" \""},
      {"+", "\"+\""},
      {"-", "\"-\""},
      {"-1", "\"-1\""},
      {"2.0", "\"2.0\""},
      {"two", "\"two\""},
      {"+-2", "\"+-2\""},
      {"++2", "\"++2\""},
      {"2 2", "\"2 2\""},
      {"4294967296", "\"4294967296\""},
      {"99999999999999999999999", "\"99999999999999999999999\""},
      {"abc", "\"abc\""},
      {"say \"2\"\\", "\"say \\\"2\\\"\\\\\""},
      {"2\x01\n", "\"2\\u{1}\\n\""},
      {"\xEF\xBC\x92", "\"\xEF\xBC\x92\""},  // a full-width digit is not an ASCII digit
  };
  for (const auto& [stored, shown] : cases) {
    SCOPED_TRACE(stored);
    try {
      parse_contract_floor(stored);
      ADD_FAILURE() << "accepted";
    } catch (const QueueError& e) {
      EXPECT_EQ(e.kind(), QueueErrorKind::Config);
      EXPECT_EQ(e.message(), not_a_level(shown));
    }
  }
}

// With no stored key the floor reads as 2. Stored floors 0 through 2 pass the check. A floor of 3
// reads back as 3, but the check throws ContractUnsupported; so does the uint32_t maximum. An
// unparsable value makes the read throw the Config error. A QueueError thrown by the reader itself
// reaches check_contract_floor's caller with its message unchanged.
TEST(ContractFloor, ReadAndCheck) {
  Settings s;
  EXPECT_EQ(read_contract_floor(s.reader()), 2u);
  EXPECT_NO_THROW(check_contract_floor(s.reader()));

  for (const char* passing : {"2", " 2 ", "+2", "02", "0", "1"}) {
    s.values["contract:min_sdk"] = passing;
    EXPECT_NO_THROW(check_contract_floor(s.reader())) << passing;
  }

  s.values["contract:min_sdk"] = "3";
  EXPECT_EQ(read_contract_floor(s.reader()), 3u);
  try {
    check_contract_floor(s.reader());
    ADD_FAILURE() << "floor 3 passed";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::ContractUnsupported);
    EXPECT_EQ(
        e.message(),
        "storage requires contract 3, but this build speaks contract 2:          upgrade this process, or "
        "lower the floor from one that is already current");
  }
  s.values["contract:min_sdk"] = "4294967295";
  EXPECT_THROW(check_contract_floor(s.reader()), QueueError);

  s.values["contract:min_sdk"] = "two";
  try {
    read_contract_floor(s.reader());
    ADD_FAILURE() << "read two";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.message(), not_a_level("\"two\""));
  }

  // A failing read comes back as it was thrown.
  const SettingReader failing = [](std::string_view) -> std::optional<std::string> {
    throw QueueError::storage("no such table: dashboard_settings");
  };
  try {
    check_contract_floor(failing);
    ADD_FAILURE() << "passed";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.message(), "storage error: no such table: dashboard_settings");
  }
}

// Only level 2 is written, and it replaces the old "1". Levels below 2 and above 2 are refused
// with different Config texts. Resetting the value to "junk" before each attempt shows that no
// refused level reaches the writer.
TEST(ContractFloor, WriteAcceptsOnlyTheBuildLevel) {
  Settings s;
  s.values["contract:min_sdk"] = "1";
  write_contract_floor(s.writer(), 2);
  EXPECT_EQ(s.values["contract:min_sdk"], "2");

  const std::pair<uint32_t, std::string> refusals[] = {
      {0,
       "config error: cannot require contract 0: 2 is the oldest level any build speaks, so a lower floor "
       "admits nothing extra and only obscures the dial"},
      {1,
       "config error: cannot require contract 1: 2 is the oldest level any build speaks, so a lower floor "
       "admits nothing extra and only obscures the dial"},
      {3,
       "config error: cannot require contract 3: this build speaks contract 2, so the write would lock it "
       "out of its own storage"},
      {4294967295u,
       "config error: cannot require contract 4294967295: this build speaks contract 2, so the "
       "write would lock it out of its own storage"},
  };
  for (const auto& [level, text] : refusals) {
    s.values["contract:min_sdk"] = "junk";
    try {
      write_contract_floor(s.writer(), level);
      ADD_FAILURE() << "wrote " << level;
    } catch (const QueueError& e) {
      EXPECT_EQ(e.kind(), QueueErrorKind::Config);
      EXPECT_EQ(e.message(), text);
    }
    EXPECT_EQ(s.values["contract:min_sdk"], "junk") << "a refused write must change nothing";
  }
}

}  // namespace
}  // namespace tarvel
