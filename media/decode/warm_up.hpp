#pragma once

#include <string>

namespace velk::media::decode {

/// A one-page PDF of `width`×`height` points with `text` in a standard font.
std::string OnePagePdf(int width, int height, const std::string& text);

/// Decodes and encodes a small picture in each format once, so that what the libraries load on first use (their
/// codec classes, poppler's font configuration) is loaded before the worker gives up opening files.
void WarmUp();

}  // namespace velk::media::decode
