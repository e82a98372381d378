#include "common/staged_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

namespace tvx {

namespace {

// Every temporary file that is neither committed nor discarded, by the folder
// it lies in, so that a process giving its jobs up can remove them. Never
// destroyed: a job thread may still use it while the process exits.
struct LiveFiles {
  std::mutex mutex;
  std::map<int, std::string> names;  // folder descriptor -> temporary file's name
  bool given_up = false;
  std::uint64_t committed = 0;
};

LiveFiles& live_files() {
  static LiveFiles* files = new LiveFiles;
  return *files;
}

constexpr char kPartial[] = ".tvx-partial-";
// Room left for the dot, the marker and the random part within the usual
// 255-byte limit of a file name.
constexpr std::size_t kMaxNameBytes = 200;
constexpr char kGivenUp[] = "the program is ending";
constexpr char kFolderMoved[] = "the output's folder was moved or replaced during the run";

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string s(6, '\0');
  for (char& c : s) c = kChars[pick(engine)];
  return s;
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  const std::filesystem::path folder = target.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// Whether the folder at `folder` is still the one held open as `fd`.
bool same_folder(int fd, const std::filesystem::path& folder) {
  struct stat held {};
  struct stat there {};
  if (::fstat(fd, &held) != 0 || ::stat(folder.c_str(), &there) != 0) return false;
  return held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

void sync_folder(int fd) {
  // Makes the rename itself durable; a folder that cannot be read or synced
  // (the held descriptor only names it) leaves the rename done all the same.
  const int readable = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return;
  (void)::fsync(readable);
  ::close(readable);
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
  const int folder = ::open(folder_of(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return unexpected(os_error_text(errno));

  LiveFiles& live = live_files();
  std::lock_guard lock(live.mutex);
  auto fail = [folder](std::string text) {
    ::close(folder);
    return unexpected(std::move(text));
  };
  if (live.given_up) return fail(kGivenUp);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp_name = "." + base + kPartial + random_suffix();
    const int fd = ::openat(folder, temp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(os_error_text(errno));
    }
    const int keep = ::dup(fd);
    if (keep < 0) {
      const int err = errno;
      ::close(fd);
      ::unlinkat(folder, temp_name.c_str(), 0);
      return fail(os_error_text(err));
    }
    live.names[folder] = temp_name;
    StagedOutput staged;
    staged.temp_ = target.parent_path() / temp_name;
    staged.target_ = target;
    staged.temp_name_ = std::move(temp_name);
    staged.folder_fd_ = folder;
    staged.keep_fd_ = keep;
    staged.write_fd_ = fd;
    staged.live_ = true;
    return staged;
  }
  return fail(os_error_text(EEXIST));
}

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : temp_(std::move(other.temp_)),
      target_(std::move(other.target_)),
      temp_name_(std::move(other.temp_name_)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      keep_fd_(std::exchange(other.keep_fd_, -1)),
      write_fd_(std::exchange(other.write_fd_, -1)),
      live_(std::exchange(other.live_, false)) {}

StagedOutput& StagedOutput::operator=(StagedOutput&& other) noexcept {
  if (this != &other) {
    discard();
    temp_ = std::move(other.temp_);
    target_ = std::move(other.target_);
    temp_name_ = std::move(other.temp_name_);
    folder_fd_ = std::exchange(other.folder_fd_, -1);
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
  if (folder_fd_ < 0) return;
  LiveFiles& live = live_files();
  std::lock_guard lock(live.mutex);
  // A process giving its jobs up has removed the file already.
  if (live_ && live.names.erase(folder_fd_) != 0) ::unlinkat(folder_fd_, temp_name_.c_str(), 0);
  live_ = false;
  // Closed under the lock: the number must not name another live folder
  // before this one's entry is gone.
  ::close(std::exchange(folder_fd_, -1));
}

Expected<void, StagedOutput::CommitFailure> StagedOutput::commit(RunStop& stop) {
  if (!live_) return unexpected(CommitFailure{false, os_error_text(EBADF)});
  if (write_fd_ >= 0) ::close(std::exchange(write_fd_, -1));
  if (::fsync(keep_fd_) != 0) {
    const int err = errno;
    discard();
    return unexpected(CommitFailure{false, os_error_text(err)});
  }
  ::close(std::exchange(keep_fd_, -1));

  std::optional<CommitFailure> failure;
  const bool asked = stop.save_unless_stopped([&] {
    LiveFiles& live = live_files();
    std::lock_guard lock(live.mutex);
    if (live.given_up) {
      failure = CommitFailure{true, {}};
      return false;
    }
    if (!same_folder(folder_fd_, folder_of(target_))) {
      failure = CommitFailure{false, kFolderMoved};
      return false;
    }
    const std::string target_name = target_.filename().string();
    if (::renameat(folder_fd_, temp_name_.c_str(), folder_fd_, target_name.c_str()) != 0) {
      failure = CommitFailure{false, os_error_text(errno)};
      return false;
    }
    live.names.erase(folder_fd_);
    ++live.committed;
    live_ = false;
    return true;
  });
  if (!asked) failure = CommitFailure{true, {}};
  if (failure) {
    discard();
    return unexpected(std::move(*failure));
  }
  sync_folder(folder_fd_);
  ::close(std::exchange(folder_fd_, -1));
  return {};
}

std::uint64_t abandon_staged_outputs() {
  LiveFiles& live = live_files();
  std::lock_guard lock(live.mutex);
  live.given_up = true;
  for (const auto& [folder, name] : live.names) ::unlinkat(folder, name.c_str(), 0);
  live.names.clear();
  return live.committed;
}

std::uint64_t committed_staged_outputs() {
  LiveFiles& live = live_files();
  std::lock_guard lock(live.mutex);
  return live.committed;
}

}  // namespace tvx
