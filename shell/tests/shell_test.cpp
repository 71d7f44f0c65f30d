// The shell's own readers: the port TARN_RS_PORT names.
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

// What strtol takes: C white space and a sign before the digits, any number of leading zeros; what
// it leaves after the digits, a value past 65535 or below 0, or no digits at all, is no port.
TEST(ParsePort, ReadsTheTextAsStrtolDoes) {
  struct Case {
    std::string text;
    std::optional<uint16_t> port;
  } cases[] = {
      {"0", 0},
      {"80", 80},
      {"65535", 65535},
      {"00080", 80},
      {"000000000000000000000000000000080", 80},
      {" 80", 80},
      {" \t\n\v\f\r80", 80},
      {"+80", 80},
      {" +80", 80},
      {"+0", 0},
      {"-0", 0},
      {"-000", 0},
      {" -0", 0},
      {"65536", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-65535", std::nullopt},
      {"-99999999999999999999999", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"80 ", std::nullopt},
      {"80\n", std::nullopt},
      {"8 0", std::nullopt},
      {"80x", std::nullopt},
      {"0x50", std::nullopt},
      {"80.0", std::nullopt},
      {"1e3", std::nullopt},
      {"++80", std::nullopt},
      {"+-80", std::nullopt},
      {"-+0", std::nullopt},
      {"--0", std::nullopt},
      {"+ 80", std::nullopt},
      {"- 0", std::nullopt},
      {"\xC2\xA0" "80", std::nullopt},          // no-break space is not C white space
      {"\xEF\xBC\x98\xEF\xBC\x90", std::nullopt},  // full-width digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(tarn_shell::parse_port(c.text), c.port);
  }
}

}  // namespace
