/*
 * Reads and replaces owner-only files and makes the folder that holds them. Reading opens the file
 * first and then checks the open descriptor, so the checks and the bytes concern the same file
 * even if the path is changed meanwhile. Writing fills a ".new" neighbour, syncs it and renames it
 * over the target.
 */
#include "PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Owns one descriptor and closes it at the end of the scope, or earlier through Close. A negative
// number from a failed open may be held and is not closed by the destructor.
class TFd {
 public:
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int get() const { return fd_; }
  // Closes now, for the error close can report after a write.
  bool Close() {
    const int fd = fd_;
    // Cleared before closing, or the destructor would close the number again, which another open
    // may have been given by then.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// "peers" gives ".", "/peers" gives "/" and "/a/peers" gives "/a".
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// The status starts as Failed, so a path that sets only the error text reports that. O_NONBLOCK
// keeps the open from hanging on a FIFO, which the regular-file check then refuses.
TPrivateFileRead ReadPrivateFile(const std::string& path, std::size_t max_bytes) {
  TPrivateFileRead out;
  // O_NOFOLLOW: a link planted in the folder is refused, not followed elsewhere.
  TFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      out.status = EPrivateFile::Missing;
    } else if (errno == ELOOP) {
      out.status = EPrivateFile::NotAFile;
    } else {
      out.error = ErrnoText("cannot open it");
    }
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.error = ErrnoText("cannot read its mode");
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.status = EPrivateFile::NotAFile;
    return out;
  }
  if (st.st_uid != ::geteuid()) {
    out.status = EPrivateFile::NotOwned;
    return out;
  }
  // One group or other bit is enough: 0600 passes, 0640 leaves 040 and is Exposed.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    out.status = EPrivateFile::Exposed;
    return out;
  }
  // Checked before the buffer is made, so the file's size cannot make us allocate more than
  // max_bytes.
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    out.error = "it is larger than such a file can be";
    return out;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file before the size fstat gave: the file was cut meanwhile, and a
    // partial text must not pass as Read.
    if (n <= 0) {
      out.error = n < 0 ? ErrnoText("cannot read it") : "it shrank while read";
      return out;
    }
    got += static_cast<std::size_t>(n);
  }
  out.status = EPrivateFile::Read;
  out.bytes = std::move(bytes);
  return out;
}

std::string WritePrivateFile(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".new";
  // A new file left by a write that died half way is ours to drop; O_EXCL then makes sure the
  // one we write is one we made, with our mode.
  ::unlink(temp.c_str());
  TFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return ErrnoText("cannot create it");
  std::size_t put = 0;
  // write may take fewer bytes than it was given, so the loop goes on from put.
  while (put < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string error = ErrnoText("cannot write it");
      ::unlink(temp.c_str());
      return error;
    }
    put += static_cast<std::size_t>(n);
  }
  // The bytes must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file. The error text is built before unlink, which may change errno.
  if (::fsync(fd.get()) != 0 || !fd.Close()) {
    const std::string error = ErrnoText("cannot write it");
    ::unlink(temp.c_str());
    return error;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string error = ErrnoText("cannot put it in place");
    ::unlink(temp.c_str());
    return error;
  }
  // The rename lasts a crash only once the folder is synced too.
  TFd folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is ignored: the new file is already in place under its name.
  if (folder.get() >= 0) ::fsync(folder.get());
  return {};
}

std::string MakePrivateFolder(const std::string& path) {
  if (path.empty()) return "no folder";
  // Makes each prefix that ends at a slash or at the end: "/a/b" tries "/a", then "/a/b". Starting
  // at 1 skips the empty part before a leading slash.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return ErrnoText(("cannot make " + part).c_str());
  }
  struct stat st {};
  // EEXIST also comes back for a plain file of that name, so the last part is checked to be a
  // folder.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path + " is no folder";
  return {};
}

std::string PrivateFileFaultText(const TPrivateFileRead& read) {
  switch (read.status) {
    case EPrivateFile::Exposed:
      return "other users may read it (make it yours alone: chmod 600)";
    case EPrivateFile::NotOwned:
      return "it belongs to another user";
    case EPrivateFile::NotAFile:
      return "it is no plain file";
    case EPrivateFile::Failed:
      return read.error;
    case EPrivateFile::Read:
    case EPrivateFile::Missing:
      break;
  }
  return {};
}
