#pragma once

#include <fstream>
#include <string>

namespace velk::testing {

/// Starts a new peak of this process's resident memory at its current size (Linux's clear_refs).
inline void RestartPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

/// The peak resident memory of this process since it started or since RestartPeakResident, in KiB; -1 when unknown.
inline long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace velk::testing
