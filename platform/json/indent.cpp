#include "platform/json/json.hpp"

namespace velk::json {

namespace {

void NewLine(std::string& out, int depth) {
  out += '\n';
  if (depth > 0) out.append(static_cast<std::size_t>(depth), ' ');
}

}  // namespace

std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  bool opened = false;  // an opening bracket was just written: its line break waits for the next token
  for (const char c : compact) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (depth == 0) out += c;  // white space after the top-level value stays
      continue;
    }
    if (c == '}' || c == ']') {
      if (opened) {
        opened = false;  // empty container stays on one line
      } else {
        NewLine(out, depth - 1);
      }
      --depth;
      out += c;
      continue;
    }
    if (opened) {
      NewLine(out, depth);
      opened = false;
    }
    out += c;
    switch (c) {
      case '{':
      case '[':
        ++depth;
        opened = true;
        break;
      case ',':
        NewLine(out, depth);
        break;
      case ':':
        out += ' ';
        break;
      case '"':
        in_string = true;
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace velk::json
