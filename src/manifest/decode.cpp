#include <nlohmann/json.hpp>

#include "base/text.h"
#include "manifest/manifest.h"

namespace velk::manifest {
namespace {

using Json = nlohmann::ordered_json;

// Builds the document while keeping the parser's message: the library
// reports syntax errors through this hook when exceptions are turned off.
class CapturingParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit CapturingParser(Json& root) : json_sax_dom_parser(root, false) {}

  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    message = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (size_t end = message.find("] "); message.rfind("[json.", 0) == 0 && end != std::string::npos) {
      message.erase(0, end + 2);
    }
    return json_sax_dom_parser::parse_error(position, token, ex);
  }

  std::string message;
};

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    default: return "number";
  }
}

Error TypeError(const std::string& where, const char* want, const Json& got) {
  return Error(where + ": expected " + want + ", found " + TypeName(got), ErrorKind::kFormat);
}

struct TextField {
  const char* key;
  std::string* field;
};

// The field for a member name: the exact key first, else the first key
// that matches without regard to letter case.
template <size_t N>
std::string* Match(const std::string& name, const TextField (&fields)[N]) {
  for (const TextField& f : fields) if (name == f.key) return f.field;
  for (const TextField& f : fields) if (text::EqualFoldAscii(name, f.key)) return f.field;
  return nullptr;
}

Status SetText(std::string* field, const std::string& where, const Json& v) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return TypeError(where, "a string", v);
  *field = v.get<std::string>();
  return Ok();
}

Status DecodePlatform(const std::string& where, const Json& v, PlatformManifest* out) {
  const TextField fields[] = {
      {"python_url", &out->PythonURL},
      {"python_sha256", &out->PythonSHA256},
      {"libs_url", &out->LibsURL},
      {"libs_sha256", &out->LibsSHA256},
  };
  for (const auto& [name, value] : v.items()) {
    if (std::string* f = Match(name, fields)) {
      VELK_TRY(SetText(f, where + "." + text::Quote(name), value));
    }
  }
  return Ok();
}

}  // namespace

Result<Manifest> Decode(std::string_view body) {
  Json root;
  CapturingParser parser(root);
  // The whole body must be one well-formed value before anything is used.
  if (!Json::sax_parse(body, &parser, nlohmann::detail::input_format_t::json, true) ||
      !parser.message.empty()) {
    return Error(parser.message.empty() ? "invalid JSON" : parser.message, ErrorKind::kFormat);
  }
  Manifest m;
  if (root.is_null()) return m;
  if (!root.is_object()) return TypeError("manifest", "an object", root);

  const TextField fields[] = {
      {"version", &m.Version},
      {"released_at", &m.ReleasedAt},
      {"app_url", &m.AppURL},
      {"app_sha256", &m.AppSHA256},
  };
  for (const auto& [name, value] : root.items()) {
    if (std::string* f = Match(name, fields)) {
      VELK_TRY(SetText(f, text::Quote(name), value));
      continue;
    }
    if (!text::EqualFoldAscii(name, "platforms")) continue;
    if (value.is_null()) continue;
    if (!value.is_object()) return TypeError(text::Quote(name), "an object", value);
    if (!m.Platforms) m.Platforms.emplace();
    for (const auto& [key, entry] : value.items()) {
      std::string where = text::Quote(name) + "." + text::Quote(key);
      PlatformManifest p;
      if (!entry.is_null()) {
        if (!entry.is_object()) return TypeError(where, "an object", entry);
        VELK_TRY(DecodePlatform(where, entry, &p));
      }
      (*m.Platforms)[key] = std::move(p);
    }
  }
  return m;
}

}  // namespace velk::manifest
