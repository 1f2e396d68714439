// URL parsing and serialisation after the WHATWG URL Standard.
//
// The deep-link forwarding serialises every incoming link to its standard form, and the tray's
// link allow-list checks scheme, credentials, host and port of the parsed link; both need the
// exact behaviour browsers have, so the parser follows the standard's state machine closely.
//
// Non-ASCII domains need IDNA (UTS #46) processing, which comes from ICU when the build finds it
// (idna_available()). Without it, a special URL whose host holds non-ASCII text after
// percent-decoding is refused, and the refusal says why (ParseFailure::idna_unsupported).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pendula::url {

enum class HostKind : std::uint8_t {
  none,    // no host at all (e.g. "mailto:x", "sc:/p")
  empty,   // present but empty (e.g. "file:///p", "sc:///p")
  domain,  // an ASCII domain, lower-cased
  ipv4,
  ipv6,    // stored in its bracketed, compressed text form
  opaque,  // the host of a non-special URL, percent-encoded
};

class Url {
 public:
  // Serialisations, as the browser URL object's attributes give them.
  std::string href() const;
  std::string origin() const;    // "scheme://host[:port]" for http(s), ws(s), ftp; otherwise "null"
  std::string protocol() const;  // "https:"
  std::string username() const { return username_; }
  std::string password() const { return password_; }
  std::string host() const;      // hostname plus ":port" when a port is set
  std::string hostname() const;  // "" without a host
  std::string port() const;      // "" for no port or the scheme's default port
  std::string pathname() const;
  std::string search() const;  // "" or "?query"
  std::string hash() const;    // "" or "#fragment"

  std::string_view scheme() const { return scheme_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  // The explicit port; empty when absent or equal to the scheme's default.
  std::optional<std::uint16_t> port_number() const { return port_; }
  // The explicit port, or the scheme's default port when one exists.
  std::optional<std::uint16_t> effective_port() const;
  bool is_special() const;
  HostKind host_kind() const { return host_kind_; }
  bool has_opaque_path() const { return opaque_path_; }
  // Query and fragment without their leading '?' / '#'; nullopt when absent (not when empty).
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // Path segments of a hierarchical path (empty for an opaque path).
  const std::vector<std::string>& path_segments() const { return path_; }

  bool operator==(const Url& other) const { return href() == other.href(); }

 private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;  // serialised host; meaningful unless host_kind_ == none
  HostKind host_kind_ = HostKind::none;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;             // the path when opaque_path_
  std::vector<std::string> path_;  // the segments otherwise
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

enum class ParseFailure : std::uint8_t {
  invalid,           // the standard rejects the input
  idna_unsupported,  // a special URL's host needs IDNA processing, which was not built in
};

struct ParseOutcome {
  std::optional<Url> url;
  ParseFailure failure = ParseFailure::invalid;  // meaningful only without url
};

// Parses `input` (UTF-8) against an optional base URL.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
// The same, telling why a parse failed.
ParseOutcome parse_with_reason(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme ("http" -> 80); nullopt for others and "file".
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);
// Whether non-ASCII domains are supported (IDNA processing through ICU was built in).
bool idna_available();

}  // namespace pendula::url
