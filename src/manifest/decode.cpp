#include <nlohmann/json.hpp>

#include <vector>

#include "base/text.h"
#include "manifest/manifest.h"

namespace velk::manifest {
namespace {

using Json = nlohmann::json;

// The longest run of a document's own text that an error quotes.
constexpr size_t kMaxQuoted = 64;

// At most kMaxQuoted characters of `s`, "..." marking a cut. Counted in
// UTF-8 characters (continuation bytes are not counted), so that a cut never
// splits one.
std::string Cut(std::string_view s) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (++chars > kMaxQuoted) return std::string(s.substr(0, i)) + "...";
  }
  return std::string(s);
}

std::string Name(std::string_view name) { return text::Quote(Cut(name)); }

// The decoder uses only sizes, which are whole numbers of a few digits, so
// every other well-formed number (a fraction, an exponent, more than
// kMaxSizeDigits digits) is replaced by 0.0 padded with blanks to the same
// length: however many digits a member that we ignore holds, it cannot
// overflow the parser, and positions in error messages stay true. A size
// that arrives as a fraction is then refused, whatever it held. Malformed
// numbers are left for the parser to report.
std::string NeutralizeNumbers(std::string_view in) {
  std::string out(in);
  size_t i = 0;
  const size_t n = out.size();
  auto digit = [&](size_t k) { return k < n && out[k] >= '0' && out[k] <= '9'; };
  while (i < n) {
    const char c = out[i];
    if (c == '"') {
      for (++i; i < n && out[i] != '"'; ++i) {
        if (out[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !digit(i)) {
      ++i;
      continue;
    }
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    size_t k = i;
    if (out[k] == '-') ++k;
    bool ok = digit(k);
    const size_t digits_from = k;
    if (ok && out[k] == '0') {
      ++k;
    } else {
      while (digit(k)) ++k;
    }
    const bool whole = ok && k - digits_from <= kMaxSizeDigits &&
                       (k == n || (out[k] != '.' && out[k] != 'e' && out[k] != 'E'));
    if (whole) {
      i = k;
      continue;
    }
    if (ok && k < n && out[k] == '.') {
      ok = digit(++k);
      while (digit(k)) ++k;
    }
    if (ok && k < n && (out[k] == 'e' || out[k] == 'E')) {
      ++k;
      if (k < n && (out[k] == '+' || out[k] == '-')) ++k;
      ok = digit(k);
      while (digit(k)) ++k;
    }
    // Three characters at least: more digits than a size, or a digit
    // with a fraction or an exponent.
    if (ok) {
      out.replace(i, 3, "0.0");
      for (size_t j = i + 3; j < k; ++j) out[j] = ' ';
    }
    i = std::max(k, i + 1);
  }
  return out;
}

using Size = std::optional<uint64_t>;

using Patches = std::vector<PatchSource>;

// One member that the decoder fills: a text, a size or a list of patches.
struct Field {
  const char* key;
  std::string* text;
  Size* size;
  Patches* patches = nullptr;
};

// The field for a member name: the exact key first, else the first key
// that matches without regard to letter case.
template <size_t N>
const Field* Match(const std::string& name, const Field (&fields)[N]) {
  for (const Field& f : fields) if (name == f.key) return &f;
  for (const Field& f : fields) if (text::EqualFoldAscii(name, f.key)) return &f;
  return nullptr;
}

// Fills a Manifest from the parser's events as they come, with a stack of
// its own that the depth limit bounds: nothing here recurses, and no tree
// of the document is ever built.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(Manifest& m) : m_(m) {}

  // The first type error, kept while the parse goes on: a syntax error
  // anywhere in the body is reported before it.
  std::optional<Error> type_error;
  std::optional<Error> parse_failure;
  // A manifest may leave the version out, but one it gives as "" would
  // pass for a version that compares with nothing.
  bool version_given = false;

  bool null() override {
    if (slot_.kind == Slot::kEntry) Entry();
    return Done();
  }
  bool boolean(bool) override { return Scalar("boolean"); }
  bool number_integer(number_integer_t val) override {
    if (slot_.kind == Slot::kSize && val >= 0) return SetSize(static_cast<uint64_t>(val));
    return Scalar(slot_.kind == Slot::kSize ? "a negative number" : "number");
  }
  bool number_unsigned(number_unsigned_t val) override {
    if (slot_.kind == Slot::kSize) return SetSize(val);
    return Scalar("number");
  }
  // Only a number that NeutralizeNumbers replaced arrives here.
  bool number_float(number_float_t, const string_t&) override {
    return Scalar(slot_.kind == Slot::kSize ? kNotWhole.c_str() : "number");
  }
  bool binary(binary_t&) override { return Scalar("binary"); }

  bool string(string_t& val) override {
    if (slot_.kind == Slot::kText) {
      if (slot_.text == &m_.Version) version_given = true;
      *slot_.text = std::move(val);
      return Done();
    }
    return Scalar("string");
  }

  bool start_object(std::size_t) override { return Open(Container::kObject); }
  bool start_array(std::size_t) override { return Open(Container::kArray); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& name) override {
    Frame& f = stack_.back();
    slot_ = Slot{Slot::kSkip, nullptr, nullptr, ""};
    switch (f.kind) {
      case Frame::kTop: {
        const Field fields[] = {
            {"version", &m_.Version, nullptr},
            {"released_at", &m_.ReleasedAt, nullptr},
            {"app_url", &m_.AppURL, nullptr},
            {"app_sha256", &m_.AppSHA256, nullptr},
            {"app_size", nullptr, &m_.app_size},
            {"app_unpacked_size", nullptr, &m_.app_unpacked_size},
            {"app_index_url", &m_.app_index_url, nullptr},
            {"app_index_sha256", &m_.app_index_sha256, nullptr},
            {"app_index_size", nullptr, &m_.app_index_size},
            {"app_patches", nullptr, nullptr, &m_.app_patches},
        };
        if (const Field* field = Match(name, fields)) {
          slot_ = SlotFor(*field, Name(name));
        } else if (text::EqualFoldAscii(name, "platforms")) {
          slot_ = Slot{Slot::kPlatforms, nullptr, nullptr, Name(name)};
        }
        break;
      }
      case Frame::kPlatforms:
        // Platform keys stay exactly as written.
        key_ = std::move(name);
        slot_ = Slot{Slot::kEntry, nullptr, nullptr, f.where + "." + Name(key_)};
        break;
      case Frame::kEntry: {
        PlatformManifest& e = *f.entry;
        const Field fields[] = {
            {"python_url", &e.PythonURL, nullptr},
            {"python_sha256", &e.PythonSHA256, nullptr},
            {"libs_url", &e.LibsURL, nullptr},
            {"libs_sha256", &e.LibsSHA256, nullptr},
            {"python_size", nullptr, &e.python_size},
            {"python_unpacked_size", nullptr, &e.python_unpacked_size},
            {"libs_size", nullptr, &e.libs_size},
            {"libs_unpacked_size", nullptr, &e.libs_unpacked_size},
            {"python_index_url", &e.python_index_url, nullptr},
            {"python_index_sha256", &e.python_index_sha256, nullptr},
            {"python_index_size", nullptr, &e.python_index_size},
            {"libs_index_url", &e.libs_index_url, nullptr},
            {"libs_index_sha256", &e.libs_index_sha256, nullptr},
            {"libs_index_size", nullptr, &e.libs_index_size},
            {"python_patches", nullptr, nullptr, &e.python_patches},
            {"libs_patches", nullptr, nullptr, &e.libs_patches},
        };
        if (const Field* field = Match(name, fields)) {
          slot_ = SlotFor(*field, f.where + "." + Name(name));
        }
        break;
      }
      case Frame::kPatch: {
        PatchSource& p = *f.patch;
        const Field fields[] = {
            {"from_sha256", &p.from_sha256, nullptr},
            {"url", &p.url, nullptr},
            {"sha256", &p.sha256, nullptr},
            {"size", nullptr, &p.size},
        };
        if (const Field* field = Match(name, fields)) {
          slot_ = SlotFor(*field, f.where + "." + Name(name));
        }
        break;
      }
      case Frame::kPatches:  // an array: its elements have no names
      case Frame::kSkip:
        break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string& token, const Json::exception& ex) override {
    std::string message = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (size_t end = message.find("] "); message.rfind("[json.", 0) == 0 && end != std::string::npos) {
      message.erase(0, end + 2);
    }
    // The library quotes the offending token whole, however long.
    if (size_t at = message.find(token); !token.empty() && at != std::string::npos) {
      message.replace(at, token.size(), Cut(token));
    }
    parse_failure = Error(message, ErrorKind::kFormat);
    return false;
  }

 private:
  struct Slot {
    // kPatches: a list's member; kPatch: one element of it.
    enum Kind { kRoot, kText, kSize, kPlatforms, kEntry, kPatches, kPatch, kSkip } kind;
    std::string* text;
    Size* size;
    std::string where;  // for type errors
    Patches* patches = nullptr;
  };
  enum class Container { kObject, kArray };
  struct Frame {
    enum Kind { kTop, kPlatforms, kEntry, kPatches, kPatch, kSkip } kind;
    bool array;
    std::string where;
    PlatformManifest* entry;
    Patches* patches = nullptr;
    PatchSource* patch = nullptr;
    size_t elements = 0;  // of a kPatches array, null ones too: positions in errors
  };

  static Slot SlotFor(const Field& f, std::string where) {
    if (f.text) return Slot{Slot::kText, f.text, nullptr, std::move(where)};
    if (f.patches) return Slot{Slot::kPatches, nullptr, nullptr, std::move(where), f.patches};
    return Slot{Slot::kSize, nullptr, f.size, std::move(where)};
  }

  static const char* Want(Slot::Kind kind) {
    switch (kind) {
      case Slot::kText: return "a string";
      case Slot::kSize: return "a non-negative integer";
      case Slot::kPatches: return "an array";
      default: return "an object";
    }
  }

  bool SetSize(uint64_t val) {
    *slot_.size = val;
    return Done();
  }

  // The value for the current slot is over; inside a list of patches the
  // next element is a patch, inside any other array it is skipped like this
  // one.
  bool Done() {
    if (stack_.empty() || !stack_.back().array) return true;
    Frame& f = stack_.back();
    if (f.kind == Frame::kPatches) {
      slot_ = Slot{Slot::kPatch, nullptr, nullptr,
                   f.where + "[" + std::to_string(f.elements++) + "]", f.patches};
    } else {
      slot_ = Slot{Slot::kSkip, nullptr, nullptr, ""};
    }
    return true;
  }

  // Only the first is kept: the one a reader meets first in the document.
  void Fail(std::string text) {
    if (!type_error) type_error = Error(std::move(text), ErrorKind::kFormat);
  }

  void Mismatch(const char* found) {
    const std::string& where = slot_.kind == Slot::kRoot ? kManifest : slot_.where;
    Fail(where + ": expected " + Want(slot_.kind) + ", found " + found);
  }

  // A new element of the list being read, or none past the bound; a
  // pointer into the list stays good while its object is open, as nothing
  // else is added to that list meanwhile.
  PatchSource* NewPatch() {
    if (slot_.patches->size() >= kMaxPatches) {
      Fail(stack_.back().where + ": more than " + std::to_string(kMaxPatches) +
           " patches for one payload");
      return nullptr;
    }
    return &slot_.patches->emplace_back();
  }

  bool Scalar(const char* found) {
    if (slot_.kind != Slot::kSkip) Mismatch(found);
    return Done();
  }

  // A null or an object as a platform entry: a fresh, empty entry.
  PlatformManifest* Entry() {
    PlatformManifest& e = (*m_.Platforms)[key_];
    e = PlatformManifest();
    return &e;
  }

  bool Open(Container container) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      parse_failure = Error("nesting deeper than " + std::to_string(kMaxDepth) + " levels",
                            ErrorKind::kFormat);
      return false;
    }
    const bool array = container == Container::kArray;
    Frame f{Frame::kSkip, array, slot_.where, nullptr};
    if (!array) {
      switch (slot_.kind) {
        case Slot::kRoot: f.kind = Frame::kTop; break;
        case Slot::kPlatforms:
          f.kind = Frame::kPlatforms;
          if (!m_.Platforms) m_.Platforms.emplace();
          break;
        case Slot::kEntry:
          f.kind = Frame::kEntry;
          f.entry = Entry();
          break;
        case Slot::kPatch:
          f.patch = NewPatch();
          if (f.patch) f.kind = Frame::kPatch;
          break;
        case Slot::kText:
        case Slot::kSize:
        case Slot::kPatches: Mismatch("object"); break;
        case Slot::kSkip: break;
      }
    } else if (slot_.kind == Slot::kPatches) {
      // A later list replaces an earlier one, as any member does.
      f.kind = Frame::kPatches;
      f.patches = slot_.patches;
      f.patches->clear();
    } else if (slot_.kind != Slot::kSkip) {
      Mismatch("array");
    }
    stack_.push_back(std::move(f));
    slot_ = Slot{Slot::kSkip, nullptr, nullptr, ""};
    // The first element of a list of patches.
    return Done();
  }

  bool Close() {
    stack_.pop_back();
    return Done();
  }

  inline static const std::string kManifest = "manifest";
  inline static const std::string kNotWhole =
      "a fraction, an exponent or more than " + std::to_string(kMaxSizeDigits) + " digits";

  Manifest& m_;
  std::vector<Frame> stack_;
  Slot slot_{Slot::kRoot, nullptr, nullptr, ""};
  std::string key_;
};

}  // namespace

Result<Manifest> Decode(std::string_view body) {
  Manifest m;
  Builder builder(m);
  const std::string text = NeutralizeNumbers(body);
  // The whole body must be one well-formed value before anything is used.
  const bool parsed = Json::sax_parse(text, &builder, Json::input_format_t::json, true);
  if (builder.parse_failure) return *builder.parse_failure;
  if (!parsed) return Error("invalid JSON", ErrorKind::kFormat);
  if (builder.type_error) return *builder.type_error;
  // Compared with the installed version, " 2.0" would be no version at all
  // and pass as if it were newer.
  if (builder.version_given && m.Version.empty()) {
    return Error("\"version\": \"\" is empty", ErrorKind::kFormat);
  }
  if (text::Trim(m.Version) != m.Version) {
    return Error("\"version\": " + Name(m.Version) + " has blanks at its start or end",
                 ErrorKind::kFormat);
  }
  return m;
}

}  // namespace velk::manifest
