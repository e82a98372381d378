#pragma once
// RAII files. Every read or write reports failure as a value carrying the
// operating system's message, so callers can wrap it in their own words.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "common/expected.hpp"

namespace tvx {

// The errors of InputFile::open for a path that names no readable file even
// though it may exist: a FIFO, socket or device (which could block or never
// end), and a path cut short by a NUL character.
inline constexpr const char* kNotRegularFile = "not a regular file";
inline constexpr const char* kNulInPath = "the path contains a NUL character";

// Whether a path holds a NUL character, which the system would take for its end.
inline bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// A file opened for reading with random access (pread). Only regular files
// and directories can be opened (a directory is refused with EISDIR's text). Thread-compatible:
// concurrent read_at calls on one InputFile are safe.
class InputFile {
 public:
  static Expected<InputFile, std::string> open(const std::string& path);
  InputFile() = default;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  bool is_open() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

  // Reads exactly out.size() bytes at offset; a short file is an error
  // ("failed to fill whole buffer").
  Expected<void, std::string> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Reads up to out.size() bytes; returns how many were read (0 at end of file).
  Expected<std::size_t, std::string> read_some(std::uint64_t offset,
                                               std::span<std::uint8_t> out) const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string path_;
};

// Sequential reads over an InputFile through a buffer (8 KiB by default), with seek.
class BufferedReader {
 public:
  explicit BufferedReader(const InputFile& file, std::size_t buffer_size = 8192);
  Expected<void, std::string> read_exact(std::span<std::uint8_t> out);
  void seek(std::uint64_t position);
  std::uint64_t position() const { return pos_; }
  std::uint64_t size() const { return file_->size(); }

 private:
  const InputFile* file_;
  std::uint64_t pos_ = 0;
  std::uint64_t buf_start_ = 0;
  std::size_t buf_len_ = 0;
  std::string buf_;
};

// A file opened for writing (created or truncated), with seek and positioned writes.
class OutputFile {
 public:
  static Expected<OutputFile, std::string> create(const std::string& path);
  // Takes over a descriptor already open for writing (at position 0).
  static OutputFile adopt(int fd);
  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  bool is_open() const { return fd_ >= 0; }
  // Appends at the current position and advances it.
  Expected<void, std::string> write(std::span<const std::uint8_t> data);
  Expected<void, std::string> write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
  Expected<void, std::string> seek(std::uint64_t position);
  std::uint64_t position() const { return pos_; }
  Expected<void, std::string> sync();
  void close();

 private:
  int fd_ = -1;
  std::uint64_t pos_ = 0;
};

// Whether writing `output` would overwrite `input`: the same file reached by
// another spelling, a link or a hard link. Compares the files, not the texts;
// an output that does not exist yet is never the input.
bool names_same_file(const std::filesystem::path& input, const std::filesystem::path& output);

// The operating system's text for errno, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace tvx
