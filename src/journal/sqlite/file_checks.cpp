/*
 * Looks at a history file with plain reads, before SQLite is involved, and words the reasons for
 * refusing one. ReadHeader sorts the file into empty, database or something else and takes the
 * schema version and WAL mode from the header; its false means a failed read, while a foreign file
 * is a true with NotADatabase. The caller then compares the version and picks the sentence, to
 * which it adds the file's name.
 */
#include "journal/sqlite/file_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "journal/journal.h"

namespace vrx::journal {

bool ReadHeader(const std::string& path, HeaderFacts& facts, std::string& why) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    why = "cannot read it (" + std::string(std::strerror(errno)) + ")";
    return false;
  }
  unsigned char header[100];
  std::size_t got = 0;
  // A read may return fewer bytes than asked for or be interrupted by a signal, so it is repeated
  // until 100 bytes or the end of the file.
  while (got < sizeof header) {
    const ssize_t n = read(file, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      why = "cannot read it (" + std::string(std::strerror(errno)) + ")";
      close(file);
      return false;
    }
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  close(file);
  if (got == 0) {
    facts.kind = Header::Empty;
    return true;
  }
  static constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  // A file of 1 to 99 bytes cannot hold a whole SQLite header, so it is refused even if it starts
  // with the right text.
  if (got < sizeof header || std::memcmp(header, kMagic, sizeof kMagic) != 0) {
    facts.kind = Header::NotADatabase;
    return true;
  }
  facts.kind = Header::Database;
  // The header stores user_version big-endian: bytes 0, 0, 1, 2 give 258.
  facts.userVersion = static_cast<int>((uint32_t{header[60]} << 24) | (uint32_t{header[61]} << 16) |
                                       (uint32_t{header[62]} << 8) | uint32_t{header[63]});
  facts.wal = header[18] == 2 && header[19] == 2;
  return true;
}

std::string NewerSchema(int version) {
  return "its schema (version " + std::to_string(version) +
         ") is newer than this program's (version " + std::to_string(kSchemaVersion) +
         "); use a newer vrx-upgrade";
}

std::string NotAHistory() {
  return "not a history database (corrupt, or another kind of file)";
}

std::string LockedFor(int busyTimeoutMs) {
  // Whole seconds are shown as such: 5000 gives "5 s", while 1500 gives "1500 ms" and 0 gives "0
  // ms".
  const int seconds = busyTimeoutMs / 1000;
  const std::string waited = seconds >= 1 && busyTimeoutMs % 1000 == 0
                                 ? std::to_string(seconds) + " s"
                                 : std::to_string(busyTimeoutMs) + " ms";
  return "still locked by another program after " + waited;
}

}  // namespace vrx::journal
