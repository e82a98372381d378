/*
 * Wraps POSIX descriptors for the file helpers. InputFile opens only regular files and reads at
 * offsets with pread. BufferedReader serves sequential reads for one InputFile from a window of
 * bytes it has already read. OutputFile writes at offsets with pwrite and keeps its own position
 * for write. Each class owns its descriptor, closes it in its destructor, and on a move leaves -1
 * in the source; failures come back as os_error_text's message.
 */
#include "common/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tvx {

bool names_same_file(const std::filesystem::path& input, const std::filesystem::path& output) {
  std::error_code ec;
  // Any error from equivalent, such as one from a path that does not exist, makes the answer
  // false.
  const bool same = std::filesystem::equivalent(input, output, ec);
  return !ec && same;
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Expected<InputFile, std::string> InputFile::open(const std::string& path) {
  // The system would open a shorter path than the one named.
  if (has_nul(path)) return unexpected(std::string(kNulInPath));
  // Without O_NONBLOCK, opening a FIFO waits for a writer, possibly forever;
  // a non-regular file is refused below anyway.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved because close may overwrite it before the message is built.
    const int err = errno;
    ::close(fd);
    return unexpected(os_error_text(err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    // A directory opens read-only without error, so it is caught here and reported with EISDIR's
    // text.
    return unexpected(os_error_text(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return unexpected(std::string(kNotRegularFile));
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  InputFile f;
  f.fd_ = fd;
  // The size is taken once at open; the file growing or shrinking later does not change size().
  f.size_ = static_cast<std::uint64_t>(st.st_size);
  f.path_ = path;
  return f;
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  // A self-move is skipped; otherwise the descriptor would be closed and then taken back from
  // itself.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<std::size_t, std::string> InputFile::read_some(std::uint64_t offset,
                                                        std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  // pread may return fewer bytes than asked, so this loops until out is full, end of file (0) is
  // reached, or an error occurs. EINTR retries at the same offset.
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Expected<void, std::string> InputFile::read_exact(std::uint64_t offset,
                                                  std::span<std::uint8_t> out) const {
  auto n = read_some(offset, out);
  if (!n) return unexpected(n.error());
  // A short count means end of file came before out was filled.
  if (*n != out.size()) return unexpected(std::string("failed to fill whole buffer"));
  return {};
}

BufferedReader::BufferedReader(const InputFile& file, std::size_t buffer_size)
    : file_(&file), buf_(buffer_size, '\0') {}

void BufferedReader::seek(std::uint64_t position) { pos_ = position; }

Expected<void, std::string> BufferedReader::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // A read is served from the buffer while pos_ lies in [buf_start_, buf_start_ + buf_len_). For
    // example, with a 64-byte window at 0 and pos_ 10, the copy starts at index 10 and takes at
    // most 54 bytes.
    if (pos_ >= buf_start_ && pos_ < buf_start_ + buf_len_) {
      const std::size_t at = static_cast<std::size_t>(pos_ - buf_start_);
      const std::size_t n = std::min(out.size() - done, buf_len_ - at);
      std::memcpy(out.data() + done, buf_.data() + at, n);
      done += n;
      pos_ += n;
      continue;
    }
    const std::size_t want = out.size() - done;
    // A request at least as large as the buffer bypasses it and reads straight into out; the
    // buffer keeps its old window.
    if (want >= buf_.size()) {
      auto r = file_->read_exact(pos_, out.subspan(done));
      if (!r) return r;
      pos_ += want;
      return {};
    }
    auto n = file_->read_some(
        pos_, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf_.data()), buf_.size()));
    if (!n) return unexpected(n.error());
    // Zero bytes means pos_ is at or past the end of the file, so the loop could make no progress.
    if (*n == 0) return unexpected(std::string("failed to fill whole buffer"));
    // The window now starts at pos_, and the loop goes round again to copy from it. A short read
    // only makes the window smaller.
    buf_start_ = pos_;
    buf_len_ = *n;
  }
  return {};
}

Expected<OutputFile, std::string> OutputFile::create(const std::string& path) {
  // Mode 0644 applies only when the file is created, and the umask narrows it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return unexpected(os_error_text(errno));
  OutputFile f;
  f.fd_ = fd;
  return f;
}

// There is no check on fd: a negative one gives an OutputFile that is not open.
OutputFile OutputFile::adopt(int fd) {
  OutputFile f;
  f.fd_ = fd;
  return f;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pos_(other.pos_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    pos_ = other.pos_;
  }
  return *this;
}

OutputFile::~OutputFile() { close(); }

void OutputFile::close() {
  if (fd_ >= 0) ::close(fd_);
  // fd_ is reset so that a second close, or the destructor after close, does nothing.
  fd_ = -1;
}

Expected<void, std::string> OutputFile::write_at(std::uint64_t offset,
                                                 std::span<const std::uint8_t> data) {
  // A closed file reports EBADF's text without calling pwrite.
  if (fd_ < 0) return unexpected(os_error_text(EBADF));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Expected<void, std::string> OutputFile::write(std::span<const std::uint8_t> data) {
  auto r = write_at(pos_, data);
  // pos_ moves only on success, so a failed write leaves the position where it was.
  if (r) pos_ += data.size();
  return r;
}

Expected<void, std::string> OutputFile::seek(std::uint64_t position) {
  if (fd_ < 0) return unexpected(os_error_text(EBADF));
  // A position past the end is accepted; a later write there leaves a gap in the file.
  pos_ = position;
  return {};
}

Expected<void, std::string> OutputFile::sync() {
  if (fd_ < 0) return unexpected(os_error_text(EBADF));
  if (::fsync(fd_) != 0) return unexpected(os_error_text(errno));
  return {};
}

}  // namespace tvx
