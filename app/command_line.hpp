#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velk::app {

/// What the command line asks for: nothing (serve), or text to print and an exit status.
struct CommandLineOutcome {
  std::string out;  ///< for standard output
  std::string err;  ///< for standard error
  int status = 0;
};

/// Reads the arguments after the program name: none serves (nullopt); "--version" and "--help" print and exit 0;
/// anything else is a one-line error and exit status 2.
std::optional<CommandLineOutcome> ReadCommandLine(const std::vector<std::string>& args);

/// The settings table that "--help" prints: every environment variable with its meaning and default.
std::string SettingsHelp();

}  // namespace velk::app
