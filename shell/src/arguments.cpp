#include <string>

#include "pendula/shell/shell.hpp"

namespace pendula::shell {
namespace {

Error argument_error(const CommandCall& call, std::string_view key, std::string_view why) {
  std::string text = "invalid args `";
  text.append(key);
  text.append("` for command `");
  text.append(call.name());
  text.append("`: ");
  text.append(why);
  return make_error(std::move(text));
}

// nullptr when the key is absent (or the arguments are not an object at all).
const Json* find_arg(const CommandCall& call, std::string_view key) {
  const Json& args = call.args();
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// Only integral JSON numbers qualify: a fraction, a negative value or anything
// written in floating-point form (including integers too large for 64 bits, which
// the parser stores as floating point) is refused rather than truncated.
Result<std::uint64_t> as_u64(const CommandCall& call, std::string_view key, const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return argument_error(call, key, "expected a non-negative integer");
}

}  // namespace

Result<std::optional<std::uint64_t>> optional_u64_arg(const CommandCall& call,
                                                      std::string_view key) {
  const Json* value = find_arg(call, key);
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>{};
  auto number = as_u64(call, key, *value);
  if (!number) return Error{number.error()};
  return std::optional<std::uint64_t>{*number};
}

Result<std::uint64_t> required_u64_arg(const CommandCall& call, std::string_view key) {
  const Json* value = find_arg(call, key);
  if (value == nullptr) return argument_error(call, key, "missing required key");
  return as_u64(call, key, *value);
}

Result<bool> required_bool_arg(const CommandCall& call, std::string_view key) {
  const Json* value = find_arg(call, key);
  if (value == nullptr) return argument_error(call, key, "missing required key");
  if (!value->is_boolean()) return argument_error(call, key, "expected a boolean");
  return value->get<bool>();
}

Result<std::string> required_string_arg(const CommandCall& call, std::string_view key) {
  const Json* value = find_arg(call, key);
  if (value == nullptr) return argument_error(call, key, "missing required key");
  if (!value->is_string()) return argument_error(call, key, "expected a string");
  return value->get<std::string>();
}

std::string unknown_command_error(std::string_view name) {
  std::string text = "command ";
  text.append(name);
  text.append(" not found");
  return text;
}

Result<Json> parse_bounded_arguments(std::string_view text) {
  if (text.size() > kMaxArgumentBytes) {
    return make_error("command arguments are too large (" + std::to_string(text.size()) +
                      " bytes; the limit is " + std::to_string(kMaxArgumentBytes) + ")");
  }
  // The nesting depth is measured on the raw text before parsing, so a hostile
  // payload never reaches a recursive walk of the parsed tree.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxArgumentDepth) {
        return make_error("command arguments are nested too deeply (the limit is " +
                          std::to_string(kMaxArgumentDepth) + " levels)");
      }
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return make_error("command arguments are not valid JSON");
  // A call without arguments may arrive as null; it means "no keys".
  if (parsed.is_null()) return Json::object();
  if (!parsed.is_object()) return make_error("command arguments must be a JSON object");
  return parsed;
}

}  // namespace pendula::shell
