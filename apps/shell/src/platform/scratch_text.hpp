#pragma once
// A large text the program makes once and reads back now and then, kept out of the process's memory:
// it lives in an anonymous file in a folder of the program's own (the system keeps it in its file cache
// while memory allows, and writes it out when memory is short). Nothing of it has a name in the folder
// that outlives it: Linux makes the file without a name (O_TMPFILE; where the file system has none, it
// is made with a random name that is removed at once), Windows deletes it when its handle is closed.
//
// Whenever no file can be made, or writing it fails part way (a full disk), the text is kept in memory
// instead, with what was written so far read back into it: the text is never cut short. The reason is
// handed once to the `warn` given.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zrv {

class ScratchText {
 public:
  // How much for_each_chunk hands on at a time, at most.
  static constexpr std::size_t kChunkBytes = 1u << 20;

  // An empty text in an anonymous file in `folder` (which is not created), else in memory.
  explicit ScratchText(const std::filesystem::path& folder, std::function<void(std::string_view)> warn = {});
  ~ScratchText();
  ScratchText(const ScratchText&) = delete;
  ScratchText& operator=(const ScratchText&) = delete;

  // Appends `bytes`: one write of the file each time, so a text made in pieces comes in pieces of some
  // size. Falls back to memory as said above; throws AppError (SystemIo) only when the bytes already
  // written can be read back neither, and std::bad_alloc. Not after finish().
  void append(std::string_view bytes);
  // No appends after this. Readers may start.
  void finish() noexcept { finished_ = true; }
  std::uint64_t size() const noexcept { return size_; }
  // Where the text lies now (for logs and tests).
  bool in_memory() const noexcept { return !file_; }

  // Hands the text to `visit` in order, in chunks of at most kChunkBytes that end where a UTF-8
  // character does (a text that is UTF-8 is cut only between characters; anything else is cut where it
  // must). Once finished, several threads may read at once. A read of the file that fails or finds it
  // shorter throws AppError (file-system mapping, SystemIo for a short file) after the chunks that were
  // read: a caller must not take what it was handed as the whole text then.
  void for_each_chunk(const std::function<void(std::string_view)>& visit) const;
  // The whole text in one string, for a caller that needs it so. Throws as for_each_chunk.
  std::string read_all() const;

 private:
  class File;  // the anonymous file, one kind of each system
  // Drops the file and keeps the text in memory from here on; `why` goes to warn_.
  void fall_back(const std::string& why);

  std::unique_ptr<File> file_;
  std::string memory_;
  std::uint64_t size_ = 0;
  bool finished_ = false;
  std::function<void(std::string_view)> warn_;
};

}  // namespace zrv
