#include <cstring>

#include "platform/json/json.hpp"

namespace velk::json {

namespace {

void NewLine(std::string& out, int depth) {
  out += '\n';
  if (depth > 0) out.append(static_cast<std::size_t>(depth), ' ');
}

// The end of the string token that starts with the quote at `begin`: one past its closing quote, or `end`.
const char* StringEnd(const char* begin, const char* end) {
  const char* p = begin + 1;
  while (p < end) {
    const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (quote == nullptr) return end;
    // The quote is escaped when an odd number of backslashes stands right before it.
    std::size_t backslashes = 0;
    for (const char* b = quote; b > begin + 1 && b[-1] == '\\'; --b) ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    p = quote + 1;
  }
  return end;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsStructural(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"'; }

}  // namespace

std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  int depth = 0;
  bool opened = false;  // an opening bracket was just written: its line break waits for the next token
  const char* p = compact.data();
  const char* const end = p + compact.size();
  while (p < end) {
    const char c = *p;
    if (IsSpace(c)) {
      if (depth == 0) out += c;  // white space after the top-level value stays
      ++p;
      continue;
    }
    if (c == '}' || c == ']') {
      if (opened) {
        opened = false;  // an empty container stays on one line
      } else {
        NewLine(out, depth - 1);
      }
      --depth;
      out += c;
      ++p;
      continue;
    }
    if (opened) {
      NewLine(out, depth);
      opened = false;
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        ++depth;
        opened = true;
        ++p;
        break;
      case ',':
        out += ',';
        NewLine(out, depth);
        ++p;
        break;
      case ':':
        out += ": ";
        ++p;
        break;
      case '"': {
        const char* stop = StringEnd(p, end);
        out.append(p, stop);
        p = stop;
        break;
      }
      default: {  // a number or a literal: copy up to the next structural byte or space
        const char* stop = p + 1;
        while (stop < end && !IsStructural(*stop) && !IsSpace(*stop)) ++stop;
        out.append(p, stop);
        p = stop;
        break;
      }
    }
  }
  return out;
}

}  // namespace velk::json
