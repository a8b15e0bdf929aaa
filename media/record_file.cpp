#include "media/record_file.hpp"

#include <cstring>

#include "files/stored_path.hpp"
#include "platform/ascii/ascii.hpp"
#include "platform/fs/confined_open.hpp"

namespace velk::media {

namespace {

std::string Reason(int error_number) {
  std::string text = std::strerror(error_number);
  for (char& c : text) c = ascii::ToLower(c);
  return text;
}

RecordFile Refused(int status, std::string problem) {
  RecordFile out;
  out.status = status;
  out.problem = std::move(problem);
  return out;
}

}  // namespace

RecordFile OpenRecordFile(const files::File& file, const FileRoots& where) {
  if (const auto why = files::WhyOutsideRoot(file.RelativePath))
    return Refused(403, "path leaves its storage root: " + file.RelativePath + ": " + *why);
  if (file.Storage.base.ID == 0) return Refused(404, "storage " + std::to_string(file.StorageID) + " not found");
  const std::string& root = file.Storage.AbsolutePath;
  const std::string shown = files::JoinStoragePath(root, file.RelativePath);
  const fs::Confined<fs::Confinement> confined =
      where.roots.Confine(root, !where.fixed_root.empty() && root == where.fixed_root);
  if (!confined.ok()) {
    if (confined.refusal().kind == fs::RefusalKind::kOutside)
      return Refused(403, "storage root is outside the storage roots: " + root);
    return Refused(404, "open " + shown + ": " + Reason(confined.refusal().error_number));
  }
  fs::Confined<fs::ConfinedFile> opened = fs::OpenConfined(confined.value(), file.RelativePath);
  if (!opened.ok()) {
    const fs::Refusal& refusal = opened.refusal();
    switch (refusal.kind) {
      case fs::RefusalKind::kSystemError:
        return Refused(404, "open " + shown + ": " + Reason(refusal.error_number));
      case fs::RefusalKind::kDirectory:
        return Refused(404, "read " + shown + ": " + Reason(EISDIR));
      case fs::RefusalKind::kOutside:
        return Refused(403,
                       "path leaves its storage root: " + file.RelativePath + ": a symlink leads outside the storage");
      case fs::RefusalKind::kNotRegular:
        return Refused(403, "not a regular file: " + file.RelativePath + ": it is " + refusal.what);
    }
  }
  RecordFile out;
  out.fd = std::move(opened->fd);
  out.st = opened->st;
  return out;
}

}  // namespace velk::media
