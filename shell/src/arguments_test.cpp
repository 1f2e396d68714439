#include <gtest/gtest.h>

#include <limits>

#include "pendula/shell/fake.hpp"
#include "pendula/shell/shell.hpp"

namespace pendula::shell {
namespace {

using fake::FakeCall;

struct U64Case {
  const char* args;
  bool ok;
  std::optional<std::uint64_t> value;
};

TEST(OptionalU64Arg, AcceptsOnlyNonNegativeIntegers) {
  const U64Case cases[] = {
      {R"({})", true, std::nullopt},
      {R"({"n": null})", true, std::nullopt},
      {R"({"n": 0})", true, 0},
      {R"({"n": 600, "other": "ignored"})", true, 600},
      {R"({"n": 18446744073709551615})", true, std::numeric_limits<std::uint64_t>::max()},
      {R"({"n": 18446744073709551616})", false, std::nullopt},
      {R"({"n": -5})", false, std::nullopt},
      {R"({"n": 1.5})", false, std::nullopt},
      {R"({"n": 2.0})", false, std::nullopt},
      {R"({"n": "5"})", false, std::nullopt},
      {R"({"n": true})", false, std::nullopt},
      {R"({"n": [1]})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeCall call("start_timer", Json::parse(c.args));
    auto result = optional_u64_arg(call, "n");
    ASSERT_EQ(result.ok(), c.ok) << c.args;
    if (c.ok) {
      EXPECT_EQ(*result, c.value) << c.args;
    } else {
      EXPECT_EQ(result.error(),
                "invalid args `n` for command `start_timer`: expected a non-negative integer")
          << c.args;
    }
  }
}

TEST(OptionalU64Arg, TakesSignedPositiveValuesBuiltInCode) {
  FakeCall call("start_timer", Json{{"n", static_cast<std::int64_t>(7)}});
  auto result = optional_u64_arg(call, "n");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 7u);
}

struct RequiredCase {
  const char* args;
  const char* error;  // nullptr: accepted
};

TEST(RequiredArgs, NameTheKeyAndTheCommand) {
  const RequiredCase bool_cases[] = {
      {R"({"shouldBlur": true})", nullptr},
      {R"({"shouldBlur": false, "x": 1})", nullptr},
      {R"({})", "invalid args `shouldBlur` for command `take_screenshot`: missing required key"},
      {R"({"shouldBlur": null})",
       "invalid args `shouldBlur` for command `take_screenshot`: expected a boolean"},
      {R"({"shouldBlur": "true"})",
       "invalid args `shouldBlur` for command `take_screenshot`: expected a boolean"},
      {R"({"shouldBlur": 1})",
       "invalid args `shouldBlur` for command `take_screenshot`: expected a boolean"},
  };
  for (const auto& c : bool_cases) {
    FakeCall call("take_screenshot", Json::parse(c.args));
    auto result = required_bool_arg(call, "shouldBlur");
    if (c.error == nullptr) {
      ASSERT_TRUE(result.ok()) << c.args;
      EXPECT_EQ(*result, Json::parse(c.args)["shouldBlur"].get<bool>());
    } else {
      ASSERT_FALSE(result.ok()) << c.args;
      EXPECT_EQ(result.error(), c.error);
    }
  }

  const RequiredCase string_cases[] = {
      {R"({"url": "https://pendula.app/"})", nullptr},
      {R"({"url": ""})", nullptr},
      {R"({})", "invalid args `url` for command `open_external_url`: missing required key"},
      {R"({"url": 42})", "invalid args `url` for command `open_external_url`: expected a string"},
      {R"({"url": null})", "invalid args `url` for command `open_external_url`: expected a string"},
  };
  for (const auto& c : string_cases) {
    FakeCall call("open_external_url", Json::parse(c.args));
    auto result = required_string_arg(call, "url");
    if (c.error == nullptr) {
      ASSERT_TRUE(result.ok()) << c.args;
      EXPECT_EQ(*result, Json::parse(c.args)["url"].get<std::string>());
    } else {
      ASSERT_FALSE(result.ok()) << c.args;
      EXPECT_EQ(result.error(), c.error);
    }
  }

  FakeCall missing("some_command", Json::parse(R"({"count": -1})"));
  auto required = required_u64_arg(missing, "count");
  ASSERT_FALSE(required.ok());
  EXPECT_EQ(required.error(),
            "invalid args `count` for command `some_command`: expected a non-negative integer");
  FakeCall absent("some_command", Json::object());
  EXPECT_FALSE(required_u64_arg(absent, "count").ok());
}

TEST(UnknownCommandError, NamesTheCommand) {
  EXPECT_NE(unknown_command_error("Start_Timer").find("Start_Timer"), std::string::npos);
}

TEST(ParseBoundedArguments, RefusesOversizedDeepAndMalformedInput) {
  std::string deep_ok(kMaxArgumentDepth - 1, '[');
  deep_ok = "{\"a\":" + deep_ok + std::string(kMaxArgumentDepth - 1, ']') + "}";
  std::string too_deep(kMaxArgumentDepth, '[');
  too_deep = "{\"a\":" + too_deep + std::string(kMaxArgumentDepth, ']') + "}";
  // Brackets inside strings are text, not nesting.
  std::string brackets_in_text = "{\"a\":\"" + std::string(1000, '[') + "\\\"" + "\"}";
  std::string huge = "{\"a\":\"" + std::string(kMaxArgumentBytes, 'x') + "\"}";
  std::string hostile(100000, '[');

  struct Case {
    std::string text;
    bool ok;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"intervalSeconds": 180})", true, ""},
      {"null", true, ""},
      {deep_ok, true, ""},
      {brackets_in_text, true, ""},
      {too_deep, false, "nested too deeply"},
      {hostile, false, "nested too deeply"},
      {huge, false, "too large"},
      {"{\"a\": ", false, "not valid JSON"},
      {"", false, "not valid JSON"},
      {"[1, 2]", false, "must be a JSON object"},
      {"42", false, "must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto result = parse_bounded_arguments(c.text);
    ASSERT_EQ(result.ok(), c.ok) << c.text.substr(0, 60);
    if (c.ok) {
      EXPECT_TRUE(result->is_object());
    } else {
      EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
    }
  }
  auto parsed = parse_bounded_arguments(R"({"intervalSeconds": 180, "x": [1]})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["intervalSeconds"], 180);
}

}  // namespace
}  // namespace pendula::shell
