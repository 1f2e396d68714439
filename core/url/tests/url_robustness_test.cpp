// Mutation-driven robustness check: thousands of odd inputs must neither crash the parser nor
// yield a serialisation that parses differently the second time.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/url/url.hpp"

namespace {

using pendula::url::parse;
using pendula::url::Url;

const std::vector<std::string> kSeeds = {
    "pendula://auth/callback#access_token=x",
    "https://user:pw@accounts.google.com:8443/a/b?c=d#e",
    "http://[::ffff:1.2.3.4]:80/x",
    "http://0x7f.1/./../%2e%2E/",
    "file:///C|/a/../b",
    "file://localhost/c:/x",
    "file:c:\\foo\\bar",
    "sc:/.//x",
    "sc://h:1/p?q#f",
    "mailto:a b ?x",
    "ws://h\\p\\q",
    "//host/path",
    "../a/./b",
    "?q#f",
    "blob:https://h/uuid",
    "http://a:b@c:d@e/",
    "http://1.2.3.4.5/",
    "javascript:alert(1)",
    "data:text/plain,hello%20world",
    "non-special:opaque path",
};

const std::vector<std::string> kBases = {
    "https://example.com/dir/file?query#frag",
    "file:///C:/dir/file",
    "sc://host/a/b",
    "mailto:someone",
};

constexpr std::string_view kInteresting = "/\\:@?#[].%0123456789abcfxX \t\n-+|^~";

std::string mutate(std::string s, std::mt19937& rng) {
  auto pick = [&](std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const int rounds = 1 + static_cast<int>(pick(4));
  for (int r = 0; r < rounds; ++r) {
    switch (pick(6)) {
      case 0:  // insert a delimiter-like byte
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)),
                 kInteresting[pick(kInteresting.size())]);
        break;
      case 1:  // insert an arbitrary byte, including NUL and non-ASCII
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)),
                 static_cast<char>(pick(256)));
        break;
      case 2:
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(3));
        break;
      case 3:
        if (!s.empty()) s[pick(s.size())] = kInteresting[pick(kInteresting.size())];
        break;
      case 4: {  // duplicate a chunk
        if (s.empty()) break;
        const std::size_t at = pick(s.size());
        const std::string chunk = s.substr(at, 1 + pick(8));
        s.insert(pick(s.size() + 1), chunk);
        break;
      }
      default: {  // splice in part of another seed
        const std::string& other = kSeeds[pick(kSeeds.size())];
        s.insert(pick(s.size() + 1), other.substr(pick(other.size())));
        break;
      }
    }
  }
  return s;
}

// Returns an empty string when the property holds, or what went wrong.
std::string check(const std::string& input, const Url* base) {
  auto url = parse(input, base);
  if (!url) return {};
  const std::string href = url->href();
  for (char c : href) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return "href holds a raw control or non-ASCII byte: " + href;
  }
  auto again = parse(href);
  if (!again) return "href does not re-parse: " + href;
  if (again->href() != href) return "href changes on re-parse: " + href + " -> " + again->href();
  // The parts must add up to the whole for hierarchical URLs with a host.
  if (url->host_kind() != pendula::url::HostKind::none && !url->has_credentials()) {
    const std::string joined =
        url->protocol() + "//" + url->host() + url->pathname() + url->search() + url->hash();
    // search()/hash() drop a lone '?' or '#', so compare only when both are absent or full.
    const bool lone =
        (url->query() && url->query()->empty()) || (url->fragment() && url->fragment()->empty());
    if (!lone && joined != href) return "components do not add up: " + joined + " vs " + href;
  }
  return {};
}

TEST(UrlRobustness, MutatedInputsParseIdempotently) {
  std::mt19937 rng(20261222);
  std::vector<Url> bases;
  for (const auto& b : kBases) {
    auto url = parse(b);
    ASSERT_TRUE(url) << b;
    bases.push_back(*url);
  }
  int parsed = 0, failures = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string input = mutate(kSeeds[static_cast<std::size_t>(i) % kSeeds.size()], rng);
    const Url* base = (i % 3 == 0) ? nullptr : &bases[static_cast<std::size_t>(i) % bases.size()];
    const std::string problem = check(input, base);
    if (!problem.empty() && ++failures <= 20)
      ADD_FAILURE() << problem << " (input " << testing::PrintToString(input) << ")";
    parsed += parse(input, base) ? 1 : 0;
  }
  EXPECT_EQ(failures, 0);
  // The mutations should mostly stay parseable, or the property above checks very little.
  EXPECT_GT(parsed, 2000);
}

TEST(UrlRobustness, RandomBytesDoNotCrash) {
  std::mt19937 rng(7);
  auto base = parse("https://example.com/a/b");
  ASSERT_TRUE(base);
  int failures = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string input(std::uniform_int_distribution<std::size_t>(0, 40)(rng), '\0');
    for (char& c : input) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    const std::string problem = check(input, (i % 2 == 0) ? &*base : nullptr);
    if (!problem.empty() && ++failures <= 20) ADD_FAILURE() << problem;
  }
  EXPECT_EQ(failures, 0);
}

TEST(UrlRobustness, LongInputsStayLinearAndIdempotent) {
  // Long runs of the constructs that make the parser back up or rewrite its output.
  struct Case {
    std::string input;
    bool parses;
  };
  auto repeat = [](std::string_view unit, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += unit;
    return s;
  };
  const Case cases[] = {
      {"http://h/" + repeat("a/../", 50000), true},
      {"http://h/" + repeat("%2e%2E/", 50000), true},
      {"http://" + repeat("u@", 50000) + "h/", true},
      {"http://" + repeat("a.", 50000) + "com/", true},
      {"sc:" + repeat(" ", 50000) + "x", true},
      {"http://[" + repeat("1:", 50000) + "]/", false},
      {"http://h:" + repeat("0", 50000) + "80/", true},
      {repeat("a", 50000) + ":b", true},
      {repeat("a", 50000), false},
  };
  for (const auto& c : cases) {
    auto url = parse(c.input);
    ASSERT_EQ(url.has_value(), c.parses) << c.input.substr(0, 40);
    if (url) {
      EXPECT_EQ(check(c.input, nullptr), "") << c.input.substr(0, 40);
    }
  }
}

}  // namespace
