/*
 * Loads the identity of a login id from its private file, or generates and stores one when that
 * file is missing. Parse accepts just what Format writes: the header, the seed in lowercase hex
 * and a newline. A failure leaves the identity empty and puts the reason in the log line, and a
 * fresh identity is handed out only after its file has been written.
 */
#include "IdentityFile.h"

#include <cstddef>
#include <string_view>
#include <utility>

#include "DataFolder.h"
#include "PrivateFile.h"
#include "WipedBytes.h"

namespace {

// A first line that names the format, so that a later one can be told apart.
constexpr std::string_view kHeader = "p2p-client identity 1\n";
// The header, the seed in hex and a newline: a file any longer is no identity file.
constexpr std::size_t kFileBytes = kHeader.size() + 2 * kIdentitySeedBytes + 1;

// Lowercase only, as Format writes it: 'f' gives 15, while 'F' gives -1 and so fails the whole
// parse.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The file's text, wiped when it dies: it holds the seed.
class TWipedText {
 public:
  explicit TWipedText(std::string text) : text_(std::move(text)) {}
  ~TWipedText() { WipeBytes(text_.data(), text_.size()); }
  TWipedText(const TWipedText&) = delete;
  TWipedText& operator=(const TWipedText&) = delete;
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

std::optional<TIdentity> Parse(const std::string& text) {
  // The exact size is checked first, so back() and the fixed offsets in the loop stay inside the
  // text.
  if (text.size() != kFileBytes || text.compare(0, kHeader.size(), kHeader) != 0 ||
      text.back() != '\n')
    return std::nullopt;
  TWipedBytes<kIdentitySeedBytes> seed;
  for (std::size_t i = 0; i < kIdentitySeedBytes; ++i) {
    const int high = HexValue(text[kHeader.size() + 2 * i]);
    const int low = HexValue(text[kHeader.size() + 2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The digits '4' and 'f' give 4 << 4 | 15 = 79, the byte 0x4f.
    seed.Bytes()[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return TIdentity::FromSeed(seed.Bytes());
}

TWipedText Format(const TIdentity& identity) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(kHeader);
  // Reserved before any seed digit goes in: a string that grew later would leave part of the seed
  // in a freed buffer that nothing wipes.
  text.reserve(kFileBytes);
  for (const unsigned char c : identity.Seed()) {
    text += kDigits[c >> 4];
    text += kDigits[c & 0xf];
  }
  text += '\n';
  return TWipedText(std::move(text));
}

}  // namespace

TIdentityLoad LoadIdentity(const std::string& folder, const std::string& id) {
  TIdentityLoad out;
  const std::string path = folder + "/" + IdentityFileName(id);
  const auto refused = [&](const std::string& why) {
    out.log_line = "Private chat is off: the identity file " + path + " is refused: " + why;
    // The lambda holds out by reference, so a plain return would copy it; out is spent once this
    // has run.
    return std::move(out);
  };
  TPrivateFileRead read = ReadPrivateFile(path, kFileBytes);
  // Taken over before the status is looked at, so each return below wipes the text.
  const TWipedText text(std::move(read.bytes));
  if (read.status == EPrivateFile::Read) {
    out.identity = Parse(text.Text());
    if (!out.identity) return refused("it is no identity file");
    return out;
  }
  // Only a missing file leads to a new key; one that is there but refused is not replaced.
  if (read.status != EPrivateFile::Missing) return refused(PrivateFileFaultText(read));
  if (const std::string error = MakePrivateFolder(folder); !error.empty()) return refused(error);
  TIdentity fresh = TIdentity::Generate();
  if (const std::string error = WritePrivateFile(path, Format(fresh).Text()); !error.empty())
    return refused(error);
  out.identity.emplace(std::move(fresh));
  out.log_line = "A new identity for " + id + " is kept in " + path;
  return out;
}
