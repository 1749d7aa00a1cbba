// Files only their owner may read: the client's identity seed and the peers it remembers.
// POSIX calls only; nothing here knows what the bytes mean.
#pragma once

#include <string>

enum class EPrivateFile {
  Read,
  Missing,
  Exposed,   // group or others may read or write it
  NotOwned,  // another user's file
  NotAFile,  // a directory, a link or a device
  Failed,    // an error of the system; the text says which
};

struct TPrivateFileRead {
  EPrivateFile status = EPrivateFile::Failed;
  std::string bytes;  // when Read
  std::string error;  // when Failed
};

// Reads the whole file (at most max_bytes: a larger one is Failed) when it is the user's own
// regular file and no one else may read or write it. A file found exposed is left as it is:
// the user has to see why, and someone may have read it already.
TPrivateFileRead ReadPrivateFile(const std::string& path, std::size_t max_bytes);

// Replaces the file at once, never half written: a new file made with mode 0600 beside it
// (O_EXCL, so nothing prepared there in advance is written through), written, synced, then
// renamed over the old one. Returns the error's text, or empty.
std::string WritePrivateFile(const std::string& path, const std::string& bytes);

// Makes the folder and its missing parents, readable by the user alone (0700). Returns the
// error's text, or empty.
std::string MakePrivateFolder(const std::string& path);

// The explanation a log line gives for a status other than Read and Missing.
std::string PrivateFileFaultText(const TPrivateFileRead& read);
