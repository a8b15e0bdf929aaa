// A request body as a client sends it for a write (the first byte picks POST, PUT or PATCH): it decodes, or is
// refused with a 400 that names the fault; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "files/record_input.hpp"
#include "module/errors/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<velk::files::WriteKind>(data[0] % 3);
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    const velk::files::RecordInput input = velk::files::ParseRecordInput(body, kind);
    if (kind != velk::files::WriteKind::kPatch && (!input.StorageID || !input.RelativePath || !input.FileType))
      std::abort();
    if (kind == velk::files::WriteKind::kReplace && !input.ID) std::abort();
    if (input.RelativePath && !velk::files::RelativePathProblem(*input.RelativePath).empty()) std::abort();
  } catch (const velk::errors::MetaError& e) {
    if (e.httpStatus() != 400 || std::string_view(e.what()).empty()) std::abort();
  } catch (const velk::errors::StatusError& e) {
    if (e.httpStatus() != 400 || std::string_view(e.what()).empty()) std::abort();
  }
  return 0;
}
