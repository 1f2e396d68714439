// Runs the web-platform-tests URL parsing cases (urltestdata.json) against the parser.
//
// Every case runs, non-ASCII ones included. Only when the build has no IDNA support (ICU not
// used) are the cases skipped that expect a host needing IDNA to parse; they are counted and
// listed by rule in the output.
//
// The data file lives outside the repository (PENDULA_URL_TESTDATA names it). A checkout without
// it skips these two tests with a note saying where it looked; the module's own case tables in
// the other files still run. A file that is there but unreadable or malformed is a failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/url/url.hpp"

namespace {

using nlohmann::json;
using pendula::url::ParseFailure;

bool is_ascii(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool data_file_missing() {
  std::error_code ignored;
  return !std::filesystem::exists(PENDULA_URL_TESTDATA, ignored);
}

// One line, so a skipped run says what to do about it without reading the source.
#define SKIP_WITHOUT_DATA_FILE()                                                               \
  do {                                                                                         \
    if (data_file_missing()) {                                                                 \
      GTEST_SKIP() << "URL conformance data not found at " PENDULA_URL_TESTDATA                \
                      "; configure with -DPENDULA_URL_TESTDATA=<path to urltestdata.json> to " \
                      "run these cases";                                                       \
    }                                                                                          \
  } while (false)

json load_cases() {
  std::ifstream in(PENDULA_URL_TESTDATA);
  if (!in) return json();
  return json::parse(in);
}

std::string describe(const json& c) {
  return "input " + json(c["input"]).dump() + " base " + c["base"].dump();
}

TEST(UrlConformance, DataFileIsPresentAndHasCases) {
  SKIP_WITHOUT_DATA_FILE();
  const json cases = load_cases();
  ASSERT_TRUE(cases.is_array()) << "cannot read the URL conformance data at " PENDULA_URL_TESTDATA;
  std::size_t objects = 0;
  for (const auto& c : cases) objects += c.is_object() ? 1 : 0;
  // The published suite has several hundred cases; a truncated file must not look like a pass.
  EXPECT_GT(objects, 500u);
}

TEST(UrlConformance, AllCases) {
  SKIP_WITHOUT_DATA_FILE();
  const json cases = load_cases();
  ASSERT_TRUE(cases.is_array()) << "cannot read the URL conformance data at " PENDULA_URL_TESTDATA;

  std::size_t ascii_run = 0, other_run = 0;
  // Skip rule -> inputs skipped under it.
  std::map<std::string, std::vector<std::string>> skipped;
  const std::string idna_rule_text =
      "non-ASCII input whose host needs IDNA processing (IDNA not built in: ICU not used)";
  const std::string idna_rule_decoded =
      "ASCII input whose percent-decoded host is non-ASCII (IDNA not built in: ICU not used)";

  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c.at("input").get<std::string>();
    const bool has_base = c.contains("base") && !c.at("base").is_null();
    const std::string base_text = has_base ? c.at("base").get<std::string>() : std::string();
    const bool ascii = is_ascii(input) && is_ascii(base_text);
    const bool expect_failure = c.value("failure", false);
    SCOPED_TRACE(describe(c));

    std::optional<pendula::url::Url> base;
    bool idna_refusal = false;
    bool base_failed = false;
    if (has_base) {
      auto outcome = pendula::url::parse_with_reason(base_text);
      base = outcome.url;
      base_failed = !base;
      idna_refusal = base_failed && outcome.failure == ParseFailure::idna_unsupported;
    }
    std::optional<pendula::url::Url> url;
    if (!base_failed) {
      auto outcome = pendula::url::parse_with_reason(input, base ? &*base : nullptr);
      url = outcome.url;
      idna_refusal = !url && outcome.failure == ParseFailure::idna_unsupported;
    }

    // A refusal is the right answer when the case expects failure, whatever the reason.
    if (idna_refusal && !expect_failure) {
      // Only a build without IDNA support ever refuses for this reason.
      EXPECT_FALSE(pendula::url::idna_available());
      skipped[ascii ? idna_rule_decoded : idna_rule_text].push_back(json(input).dump());
      continue;
    }
    ++(ascii ? ascii_run : other_run);

    if (expect_failure) {
      EXPECT_FALSE(url.has_value()) << "parsed to " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "failed to parse; expected " << c.value("href", std::string());
      continue;
    }
    EXPECT_EQ(url->href(), c.at("href").get<std::string>());
    EXPECT_EQ(url->protocol(), c.at("protocol").get<std::string>());
    EXPECT_EQ(url->username(), c.at("username").get<std::string>());
    EXPECT_EQ(url->password(), c.at("password").get<std::string>());
    EXPECT_EQ(url->host(), c.at("host").get<std::string>());
    EXPECT_EQ(url->hostname(), c.at("hostname").get<std::string>());
    EXPECT_EQ(url->port(), c.at("port").get<std::string>());
    EXPECT_EQ(url->pathname(), c.at("pathname").get<std::string>());
    EXPECT_EQ(url->search(), c.at("search").get<std::string>());
    EXPECT_EQ(url->hash(), c.at("hash").get<std::string>());
    if (c.contains("origin")) {
      EXPECT_EQ(url->origin(), c.at("origin").get<std::string>());
    }
  }

  std::size_t skipped_total = 0;
  for (const auto& [rule, inputs] : skipped) {
    skipped_total += inputs.size();
    std::cout << "[ skipped  ] " << inputs.size() << " case(s): " << rule << "\n";
    for (const auto& text : inputs) std::cout << "             " << text << "\n";
  }
  std::cout << "[ checked  ] " << ascii_run << " ASCII case(s), " << other_run
            << " non-ASCII case(s); " << skipped_total << " skipped\n";
  RecordProperty("ascii_cases", static_cast<int>(ascii_run));
  RecordProperty("non_ascii_cases", static_cast<int>(other_run));
  RecordProperty("skipped_cases", static_cast<int>(skipped_total));
  EXPECT_GT(ascii_run, 500u);
  if (pendula::url::idna_available()) {
    EXPECT_EQ(skipped_total, 0u);
  }
}

}  // namespace
