/*
 * Runs small made-up files through the libraries once, so that what they load on first use is
 * already in place. WarmUp encodes a black square in several formats, and ThumbnailOf decodes each
 * result, shrinks it and encodes it again. A one-page PDF built by OnePagePdf then takes the
 * source path. Failures are skipped, as the results are thrown away.
 */
#include "media/decode/warm_up.hpp"

#include <vips/vips.h>

#include <cstdio>
#include <vector>

#include "media/decode/vips_handle.hpp"

namespace velk::media::decode {
namespace {

void ThumbnailOf(const std::string& encoded) {
  VipsImage* out = nullptr;
  if (vips_thumbnail_buffer(const_cast<char*>(encoded.data()), encoded.size(), &out, 8, nullptr) != 0) return;
  VipsHandle<VipsImage> thumbnail(out);
  for (const char* suffix : {".webp", ".jpg"}) {
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_image_write_to_buffer(thumbnail.get(), suffix, &buffer, &length, "strip", TRUE, nullptr) == 0) {
      g_free(buffer);
    }
  }
}

}  // namespace

// `text` goes into a PDF string unescaped, so it must hold no backslash or unbalanced parenthesis.
std::string OnePagePdf(int width, int height, const std::string& text) {
  const std::string content = "BT /F1 12 Tf 10 10 Td (" + text + ") Tj ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " + std::to_string(height) +
          "] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The cross-reference table needs the byte where each object starts; the first follows the
    // 9-byte header line, so its offset is 9.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    // Each entry must be exactly 20 bytes, which is why a space stands before the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

void WarmUp() {
  VipsImage* black = nullptr;
  if (vips_black(&black, 16, 16, "bands", 3, nullptr) == 0) {
    VipsHandle<VipsImage> image(black);
    for (const char* suffix : {".jpg", ".png", ".webp", ".gif", ".tif"}) {
      void* buffer = nullptr;
      std::size_t length = 0;
      // A format this libvips cannot write is passed over and the others still run.
      if (vips_image_write_to_buffer(image.get(), suffix, &buffer, &length, nullptr) != 0) continue;
      ThumbnailOf(std::string(static_cast<const char*>(buffer), length));
      g_free(buffer);
    }
  }
  // The buffer loader is blocked like every untrusted one; the source loader reads the same pages.
  const std::string pdf = OnePagePdf(72, 72, "velk");
  // The source reads `pdf` in place without copying it, so the string must outlive it.
  VipsHandle<VipsSource> source(vips_source_new_from_memory(pdf.data(), pdf.size()));
  VipsImage* page = nullptr;
  if (source && vips_thumbnail_source(source.get(), &page, 8, nullptr) == 0) {
    VipsHandle<VipsImage> thumbnail(page);
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_image_write_to_buffer(thumbnail.get(), ".webp", &buffer, &length, nullptr) == 0) g_free(buffer);
  }
  // Messages from skipped steps must not become the reason given for the first real job.
  vips_error_clear();
}

}  // namespace velk::media::decode
