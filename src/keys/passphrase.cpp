/*
 * Reads passphrases from a file or the terminal and holds them in a move-only buffer that is wiped
 * when it is destroyed or moved from. Both sources share one line reader, which works in a
 * preallocated buffer and cleanses it before returning. The terminal path turns echo off around
 * the reads and restores the saved settings before it looks at any result.
 */
#include "keys/passphrase.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vlt::keys {

namespace {

// Longest passphrase or passphrase file line we read; longer input is
// refused rather than cut.
constexpr size_t kMaxPassphrase = 4096;

// A file descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    // A negative value means open failed and there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads one line from `fd` into `out` (line break dropped). The buffer is
// reserved up front so no reallocation leaves a copy of the secret behind.
Status ReadLine(int fd, Passphrase* out, bool* sawEnd) {
  std::string buf;
  buf.reserve(kMaxPassphrase + 2);
  *sawEnd = false;
  char c = 0;
  for (;;) {
    // One byte at a time, so nothing after the line break is consumed from the descriptor.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      OPENSSL_cleanse(buf.data(), buf.size());
      return Errorf("read failed: {}", std::strerror(errno));
    }
    // End of input also ends the line, so a file without a final newline works.
    if (n == 0) {
      *sawEnd = true;
      break;
    }
    if (c == '\n') break;
    // Tested before appending: 4096 bytes are accepted and the next one is refused, so buf never
    // outgrows its reservation.
    if (buf.size() >= kMaxPassphrase) {
      OPENSSL_cleanse(buf.data(), buf.size());
      return Errorf("passphrase longer than {} bytes", kMaxPassphrase);
    }
    buf.push_back(c);
  }
  // Lets files with CRLF line ends give the same passphrase.
  if (!buf.empty() && buf.back() == '\r') buf.pop_back();
  *out = Passphrase(buf);
  OPENSSL_cleanse(buf.data(), buf.capacity());
  return Ok();
}

}  // namespace

Passphrase::Passphrase(std::string_view text) {
  text_.reserve(text.size());
  text_.assign(text);
}

Passphrase::~Passphrase() { Wipe(); }

Passphrase::Passphrase(Passphrase&& other) noexcept { *this = std::move(other); }

// Copies and then wipes the source, because moving a std::string can leave a short text behind in
// the old object. The old content is wiped first, as reserve may free its buffer.
Passphrase& Passphrase::operator=(Passphrase&& other) noexcept {
  if (this != &other) {
    Wipe();
    text_.reserve(other.text_.size());
    text_.assign(other.text_);
    other.Wipe();
  }
  return *this;
}

void Passphrase::Wipe() {
  OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

Result<Passphrase> ReadPassphraseFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return Errorf("cannot read passphrase file {}: {}", path, std::strerror(errno));
  }
  Passphrase p;
  bool sawEnd = false;
  if (Status st = ReadLine(fd.get(), &p, &sawEnd); !st.ok()) {
    return Wrap("cannot read passphrase file " + path, st.error());
  }
  if (p.empty()) return Errorf("passphrase file {} holds no passphrase on its first line", path);
  return p;
}

Result<Passphrase> PromptPassphrase(std::string_view prompt, bool confirm) {
  Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) {
    return Error("no terminal to ask for the passphrase: use --passphrase-file FILE");
  }
  termios saved{};
  if (::tcgetattr(tty.get(), &saved) != 0) {
    return Error("no terminal to ask for the passphrase: use --passphrase-file FILE");
  }
  termios quiet = saved;
  // ECHO off hides the typing, while ECHONL still shows the final newline so that later output
  // starts on its own line.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  ::tcsetattr(tty.get(), TCSAFLUSH, &quiet);
  const auto ask = [&](std::string_view text, Passphrase* out) -> Status {
    if (::write(tty.get(), text.data(), text.size()) < 0) {
      return Errorf("cannot write to the terminal: {}", std::strerror(errno));
    }
    bool sawEnd = false;
    return ReadLine(tty.get(), out, &sawEnd);
  };
  Passphrase first;
  Status st = ask(prompt, &first);
  Passphrase second;
  // An empty first answer is refused below anyway, so it is not asked for twice.
  if (st.ok() && confirm && !first.empty()) st = ask("Repeat passphrase: ", &second);
  ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
  // Looked at only after the settings are restored, so a failed read does not leave echo off.
  if (!st.ok()) return st.error();
  if (first.empty()) return Error("empty passphrase refused");
  if (confirm && first.view() != second.view()) return Error("the passphrases do not match");
  return first;
}

}  // namespace vlt::keys
