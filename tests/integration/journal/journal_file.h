#pragma once
// What the journal tests share: a private folder, a second connection to a history file that
// reads it as another program would, the file's bytes, and a child process in a mount namespace
// of its own (a read-only mount, a small file system) that reports one line back.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "journal/journal.h"

namespace vrx::test {

inline journal::RunRecord NamedRun(const std::string& runId, int64_t startedAt) {
  journal::RunRecord run;
  run.runId = runId;
  run.startedAt = startedAt;
  return run;
}

inline journal::StepRecord StepOf(int device, journal::Step step, int64_t at) {
  journal::StepRecord record;
  record.device = device;
  record.step = step;
  record.at = at;
  return record;
}

// A folder of the test's own under /tmp, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/vrx-journal-XXXXXX";
    path_ = mkdtemp(pattern) != nullptr ? pattern : "";
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The bytes of a file; empty for anything else.
inline std::string FileBytes(const std::string& path) {
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(path, ignored))
    return {};
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The names in a folder.
inline std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    names.insert(entry.path().filename().string());
  return names;
}

// A connection of the test's own: rows read as text, NULL as "NULL".
class Reader {
 public:
  explicit Reader(const std::string& path, int flags = SQLITE_OPEN_READWRITE) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  ~Reader() { sqlite3_close(db_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  bool Ok() const { return db_ != nullptr; }
  sqlite3* Db() const { return db_; }

  // Every row, its columns joined by '|'; {"error: ..."} when the query fails.
  std::vector<std::string> Rows(const std::string& sql) const {
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    if (db_ == nullptr)
      return {"error: not open"};
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      return {std::string("error: ") + sqlite3_errmsg(db_)};
    int rc = 0;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      std::string row;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        if (column != 0)
          row += '|';
        const unsigned char* text = sqlite3_column_text(statement, column);
        row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      }
      rows.push_back(row);
    }
    if (rc != SQLITE_DONE)
      rows.push_back(std::string("error: ") + sqlite3_errmsg(db_));
    sqlite3_finalize(statement);
    return rows;
  }
  std::string One(const std::string& sql) const {
    std::vector<std::string> rows = Rows(sql);
    return rows.size() == 1 ? rows[0] : "(" + std::to_string(rows.size()) + " rows)";
  }
  bool Exec(const std::string& sql) const {
    return db_ != nullptr && sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Runs `body` in a child process with a mount namespace of its own (mounts made there are gone
// with it) and returns the line it returned; "skip: ..." where no namespace can be made (no
// root), "child: ..." where the child did not report within 60 s or died.
inline std::string InMountNamespace(const std::function<std::string()>& body) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0)
    return "child: no pipe";
  const pid_t child = fork();
  if (child < 0)
    return "child: no fork";
  if (child == 0) {
    close(pipeEnds[0]);
    std::string line;
    if (unshare(CLONE_NEWNS) != 0)
      line = std::string("skip: no mount namespace (") + std::strerror(errno) + ")";
    else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      line = std::string("skip: mounts not private (") + std::strerror(errno) + ")";
    else
      line = body();
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = write(pipeEnds[1], data, left);
      if (n <= 0)
        break;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(pipeEnds[1]);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    pollfd waiting{pipeEnds[0], POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char buffer[512];
    const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
    if (n <= 0)
      ended = true;
    else
      line.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipeEnds[0]);
  if (!ended)
    kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (!ended)
    return "child: no answer within 60 s; it had said: " + line;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child: died (status " + std::to_string(status) + "); it had said: " + line;
  return line;
}

// A tmpfs of `size` at `folder`, in the calling process's mount namespace.
inline std::string MountTmpfs(const std::string& folder, const std::string& size) {
  const std::string options = "size=" + size + ",mode=0755";
  if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return std::string("cannot mount a tmpfs (") + std::strerror(errno) + ")";
  return {};
}

}  // namespace vrx::test
