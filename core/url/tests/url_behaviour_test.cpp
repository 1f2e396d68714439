// Behaviour the tracker relies on: deep-link serialisation and the fields the link allow-list
// checks, plus the host forms and path rules that decide what those fields hold.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/url/url.hpp"

namespace {

using pendula::url::HostKind;
using pendula::url::parse;
using pendula::url::ParseFailure;
using pendula::url::Url;

struct Fields {
  const char* input;
  const char* href;
  const char* scheme;
  const char* username;
  const char* password;
  const char* hostname;
  const char* port;
  const char* pathname;
  const char* search;
  const char* hash;
};

class TrackerLinks : public ::testing::TestWithParam<Fields> {};

TEST_P(TrackerLinks, ParsesToExpectedFields) {
  const Fields& f = GetParam();
  auto url = parse(f.input);
  ASSERT_TRUE(url) << f.input;
  EXPECT_EQ(url->href(), f.href);
  EXPECT_EQ(url->scheme(), f.scheme);
  EXPECT_EQ(url->protocol(), std::string(f.scheme) + ":");
  EXPECT_EQ(url->username(), f.username);
  EXPECT_EQ(url->password(), f.password);
  EXPECT_EQ(url->has_credentials(), *f.username != '\0' || *f.password != '\0');
  EXPECT_EQ(url->hostname(), f.hostname);
  EXPECT_EQ(url->port(), f.port);
  EXPECT_EQ(url->pathname(), f.pathname);
  EXPECT_EQ(url->search(), f.search);
  EXPECT_EQ(url->hash(), f.hash);
  // The serialised form is a fixed point: forwarding it again must not change it.
  auto again = parse(url->href());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->href(), url->href());
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrackerLinks,
    ::testing::Values(
        // Sign-in callbacks come back unchanged.
        Fields{"pendula://auth/callback#access_token=x", "pendula://auth/callback#access_token=x",
               "pendula", "", "", "auth", "", "/callback", "", "#access_token=x"},
        Fields{"pendula://auth/callback?error=denied&state=a%20b",
               "pendula://auth/callback?error=denied&state=a%20b", "pendula", "", "", "auth", "",
               "/callback", "?error=denied&state=a%20b", ""},
        // Scheme and host are case-folded for special schemes only.
        Fields{"HTTPS://Accounts.Google.com/x", "https://accounts.google.com/x", "https", "", "",
               "accounts.google.com", "", "/x", "", ""},
        Fields{"PENDULA://Auth/Callback", "pendula://Auth/Callback", "pendula", "", "", "Auth", "",
               "/Callback", "", ""},
        // Credentials and non-default ports stay visible to the allow-list.
        Fields{"https://user:pw@accounts.google.com:8443/",
               "https://user:pw@accounts.google.com:8443/", "https", "user", "pw",
               "accounts.google.com", "8443", "/", "", ""},
        Fields{"https://accounts.google.com@evil.example/",
               "https://accounts.google.com@evil.example/", "https", "accounts.google.com", "",
               "evil.example", "", "/", "", ""},
        Fields{"https://:secret@host.example/", "https://:secret@host.example/", "https", "",
               "secret", "host.example", "", "/", "", ""},
        Fields{"https://host.example:443/", "https://host.example/", "https", "", "",
               "host.example", "", "/", "", ""},
        // A host-looking path segment is not the host.
        Fields{"https://evil.example/x.firebaseapp.com/", "https://evil.example/x.firebaseapp.com/",
               "https", "", "", "evil.example", "", "/x.firebaseapp.com/", "", ""},
        Fields{"https://evil.example\\@good.example/", "https://evil.example/@good.example/",
               "https", "", "", "evil.example", "", "/@good.example/", "", ""},
        // Surrounding whitespace and embedded tabs/newlines are dropped.
        Fields{"  \thttps://ex\nample.com/a\tb \r\n", "https://example.com/ab", "https", "", "",
               "example.com", "", "/ab", "", ""}));

TEST(TrackerLinks, AllowListLookalikesFailOrLandElsewhere) {
  // Hosts that an attacker might hope match a string prefix must parse to their real host.
  struct Case {
    const char* input;
    std::optional<const char*> hostname;  // nullopt: must not parse
  };
  const Case cases[] = {
      {"https://accounts.google.com.evil.example/", "accounts.google.com.evil.example"},
      {"https://accounts.google.com%2eevil.example/", "accounts.google.com.evil.example"},
      {"https://accounts.google.com%2fevil/", std::nullopt},
      {"https://accounts.google.com%00/", std::nullopt},
      {"https://[::1]:70000/", std::nullopt},
      {"https:///accounts.google.com/", "accounts.google.com"},
      {"https://user@/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse(c.input);
    if (!c.hostname) {
      EXPECT_FALSE(url) << c.input << " parsed to " << url->href();
      continue;
    }
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->hostname(), *c.hostname) << c.input;
  }
}

TEST(Hosts, NumericAndBracketedForms) {
  struct Case {
    const char* input;
    const char* host;
    HostKind kind;
  };
  const Case cases[] = {
      {"http://0x7f.1/", "127.0.0.1", HostKind::ipv4},
      {"http://0177.0.0.1/", "127.0.0.1", HostKind::ipv4},
      {"http://2130706433/", "127.0.0.1", HostKind::ipv4},
      {"http://127.1./", "127.0.0.1", HostKind::ipv4},
      {"http://0x/", "0.0.0.0", HostKind::ipv4},
      {"http://4294967295/", "255.255.255.255", HostKind::ipv4},
      {"http://%31%32%37.0.0.1/", "127.0.0.1", HostKind::ipv4},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]", HostKind::ipv6},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", HostKind::ipv6},
      {"http://[1:0:0:2:0:0:3:4]/", "[1::2:0:0:3:4]", HostKind::ipv6},
      {"http://[1:2:3:4:5:6:7:0]/", "[1:2:3:4:5:6:7:0]", HostKind::ipv6},
      {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]", HostKind::ipv6},
      {"http://[ABCD::]/", "[abcd::]", HostKind::ipv6},
      {"http://Example.COM./", "example.com.", HostKind::domain},
      {"http://a.b.c.XN--pokxncvks/", "a.b.c.xn--pokxncvks", HostKind::domain},
      {"sc://Ex%41mple/", "Ex%41mple", HostKind::opaque},
      {"sc:///p", "", HostKind::empty},
      {"file://localhost/p", "", HostKind::empty},
      {"sc:p", "", HostKind::none},
  };
  for (const auto& c : cases) {
    auto url = parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->hostname(), c.host) << c.input;
    EXPECT_EQ(url->host_kind(), c.kind) << c.input;
  }
}

TEST(Hosts, Rejected) {
  const char* const cases[] = {
      "http://256.0.0.1/",
      "http://1.2.3.4.5/",
      "http://0x100000000/",
      "http://1.2.3.09/",
      "http://foo.09/",
      "http://[1::2::3]/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[::1.2.3.]/",
      "http://[::01.2.3.4]/",
      "http://[::1/",
      "http://a b/",
      "http://a%25b/",
      "http://a<b/",
      "http://xn--z.example/",
      "sc://a b/",
      "sc://a[b/",
      "http:///",
      "http://:80/",
  };
  for (const char* input : cases) {
    auto url = parse(input);
    EXPECT_FALSE(url) << input << " parsed to " << url->href();
  }
}

TEST(Hosts, NonAsciiDomains) {
  struct Case {
    const char* input;
    const char* hostname;  // with IDNA built in; nullptr: must fail
  };
  const Case cases[] = {
      {"https://b\xC3\xBC"
       "cher.example/",
       "xn--bcher-kva.example"},
      {"https://%E2%98%83/", "xn--n3h"},
      {"https://\xEF\xBC\xA7o.com/", "go.com"},  // full-width letters fold to ASCII
      {"https://a\xC2\xAD"
       "b/",
       "ab"},                                                          // soft hyphen is ignored
      {"https://\xC2\xAD/", nullptr},                                  // ... and leaves nothing
      {"https://%EF%BF%BD/", nullptr},                                 // U+FFFD is never valid
      {"https://\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com/", nullptr},  // folds to "%41"
  };
  for (const auto& c : cases) {
    auto outcome = pendula::url::parse_with_reason(c.input);
    if (!pendula::url::idna_available()) {
      EXPECT_FALSE(outcome.url) << c.input;
      EXPECT_EQ(outcome.failure, ParseFailure::idna_unsupported) << c.input;
      continue;
    }
    if (c.hostname == nullptr) {
      EXPECT_FALSE(outcome.url) << c.input << " parsed to " << outcome.url->href();
      continue;
    }
    ASSERT_TRUE(outcome.url) << c.input;
    EXPECT_EQ(outcome.url->hostname(), c.hostname) << c.input;
  }
  // Bytes that are not UTF-8 can never form a valid domain, IDNA or not: overlong forms,
  // surrogates, values past U+10FFFF and cut-off sequences included.
  for (const char* input : {"https://%ff.example/", "https://a%C0%AE.example/",
                            "https://a%E0%80%AE.example/", "https://a%ED%A0%80.example/",
                            "https://a%F4%90%80%80.example/", "https://a%E2%98.example/"}) {
    auto outcome = pendula::url::parse_with_reason(input);
    EXPECT_FALSE(outcome.url) << input;
    EXPECT_EQ(outcome.failure, ParseFailure::invalid) << input;
  }
  // Non-special hosts are opaque and need no IDNA.
  auto url = parse(
      "sc://b\xC3\xBC"
      "cher/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->hostname(), "b%C3%BCcher");
}

TEST(Serialisation, PercentEncodingPerComponent) {
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      // user info, path, query (special and not) and fragment each have their own set
      {"http://a b:c@d@h/", "http://a%20b:c%40d@h/"},
      {"http://h/ \"<>`{}^?#", "http://h/%20%22%3C%3E%60%7B%7D%5E?#"},
      {"http://h/?a b\"#<>'", "http://h/?a%20b%22#%3C%3E'"},
      {"http://h/?'", "http://h/?%27"},
      {"sc://h/?'", "sc://h/?'"},
      {"http://h/#a b`\"<>#", "http://h/#a%20b%60%22%3C%3E#"},
      {"http://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", "http://h/%C3%A9?%C3%A9#%C3%A9"},
      {"mailto:a\x01"
       "b \x01",
       "mailto:a%01b"},
      {"sc:a b ?q", "sc:a b%20?q"},
      {"http://h/%zz%41", "http://h/%zz%41"},
  };
  for (const auto& c : cases) {
    auto url = parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

TEST(Serialisation, DotSegmentsAndDriveLetters) {
  struct Case {
    const char* input;
    const char* base;  // may be null
    const char* href;
  };
  const Case cases[] = {
      {"http://h/a/b/../c/./d", nullptr, "http://h/a/c/d"},
      {"http://h/a/%2e%2E/b/%2e", nullptr, "http://h/b/"},
      {"http://h/a/..", nullptr, "http://h/"},
      {"../../x", "http://h/a/b/c", "http://h/x"},
      {"?q", "http://h/a?old#f", "http://h/a?q"},
      {"#f", "http://h/a?q", "http://h/a?q#f"},
      {"//other/p", "https://h/a", "https://other/p"},
      {"file:///C|/a/../../..", nullptr, "file:///C:/"},
      {"file://C:/x", nullptr, "file:///C:/x"},
      {"/y", "file:///C:/x", "file:///C:/y"},
      {"sc:/.//not-a-host/", nullptr, "sc:/.//not-a-host/"},
      {"sc:/..//x", nullptr, "sc:/.//x"},
      {"#frag", "mailto:someone", "mailto:someone#frag"},
  };
  for (const auto& c : cases) {
    std::optional<Url> base;
    if (c.base != nullptr) {
      base = parse(c.base);
      ASSERT_TRUE(base) << c.base;
    }
    auto url = parse(c.input, base ? &*base : nullptr);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
    auto again = parse(url->href());
    ASSERT_TRUE(again) << url->href();
    EXPECT_EQ(again->href(), url->href());
  }
  auto opaque_base = parse("mailto:someone");
  ASSERT_TRUE(opaque_base);
  EXPECT_FALSE(parse("other", &*opaque_base));
  EXPECT_FALSE(parse("relative/path"));
}

TEST(Serialisation, Origins) {
  struct Case {
    const char* input;
    const char* origin;
  };
  const Case cases[] = {
      {"https://h.example:8443/x", "https://h.example:8443"},
      {"HTTP://H.example:80/", "http://h.example"},
      {"wss://h/", "wss://h"},
      {"ftp://h:21/", "ftp://h"},
      {"file:///etc/hosts", "null"},
      {"pendula://auth/callback", "null"},
      {"blob:https://h.example/uuid", "https://h.example"},
      {"blob:ftp://h/uuid", "null"},
      {"data:text/plain,x", "null"},
  };
  for (const auto& c : cases) {
    auto url = parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
  }
}

TEST(Ports, DefaultsAndLimits) {
  struct Case {
    const char* input;
    std::optional<std::uint16_t> explicit_port;
    std::optional<std::uint16_t> effective;
  };
  const Case cases[] = {
      {"https://h/", std::nullopt, 443},
      {"https://h:443/", std::nullopt, 443},
      {"https://h:00080/", 80, 80},
      {"http://h:65535/", 65535, 65535},
      {"ws://h:80/", std::nullopt, 80},
      {"sc://h:80/", 80, 80},
      {"sc://h/", std::nullopt, std::nullopt},
      {"file:///x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->port_number(), c.explicit_port) << c.input;
    EXPECT_EQ(url->effective_port(), c.effective) << c.input;
  }
  for (const char* bad : {"http://h:65536/", "http://h:1a/", "http://h:99999999999999999999/"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
}

TEST(Structure, QueryFragmentAndPathParts) {
  struct Case {
    const char* input;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    bool opaque;
    std::vector<std::string> segments;
  };
  const Case cases[] = {
      {"http://h/a/b?", "", std::nullopt, false, {"a", "b"}},
      {"http://h/#", std::nullopt, "", false, {""}},
      {"http://h", std::nullopt, std::nullopt, false, {""}},
      {"sc://h", std::nullopt, std::nullopt, false, {}},
      {"sc://h?x=1#y", "x=1", "y", false, {}},
      {"mailto:me@example.com?subject=hi", "subject=hi", std::nullopt, true, {}},
      {"file:///C:/a//b", std::nullopt, std::nullopt, false, {"C:", "a", "", "b"}},
  };
  for (const auto& c : cases) {
    auto url = parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->query(), c.query) << c.input;
    EXPECT_EQ(url->fragment(), c.fragment) << c.input;
    EXPECT_EQ(url->has_opaque_path(), c.opaque) << c.input;
    EXPECT_EQ(url->path_segments(), c.segments) << c.input;
    // An empty query or fragment is kept in the serialisation but not in search()/hash().
    const std::string href = url->href();
    EXPECT_EQ(href.find('?') != std::string::npos, c.query.has_value()) << href;
    EXPECT_EQ(href.find('#') != std::string::npos, c.fragment.has_value()) << href;
  }
}

}  // namespace
