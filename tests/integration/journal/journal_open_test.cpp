// Opening a history file: its folders, the schema, the journal mode, and the files it refuses,
// which are left exactly as they were.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "integration/journal/journal_file.h"
#include "journal/journal.h"
#include "support/named_case.h"

namespace vrx::journal {
namespace {

using test::FileBytes;
using test::InMountNamespace;
using test::Listing;
using test::Reader;
using test::TempFolder;

// Gives the permission bits as four octal digits, so a folder with rwx for its owner alone reads
// "0700". The mask 07777 drops the file type that st_mode also carries. A path that cannot be read
// gives "missing", which then shows up in the failed comparison instead of ending the test.
std::string ModeOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0)
    return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", status.st_mode & 07777);
  return text;
}

TEST(JournalOpenTest, CreatesTheFileItsFoldersAndTheSchema) {
  TempFolder folder;
  const std::string path = folder / "state/vrx-upgrade/history.db";
  std::string error;
  std::unique_ptr<Journal> journal = Journal::Open(path, error);
  ASSERT_NE(journal, nullptr) << error;
  EXPECT_EQ(journal->Path(), path);
  // Folders made for a history outside the system's folder are their owner's alone.
  EXPECT_EQ(ModeOf(folder / "state"), "0700");
  // Neither level exists before Open, so the parent and the folder inside it are both checked.
  EXPECT_EQ(ModeOf(folder / "state/vrx-upgrade"), "0700");
  // This second connection reads while the journal is still open, so it sees the schema only if
  // Open has already committed it.
  Reader reader(path);
  EXPECT_EQ(reader.One("PRAGMA user_version"), "1");
  // The filter leaves out SQLite's own objects, such as the automatic indexes behind primary keys.
  // Rows come back as "type|name", and ordering by type puts the indexes before the tables.
  EXPECT_EQ(reader.Rows("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                        "ORDER BY type, name"),
            (std::vector<std::string>{"index|devices_by_address", "index|steps_by_device",
                                      "index|steps_by_mac", "index|steps_by_serial",
                                      "table|devices", "table|runs", "table|steps"}));
  EXPECT_EQ(reader.One("PRAGMA journal_mode"), "wal");
}

TEST(JournalOpenTest, KeepsWhatAFileHoldsWhenOpenedAgain) {
  TempFolder folder;
  const std::string path = folder / "history.db";
  std::string error;
  {
    std::unique_ptr<Journal> journal = Journal::Open(path, error);
    ASSERT_NE(journal, nullptr) << error;
    // There is no Drain here: the row has to reach the file when the journal is destroyed at the
    // end of this block. The second Open then meets a file that already has its schema and a row.
    journal->BeginRun(test::NamedRun("first", 1));
  }
  std::unique_ptr<Journal> journal = Journal::Open(path, error);
  ASSERT_NE(journal, nullptr) << error;
  journal->BeginRun(test::NamedRun("second", 2));
  // The journal is still open when the rows are read, so its pending record has to be written
  // first.
  journal->Drain();
  EXPECT_EQ(Reader(path).Rows("SELECT run_id FROM runs ORDER BY started_at"),
            (std::vector<std::string>{"first", "second"}));
}

// A file of an older schema is taken forward: version 0 with no tables is a new file.
TEST(JournalOpenTest, MigratesAnEmptyFileOfVersionZero) {
  TempFolder folder;
  const std::string path = folder / "history.db";
  {
    // The Reader does not create files with its default flags, so SQLITE_OPEN_CREATE is needed
    // here.
    Reader maker(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(maker.Exec("PRAGMA page_size=4096; VACUUM"));
  }
  // SQLite takes a file of zero bytes as an empty database whose user_version is 0, so this is the
  // second way to be a new file.
  test::WriteBytes(folder / "empty.db", "");
  for (const std::string& file : {path, folder / "empty.db"}) {
    std::string error;
    std::unique_ptr<Journal> journal = Journal::Open(file, error);
    ASSERT_NE(journal, nullptr) << file << ": " << error;
    EXPECT_EQ(Reader(file).One("PRAGMA user_version"), "1") << file;
  }
}

TEST(JournalOpenTest, TheSystemFolderIsReadableByAll) {
  // /var/lib of a mount namespace of the test's own: the host's is not touched.
  const std::string said = InMountNamespace([] {
    std::string problem = test::MountTmpfs("/var/lib", "1m");
    if (!problem.empty())
      return "skip: " + problem;
    // Mounting needs a capability, not uid 0 as such, so the mount above having worked does not
    // prove that this is root.
    if (geteuid() != 0)
      return std::string("skip: not root");
    std::string error;
    std::unique_ptr<Journal> journal = Journal::Open(DefaultPath(), error);
    if (journal == nullptr)
      return "refused: " + error;
    // Only text crosses the pipe from the child, and an expectation that failed there would not
    // reach this process's result. So path and mode travel back as one string for the parent to
    // compare.
    return journal->Path() + " " + ModeOf("/var/lib/vrx-upgrade");
  });
  // Only a "skip: " line skips the test. A "refused: " or "child: " line goes on to the comparison
  // and fails there with its reason shown.
  if (said.starts_with("skip: "))
    GTEST_SKIP() << said;
  EXPECT_EQ(said, "/var/lib/vrx-upgrade/history.db 0755");
}

// One way a path can be unusable. The file is made inside the test body, in that test's own
// folder, so rows share nothing.
struct RefusedCase {
  std::string name;
  // Makes the file (or what stands at its path) in `folder`; returns its path.
  std::function<std::string(const TempFolder& folder)> make;
  // The text may hold "{folder}", which the test replaces with the temporary folder's path, known
  // only at run time.
  std::string says;  // in the refusal, after "cannot use the history file PATH: "
};

// The connection closes on return, before the journal opens the file. For a file in WAL mode,
// closing the last connection moves the log into the main file and removes the side files, so the
// bytes compared later hold the whole database.
std::string NewDatabase(const std::string& path, const std::string& sql) {
  Reader maker(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!maker.Exec(sql))
    ADD_FAILURE() << "cannot make " << path << ": " << sqlite3_errmsg(maker.Db());
  return path;
}

// Makes a file with the current schema and no runs. The journal that Open returns is a temporary,
// destroyed as soon as the condition has been evaluated, so the file is closed again before the
// caller changes or locks it.
std::string JournalFile(const std::string& path) {
  std::string error;
  if (Journal::Open(path, error) == nullptr)
    ADD_FAILURE() << error;
  return path;
}

class JournalRefusalTest : public testing::TestWithParam<RefusedCase> {};
using test::PrintTo;

TEST_P(JournalRefusalTest, SaysOneLineNamingTheFileAndLeavesItAsItWas) {
  TempFolder folder;
  const std::string path = GetParam().make(folder);
  // The names are compared as well as the bytes because SQLite can leave files beside a database,
  // such as "-wal", "-shm" or "-journal". Where a folder or nothing stands at the path, FileBytes
  // is empty both times and the listing carries the check.
  const std::set<std::string> before = Listing(folder.Path());
  const std::string bytes = FileBytes(path);
  std::string error;
  EXPECT_EQ(Journal::Open(path, error), nullptr);
  // The 8 is the length of "{folder}", so "{folder}/state" becomes the temporary folder's path
  // followed by "/state". Rows without the mark are used as they stand.
  std::string says = GetParam().says;
  if (const std::size_t at = says.find("{folder}"); at != std::string::npos)
    says.replace(at, 8, folder.Path());
  EXPECT_EQ(error, "cannot use the history file " + path + ": " + says);
  EXPECT_EQ(Listing(folder.Path()), before);
  EXPECT_EQ(FileBytes(path), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Files, JournalRefusalTest,
    testing::Values(
        RefusedCase{"Text",
                    [](const TempFolder& folder) {
                      test::WriteBytes(folder / "history.db", "10.0.0.1\n10.0.0.2\n");
                      return folder / "history.db";
                    },
                    "not a history database (corrupt, or another kind of file)"},
        // The right first bytes, but shorter than a database's header.
        RefusedCase{"TruncatedHeader",
                    [](const TempFolder& folder) {
                      // The length 16 is given so that the zero byte ending SQLite's signature is
                      // kept; built from the bare literal, the string would stop at 15. A whole
                      // header takes 100 bytes.
                      test::WriteBytes(folder / "history.db", std::string("SQLite format 3\0", 16));
                      return folder / "history.db";
                    },
                    "not a history database (corrupt, or another kind of file)"},
        // A sound header, then pages of noise.
        RefusedCase{"CorruptPages",
                    [](const TempFolder& folder) {
                      // Starting from a real history file keeps the header true, including the
                      // schema version stored in it, so the damage is met only when the pages are
                      // read.
                      const std::string path = JournalFile(folder / "history.db");
                      std::string bytes = FileBytes(path);
                      // The header ends at byte 100, where the first page's own structure begins.
                      // The first byte written is 100 * 7 + 3 = 703, which is 191 in one byte and
                      // no page type SQLite knows.
                      for (std::size_t i = 100; i < bytes.size(); ++i)
                        bytes[i] = static_cast<char>(i * 7 + 3);
                      test::WriteBytes(path, bytes);
                      return path;
                    },
                    "not a history database (corrupt, or another kind of file)"},
        RefusedCase{"NewerSchema",
                    [](const TempFolder& folder) {
                      // The file has a runs table like a history file, so the version is what the
                      // refusal has to name.
                      return NewDatabase(folder / "history.db",
                                         "CREATE TABLE runs(run_id TEXT); PRAGMA user_version=2");
                    },
                    "its schema (version 2) is newer than this program's (version 1); use a "
                    "newer vrx-upgrade"},
        RefusedCase{"NewerSchemaInWal",
                    [](const TempFolder& folder) {
                      // Even reading a database in WAL mode normally makes "-wal" and "-shm" files
                      // beside it. This row checks that a refused Open leaves neither behind.
                      return NewDatabase(folder / "history.db",
                                         "PRAGMA journal_mode=WAL; CREATE TABLE runs(run_id TEXT);"
                                         " PRAGMA user_version=7");
                    },
                    "its schema (version 7) is newer than this program's (version 1); use a "
                    "newer vrx-upgrade"},
        RefusedCase{"AnotherProgramsDatabase",
                    [](const TempFolder& folder) {
                      // The user_version stays 0 here, the same as in a new file, so the foreign
                      // table is what tells the two apart. Taking version 0 alone as new would add
                      // the history tables to someone else's database.
                      return NewDatabase(folder / "history.db",
                                         "CREATE TABLE bookmarks(url TEXT); INSERT INTO bookmarks "
                                         "VALUES ('http://10.0.0.1/')");
                    },
                    "an SQLite database of another program, not a history file"},
        RefusedCase{"AFolder",
                    [](const TempFolder& folder) {
                      std::filesystem::create_directory(folder / "history.db");
                      return folder / "history.db";
                    },
                    "a folder, not a file"},
        RefusedCase{"UnderAFile",
                    [](const TempFolder& folder) {
                      // The parent of the history file is itself a regular file, so no folder can
                      // be made there. The message names that parent, not the history file.
                      test::WriteBytes(folder / "state", "a file where a folder should be\n");
                      return folder / "state/history.db";
                    },
                    "cannot create its folder {folder}/state (a file stands there)"}),
    test::RowName());

// A lock another program holds: refused once the busy timeout has passed, with the file as it
// was; one let go within the busy timeout is waited for.
class JournalLockTest : public testing::TestWithParam<std::string> {};

// Runs once for each journal mode the file is first made in. The mode is set before the journal
// adds its schema.
TEST_P(JournalLockTest, RefusesAFileStillLockedAfterTheBusyTimeout) {
  TempFolder folder;
  const std::string path = folder / "history.db";
  {
    Reader maker(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(maker.Exec("PRAGMA journal_mode=" + GetParam()));
  }
  // The insert below needs the runs table, so the schema has to be in place before the lock is
  // taken.
  JournalFile(path);
  Reader holder(path);
  // BEGIN IMMEDIATE takes the write lock at once instead of at the first write. The transaction is
  // never committed: the lock lasts until the holder closes at the end of the test, which rolls
  // the row back.
  ASSERT_TRUE(
      holder.Exec("BEGIN IMMEDIATE; INSERT INTO runs(run_id, started_at, arguments, "
                  "image_version, image_sha256, host, user, dry_run) VALUES "
                  "('held', 1, '[]', '', '', '', '', 0)"));
  // Taken after the holder has its lock, so side files that the holder itself made count as
  // already there.
  const std::set<std::string> before = Listing(folder.Path());
  const std::string bytes = FileBytes(path);
  std::string error;
  // This overload takes the busy timeout in milliseconds, which keeps the test short. The same
  // number has to appear in the message.
  EXPECT_EQ(Journal::Open(path, 150, error), nullptr);
  EXPECT_EQ(error, "cannot use the history file " + path +
                       ": still locked by another program after 150 ms");
  EXPECT_EQ(Listing(folder.Path()), before);
  EXPECT_EQ(FileBytes(path), bytes);
}

TEST_P(JournalLockTest, WaitsForALockLetGoWithinTheBusyTimeout) {
  TempFolder folder;
  const std::string path = folder / "history.db";
  {
    Reader maker(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(maker.Exec("PRAGMA journal_mode=" + GetParam()));
  }
  JournalFile(path);
  Reader holder(path);
  ASSERT_TRUE(holder.Exec("BEGIN IMMEDIATE"));
  // Atomic because this thread reads it while the opening thread may be setting it. The error text
  // is a plain string and is read only after the join.
  std::atomic<bool> opened = false;
  std::string error;
  std::thread opening([&] { opened = Journal::Open(path, error) != nullptr; });
  // Opened or not, Open cannot have returned true while the lock is held; it is let go well
  // within the 5 s the open waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The value is copied before the COMMIT. Once the lock is gone the open may succeed at any
  // moment, and a later reading could not tell whether it had waited.
  const bool openedWhileHeld = opened;
  ASSERT_TRUE(holder.Exec("COMMIT"));
  // After the join, both the result and the error text are final and can be read here.
  opening.join();
  EXPECT_FALSE(openedWhileHeld);
  EXPECT_TRUE(opened) << error;
}

INSTANTIATE_TEST_SUITE_P(Modes, JournalLockTest, testing::Values("wal", "delete"),
                         [](const auto& row) { return std::string(row.param); });

// Files the kernel refuses to write, even to root: a read-only mount of the folder, a read-only
// bind mount of the file alone.
struct ReadOnlyCase {
  std::string name;
  bool existing;  // the file is made before the folder or file is made read-only
  bool fileOnly;  // only the file is read-only; its folder can be written
  std::string says;
};

class JournalReadOnlyTest : public testing::TestWithParam<ReadOnlyCase> {};

TEST_P(JournalReadOnlyTest, RefusesAPathThatCannotBeWritten) {
  TempFolder folder;
  // The mount goes on a folder inside the temporary one. It is gone with the child's namespace, so
  // this process sees an ordinary empty folder that TempFolder can remove.
  const std::string place = folder / "mount";
  std::filesystem::create_directory(place);
  const std::string path = place + "/history.db";
  const ReadOnlyCase row = GetParam();
  const std::string said = InMountNamespace([&] {
    std::string problem = test::MountTmpfs(place, "1m");
    if (!problem.empty())
      return "skip: " + problem;
    // The file has to be made while the mount can still be written, so this comes before either
    // read-only step.
    if (row.existing)
      JournalFile(path);
    // A bind mount ignores MS_RDONLY when it is made, so two calls are needed: the first binds the
    // file onto itself, the second remounts that one mount read-only. The folder around it stays
    // writable. The other branch remounts the whole tmpfs instead.
    if (row.fileOnly) {
      if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return std::string("skip: no read-only bind mount (") + std::strerror(errno) + ")";
    } else if (mount(nullptr, place.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return std::string("skip: no read-only remount (") + std::strerror(errno) + ")";
    }
    // Both snapshots are taken in the child, since this mount cannot be seen from the parent
    // process.
    const std::set<std::string> before = Listing(place);
    const std::string bytes = FileBytes(path);
    std::string error;
    if (Journal::Open(path, error) != nullptr)
      return std::string("opened");
    // A refusal that left something behind returns a different line, so the parent's comparison
    // fails and shows what Open had said.
    if (Listing(place) != before || FileBytes(path) != bytes)
      return "changed the folder: " + error;
    return error;
  });
  if (said.starts_with("skip: "))
    GTEST_SKIP() << said;
  EXPECT_EQ(said, "cannot use the history file " + path + ": " + row.says);
}

// No row has fileOnly without existing, since a bind mount needs a file to stand at the path
// already.
INSTANTIATE_TEST_SUITE_P(
    Mounts, JournalReadOnlyTest,
    testing::Values(ReadOnlyCase{"ExistingFileInReadOnlyFolder", true, false,
                                 "it cannot be written (Read-only file system)"},
                    ReadOnlyCase{"NewFileInReadOnlyFolder", false, false,
                                 "its folder cannot be written (Read-only file system)"},
                    ReadOnlyCase{"ReadOnlyFileInWritableFolder", true, true,
                                 "it cannot be written (Read-only file system)"}),
    test::RowName());

// Where WAL's shared memory cannot be made, the file takes a rollback journal and works.
TEST(JournalOpenTest, FallsBackToARollbackJournalWhereWalCannotWork) {
  // The new file must settle on a rollback journal from the start, while the existing one has to
  // be taken out of WAL mode.
  for (const bool walBefore : {false, true}) {
    SCOPED_TRACE(walBefore ? "a file already in WAL mode" : "a new file");
    TempFolder folder;
    const std::string path = folder / "history.db";
    if (walBefore)
      JournalFile(path);
    // SQLite keeps WAL's shared memory in a file named after the database with "-shm" added. A
    // folder in that place keeps the file from being made, even for root.
    std::filesystem::create_directory(path + "-shm");
    std::string error;
    std::unique_ptr<Journal> journal = Journal::Open(path, error);
    ASSERT_NE(journal, nullptr) << error;
    bool synced = false;
    journal->BeginRun(test::NamedRun("run", 5), [&](bool ok) { synced = ok; });
    journal->Drain();
    EXPECT_TRUE(synced);
    EXPECT_FALSE(journal->Failed()) << journal->Error();
    // The journal is closed and the blocking folder removed before the file is read. With the
    // folder gone, a mode of "delete" comes from the file itself and not from the reader being
    // unable to use WAL.
    journal.reset();
    std::filesystem::remove(path + "-shm");
    Reader reader(path);
    EXPECT_EQ(reader.One("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(reader.One("SELECT run_id FROM runs"), "run");
  }
}

}  // namespace
}  // namespace vrx::journal
