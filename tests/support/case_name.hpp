#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/ascii/ascii.hpp"

namespace velk::testing {

/// `label` as a test-name part: letters, digits and "_" kept, every other byte "_", "empty" for no text.
inline std::string CaseLabel(std::string_view label) {
  if (label.empty()) return "empty";
  std::string out(label);
  for (char& c : out) {
    if (!ascii::IsAlnum(c)) c = '_';
  }
  return out;
}

/// Names each case of a table by its `name` member (the last argument of INSTANTIATE_TEST_SUITE_P). Give the case
/// type an `operator<<` that prints the same label, so that a failure names the case too.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return CaseLabel(info.param.name);
  }
};

/// Names each case of a table of plain strings by the string itself.
struct TextCaseName {
  template <class Text>
  std::string operator()(const ::testing::TestParamInfo<Text>& info) const {
    return CaseLabel(info.param);
  }
};

}  // namespace velk::testing
