#pragma once
// What the journal's writer and its reader both check of a history file before SQLite opens
// it, and the words both refuse it with.

#include <string>

namespace vrx::journal {

// What the first 100 bytes of an existing file say, read without SQLite so that a file refused
// here gets no -wal or -shm beside it.
enum class Header { Empty, Database, NotADatabase };

struct HeaderFacts {
  Header kind = Header::Empty;
  int userVersion = 0;
  bool wal = false;
};

// False with `why` when the file cannot be read.
bool ReadHeader(const std::string& path, HeaderFacts& facts, std::string& why);

std::string NewerSchema(int version);
std::string NotAHistory();
std::string LockedFor(int busyTimeoutMs);

}  // namespace vrx::journal
