#pragma once

#include "media/facts.hpp"

namespace velk::media::decode {

/// Fills title, artist, album and track from the tags TagLib finds in the audio file `fd`; leaves them empty when
/// it recognises no format or the tags are blank.
void ReadAudioTags(int fd, Facts& facts);

}  // namespace velk::media::decode
