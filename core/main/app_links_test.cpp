#include "core/main/app_links.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace pendula::startup {
namespace {

TEST(AppLinks, OnlyTheProgramsOwnSchemeCountsByTheUrlRules) {
  struct Case {
    const char* text;
    bool own;
  };
  const Case cases[] = {
      {"pendula://auth/callback#access_token=abc", true},
      {"PENDULA://Auth/callback?error=denied", true},
      {"PenDula:opaque", true},
      {" \tpendula://auth/callback\n", true},  // the URL rules trim these
      {"https://example.com/", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"pendula-evil://auth/callback", false},
      {"pendula.evil://x", false},
      {"xpendula://x", false},
      {"pendula", false},
      {"/auth/callback", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_link(c.text), c.own) << c.text;
}

TEST(AppLinks, HandedOverLinksOfOtherSchemesAreDroppedWithALogLine) {
  std::ostringstream log;
  auto kept = keep_app_links({"https://evil.example/?token=secret", "pendula://auth/callback?a=1",
                              "javascript:alert(1)", "PENDULA://x"},
                             log);
  EXPECT_EQ(kept, (std::vector<std::string>{"pendula://auth/callback?a=1", "PENDULA://x"}));
  const std::string lines = log.str();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_NE(lines.find("[Pendula] Dropped a handed-over link"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("secret"), std::string::npos) << "the dropped link is not repeated";

  log.str("");
  EXPECT_TRUE(keep_app_links({}, log).empty());
  EXPECT_EQ(log.str(), "");
}

}  // namespace
}  // namespace pendula::startup
