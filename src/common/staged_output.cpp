#include "common/staged_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <set>
#include <utility>

namespace tvx {

namespace {

// Every temporary file that is neither committed nor discarded, so that a
// process ending on a signal can remove them. Never destroyed: a job thread
// may still use it while the process exits.
struct LiveFiles {
  std::mutex mutex;
  std::set<std::string> paths;
};

LiveFiles& live_files() {
  static LiveFiles* files = new LiveFiles;
  return *files;
}

constexpr char kPartial[] = ".tvx-partial-";
// Room left for the dot, the marker and the random part within the usual
// 255-byte limit of a file name.
constexpr std::size_t kMaxNameBytes = 200;

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string s(6, '\0');
  for (char& c : s) c = kChars[pick(engine)];
  return s;
}

void sync_folder(const std::filesystem::path& folder) {
  // Makes the rename itself durable; a folder that cannot be opened or synced
  // leaves the rename done all the same.
  const std::string name = folder.empty() ? std::string(".") : folder.string();
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Expected<StagedOutput, std::string> StagedOutput::create(const std::filesystem::path& target) {
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return unexpected(os_error_text(EISDIR));
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return unexpected(os_error_text(EISDIR));
  }
  std::string base = name.string();
  if (base.size() > kMaxNameBytes) base.resize(kMaxNameBytes);
  const std::filesystem::path folder = target.parent_path();

  LiveFiles& live = live_files();
  std::lock_guard lock(live.mutex);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path temp = folder / ("." + base + kPartial + random_suffix());
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return unexpected(os_error_text(errno));
    }
    const int keep = ::dup(fd);
    if (keep < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return unexpected(os_error_text(err));
    }
    live.paths.insert(temp.string());
    StagedOutput staged;
    staged.temp_ = std::move(temp);
    staged.target_ = target;
    staged.keep_fd_ = keep;
    staged.write_fd_ = fd;
    staged.live_ = true;
    return staged;
  }
  return unexpected(os_error_text(EEXIST));
}

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : temp_(std::move(other.temp_)),
      target_(std::move(other.target_)),
      keep_fd_(std::exchange(other.keep_fd_, -1)),
      write_fd_(std::exchange(other.write_fd_, -1)),
      live_(std::exchange(other.live_, false)) {}

StagedOutput& StagedOutput::operator=(StagedOutput&& other) noexcept {
  if (this != &other) {
    discard();
    temp_ = std::move(other.temp_);
    target_ = std::move(other.target_);
    keep_fd_ = std::exchange(other.keep_fd_, -1);
    write_fd_ = std::exchange(other.write_fd_, -1);
    live_ = std::exchange(other.live_, false);
  }
  return *this;
}

StagedOutput::~StagedOutput() { discard(); }

OutputFile StagedOutput::take_file() { return OutputFile::adopt(std::exchange(write_fd_, -1)); }

void StagedOutput::discard() {
  if (write_fd_ >= 0) ::close(std::exchange(write_fd_, -1));
  if (keep_fd_ >= 0) ::close(std::exchange(keep_fd_, -1));
  if (!live_) return;
  live_ = false;
  LiveFiles& live = live_files();
  std::lock_guard lock(live.mutex);
  ::unlink(temp_.c_str());
  live.paths.erase(temp_.string());
}

Expected<void, std::string> StagedOutput::commit() {
  if (!live_) return unexpected(os_error_text(EBADF));
  if (write_fd_ >= 0) ::close(std::exchange(write_fd_, -1));
  if (::fsync(keep_fd_) != 0) {
    const int err = errno;
    discard();
    return unexpected(os_error_text(err));
  }
  ::close(std::exchange(keep_fd_, -1));
  {
    LiveFiles& live = live_files();
    std::lock_guard lock(live.mutex);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      const int err = errno;
      ::unlink(temp_.c_str());
      live.paths.erase(temp_.string());
      live_ = false;
      return unexpected(os_error_text(err));
    }
    live.paths.erase(temp_.string());
    live_ = false;
  }
  sync_folder(target_.parent_path());
  return {};
}

void abandon_staged_outputs() {
  LiveFiles& live = live_files();
  // Held until the process ends: no file is created or renamed any more.
  live.mutex.lock();
  for (const std::string& path : live.paths) ::unlink(path.c_str());
  live.paths.clear();
}

}  // namespace tvx
