// Pure helpers: timestamps, Base64 and password hashes.
#include <gtest/gtest.h>

#include "auth.hpp"
#include "util.hpp"

using namespace pendula::devserver;

TEST(DevServerUnits, TimestampsParseAndFormat) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00.000Z", 0},
      {"2026-08-01T12:34:56.789Z", 1785587696789},
      {"2026-08-01T12:34:56Z", 1785587696000},
      {"2026-08-01T14:34:56.789+02:00", 1785587696789},
      {"2024-02-29T00:00:00.000Z", 1709164800000},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2026-02-29T00:00:00.000Z", std::nullopt},
      {"2026-13-01T00:00:00.000Z", std::nullopt},
      {"2026-08-01 12:34:56Z", std::nullopt},
      {"2026-08-01T12:34:56", std::nullopt},
      {"2026-08-01T12:34:56.Z", std::nullopt},
      {"2026-08-01T12:34:56.000Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_iso(c.text), c.ms) << c.text;
    if (c.ms && std::string(c.text).size() == 24 && c.text[23] == 'Z') {
      EXPECT_EQ(format_iso(*c.ms), c.text);
    }
  }
}

TEST(DevServerUnits, Base64IsStrict) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},
      {"TWFu", std::string("Man")},
      {"TWE=", std::string("Ma")},
      {"TQ==", std::string("M")},
      {"/9j/", std::string("\xFF\xD8\xFF", 3)},
      {"TWF", std::nullopt},
      {"TW=u", std::nullopt},
      {"T===", std::nullopt},
      {"TWFu\n", std::nullopt},
      {"TQ==TWFu", std::nullopt},
      {"TW-u", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

TEST(DevServerUnits, PasswordHashesAreSaltedAndVerified) {
  std::string a = hash_password("hunter22");
  std::string b = hash_password("hunter22");
  EXPECT_NE(a, b);
  EXPECT_TRUE(verify_password("hunter22", a));
  EXPECT_TRUE(verify_password("hunter22", b));
  EXPECT_FALSE(verify_password("hunter23", a));
  EXPECT_FALSE(verify_password("", a));
  for (const std::string& bad :
       {std::string("hunter22"), std::string("scrypt$"), a.substr(0, a.size() - 2),
        std::string("scrypt$3$8$1$00$") + std::string(64, '0'),
        std::string("scrypt$1073741824$8$1$0011$") + std::string(64, '0')})
    EXPECT_FALSE(verify_password("hunter22", bad)) << bad;
  EXPECT_EQ(new_token().size(), 64u);
  EXPECT_NE(new_token(), new_token());
  EXPECT_EQ(token_digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
