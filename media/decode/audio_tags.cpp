/*
 * Reads the tags of an audio file with TagLib, straight from an open descriptor instead of a path.
 * ReadAudioTags wraps the descriptor in an FdStream, lets TagLib recognise the format through it,
 * and copies only the tags that hold something into the facts. The stream keeps its own position,
 * so the descriptor's file offset is neither used nor moved.
 */
#include "media/decode/audio_tags.hpp"

#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tiostream.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "media/decode/fd_read.hpp"

namespace velk::media::decode {
namespace {

/// A read-only TagLib stream over a descriptor, through pread.
class FdStream final : public TagLib::IOStream {
 public:
  explicit FdStream(int fd) : fd_(fd), length_(FileLength(fd)) {}

  TagLib::FileName name() const override { return ""; }
  TagLib::ByteVector readBlock(unsigned long length) override {
    // Clamped to what is left of the file, so a length taken from a damaged tag cannot make the
    // block larger than the file; at or past the end the block is empty.
    const long available = std::max<long>(length_ - position_, 0);
    const auto wanted = static_cast<unsigned int>(std::min<long>(static_cast<long>(length), available));
    TagLib::ByteVector block(wanted, '\0');
    unsigned int filled = 0;
    while (filled < wanted) {
      const ssize_t got = ::pread(fd_, block.data() + filled, wanted - filled, position_ + filled);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      filled += static_cast<unsigned int>(got);
    }
    // A read error or an early end leaves a shorter block, without the zero padding.
    block.resize(filled);
    position_ += filled;
    return block;
  }
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return length_ >= 0; }
  void seek(long offset, Position from) override {
    const long base = from == Beginning ? 0 : from == Current ? position_ : length_;
    // A position before the start becomes 0; one past the end is kept.
    position_ = std::max<long>(base + offset, 0);
  }
  void clear() override {}
  long tell() const override { return position_; }
  long length() override { return length_; }
  void truncate(long) override {}

 private:
  int fd_;
  long length_;
  long position_ = 0;
};

std::optional<std::string> NonEmpty(const TagLib::String& text) {
  if (text.isEmpty()) return std::nullopt;
  return text.to8Bit(true);
}

}  // namespace

void ReadAudioTags(int fd, Facts& facts) {
  try {
    // Declared before the FileRef, which uses the stream without owning it, so that it is
    // destroyed after it.
    FdStream stream(fd);
    TagLib::FileRef file(&stream, false);
    if (file.isNull() || file.tag() == nullptr) return;
    const TagLib::Tag* tag = file.tag();
    if (auto title = NonEmpty(tag->title())) facts.title = std::move(title);
    if (auto artist = NonEmpty(tag->artist())) facts.artist = std::move(artist);
    if (auto album = NonEmpty(tag->album())) facts.album = std::move(album);
    // TagLib reports a missing track number as 0.
    if (tag->track() > 0) facts.track = tag->track();
  } catch (const std::exception&) {
    // Unreadable tags cost only the tags.
  }
}

}  // namespace velk::media::decode
