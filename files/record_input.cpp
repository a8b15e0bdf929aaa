#include "files/record_input.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "module/errors/errors.hpp"

namespace velk::files {

namespace {

namespace json = boost::json;

[[noreturn]] void RaiseDecoding(const std::string& what, const std::source_location& where) {
  errors::HandleError(errors::ErrDecodingJSON, error::Error(what), where);
  throw errors::NewMetaError(errors::ErrDecodingJSON, error::Error(what));  // not reached: HandleError raised
}

[[noreturn]] void RaiseInvalid(const std::string& what, const std::source_location& where) {
  errors::RaiseStatus(400, what, where);
}

std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
      return "an integer";
    case json::kind::double_:
      return "a number with a fraction or exponent";
    case json::kind::string:
      return "a string";
    case json::kind::array:
      return "an array";
    case json::kind::object:
      return "an object";
  }
  return "an unknown value";
}

// Boost.JSON keeps an integer beyond 64 bits as a double, so its value cannot tell 99999999999999999999 (an integer
// out of range) from 1e20 (a number with an exponent). The number's text can: a second pass over the body, taken
// only when a field holds a double, finds which top-level members were written as integers.
class IntegerLiterals {
 public:
  explicit IntegerLiterals(std::string_view body) : body_(body) {}

  /// True when the last number the body gives for the top-level `key` is written as an integer (sign and digits).
  bool WrittenAsInteger(std::string_view key) {
    if (!scanned_) Scan();
    for (auto it = numbers_.rbegin(); it != numbers_.rend(); ++it)
      if (it->first == key) return it->second;
    return false;
  }

 private:
  // The handler of Boost.JSON's event parser: it only follows the keys and the texts of numbers.
  struct Scanner {
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    using error_code = boost::system::error_code;
    using string_view = json::string_view;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) {
      ++depth;
      return true;
    }
    bool on_array_end(std::size_t, error_code&) {
      --depth;
      return true;
    }
    bool on_object_begin(error_code&) {
      ++depth;
      return true;
    }
    bool on_object_end(std::size_t, error_code&) {
      --depth;
      return true;
    }
    bool on_string_part(string_view, std::size_t, error_code&) { return true; }
    bool on_string(string_view, std::size_t, error_code&) { return true; }
    bool on_key_part(string_view s, std::size_t, error_code&) {
      key.append(s.data(), s.size());
      return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
      key.append(s.data(), s.size());
      if (depth == 1) member = std::move(key);
      key.clear();
      return true;
    }
    bool on_number_part(string_view s, error_code&) {
      number.append(s.data(), s.size());
      return true;
    }
    bool on_int64(std::int64_t, string_view s, error_code&) { return Number(s); }
    bool on_uint64(std::uint64_t, string_view s, error_code&) { return Number(s); }
    bool on_double(double, string_view s, error_code&) { return Number(s); }
    bool on_bool(bool, error_code&) { return true; }
    bool on_null(error_code&) { return true; }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

    bool Number(string_view last_part) {
      number.append(last_part.data(), last_part.size());
      if (depth == 1) numbers->emplace_back(member, number.find_first_of(".eE") == std::string::npos);
      number.clear();
      return true;
    }

    std::vector<std::pair<std::string, bool>>* numbers = nullptr;
    int depth = 0;
    std::string key;
    std::string member;
    std::string number;
  };

  void Scan() {
    scanned_ = true;
    json::basic_parser<Scanner> parser(json::parse_options{});
    parser.handler().numbers = &numbers_;
    boost::system::error_code ec;
    // The body has parsed once already; a failure here leaves what was seen so far.
    parser.write_some(false, body_.data(), body_.size(), ec);
  }

  std::string_view body_;
  bool scanned_ = false;
  std::vector<std::pair<std::string, bool>> numbers_;  // top-level key, written as an integer; in body order
};

struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

// Integers only: a JSON number with a fraction or an exponent is a type error even when its value is whole, so
// that a client learns early that it sends floating-point keys. An integer beyond 64 bits is out of every range.
Integer IntegerField(const json::value& v, std::string_view name, IntegerLiterals& literals,
                     const std::source_location& where) {
  if (v.is_int64()) {
    const std::int64_t i = v.get_int64();
    return i < 0 ? Integer{true, static_cast<std::uint64_t>(-(i + 1)) + 1}
                 : Integer{false, static_cast<std::uint64_t>(i)};
  }
  if (v.is_uint64()) return Integer{false, v.get_uint64()};
  if (v.is_double() && literals.WrittenAsInteger(name))
    return Integer{v.get_double() < 0, std::numeric_limits<std::uint64_t>::max()};
  RaiseDecoding(std::string(name) + " must be an integer, got " + std::string(KindName(v)), where);
}

std::uint64_t KeyField(const json::value& v, std::string_view name, IntegerLiterals& literals,
                       const std::source_location& where) {
  const Integer i = IntegerField(v, name, literals, where);
  if (i.negative || i.magnitude == 0 || i.magnitude > kMaxKey)
    RaiseInvalid("invalid " + std::string(name) + ": must be an integer from 1 to " + std::to_string(kMaxKey), where);
  return i.magnitude;
}

std::int64_t FileTypeField(const json::value& v, IntegerLiterals& literals, const std::source_location& where) {
  const Integer i = IntegerField(v, "FileType", literals, where);
  if (i.negative || i.magnitude > static_cast<std::uint64_t>(filetype_audio))
    RaiseInvalid("invalid FileType: must be 0 (text), 1 (image), 2 (video) or 3 (audio)", where);
  return static_cast<std::int64_t>(i.magnitude);
}

std::string PathField(const json::value& v, const std::source_location& where) {
  if (!v.is_string()) RaiseDecoding("RelativePath must be a string, got " + std::string(KindName(v)), where);
  std::string path(v.get_string());
  if (std::string problem = RelativePathProblem(path); !problem.empty())
    RaiseInvalid("invalid RelativePath: " + problem, where);
  return path;
}

// Length of the UTF-8 sequence starting at `s[i]`, or 0 when it is not a valid one (overlong forms, surrogates and
// code points above U+10FFFF are invalid).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string RelativePathProblem(std::string_view path) {
  if (path.empty()) return "must not be empty";
  if (path.size() > kMaxRelativePathBytes) return "must be at most " + std::to_string(kMaxRelativePathBytes) + " bytes";
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t length = Utf8SequenceLength(path, i);
    if (length == 0) return "must be valid UTF-8";
    i += length;
  }
  if (path.find('\0') != std::string_view::npos) return "must not contain a NUL byte";
  // A line feed or an escape in a stored name would reach log lines, listings and terminals as it is.
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "must not contain a control character";
  }
  if (path.find('\\') != std::string_view::npos) return "must not contain a backslash";
  if (path.front() == '/') return "must be relative (no leading \"/\")";
  // One segment at a time: "a..b" and "..." are ordinary names, only a whole "." or ".." segment moves.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return "must not have a \".\" or \"..\" segment";
    start = end + 1;
  }
  return {};
}

void RecordInput::ApplyTo(File& file) const {
  if (ID) file.base.ID = *ID;
  if (StorageID) file.StorageID = *StorageID;
  if (RelativePath) file.RelativePath = *RelativePath;
  if (FileType) file.FileType = *FileType;
}

RecordInput ParseRecordInput(std::string_view body, WriteKind kind, std::source_location where) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
    RaiseDecoding("the body is empty, a JSON object was expected", where);

  json::parser parser;
  boost::system::error_code ec;
  const std::size_t used = parser.write(body.data(), body.size(), ec);
  if (ec) RaiseDecoding(ec.message() + " at byte " + std::to_string(used), where);
  const json::value document = parser.release();
  if (!document.is_object())
    RaiseDecoding("the body must be a JSON object, got " + std::string(KindName(document)), where);
  const json::object& object = document.get_object();

  // Checked in a fixed order, so that a body with several faults always names the same one.
  RecordInput input;
  IntegerLiterals literals(body);
  const auto field = [&](std::string_view name) -> const json::value* { return object.if_contains(name); };
  if (kind == WriteKind::kReplace) {
    const json::value* id = field("ID");
    if (!id) RaiseInvalid("missing ID", where);
    input.ID = KeyField(*id, "ID", literals, where);
  }
  if (const json::value* v = field("StorageID")) {
    input.StorageID = KeyField(*v, "StorageID", literals, where);
  } else if (kind != WriteKind::kPatch) {
    RaiseInvalid("missing StorageID", where);
  }
  if (const json::value* v = field("RelativePath")) {
    input.RelativePath = PathField(*v, where);
  } else if (kind != WriteKind::kPatch) {
    RaiseInvalid("missing RelativePath", where);
  }
  if (const json::value* v = field("FileType")) {
    input.FileType = FileTypeField(*v, literals, where);
  } else if (kind != WriteKind::kPatch) {
    input.FileType = filetype_text;
  }
  return input;
}

RecordInput ReadRecordInput(const http::Request& r, WriteKind kind, std::source_location where) {
  if (r.body_too_large) errors::RaiseStatus(413, "request body too large", where);
  return ParseRecordInput(r.body, kind, where);
}

}  // namespace velk::files
