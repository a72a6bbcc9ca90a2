/*
 * Runs the file helpers against a real temporary directory and checks what the kernel then
 * reports. The path functions are checked from tables of inputs and expected results; the rest
 * create, replace, read or lock real files and look at mode bits, contents and directory entries
 * afterwards. Setup and inspection mostly go through plain system calls and the standard library,
 * so a mistake in a helper does not hide itself. Several tests change process-wide state (the
 * umask, a resource limit, a signal disposition) and put it back before they end, which the tests
 * after them depend on.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testutil/temp_dir.h"

namespace skelmir::base {
namespace {

using testutil::ScopedTempDir;

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  // umask(2) has no separate read call: setting a new mask returns the old one, which the
  // destructor restores. The mask belongs to the whole process, so scopes must nest and other
  // threads would see it too.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Uses lstat, so a symbolic link reports itself and not its target. The mask 07777 keeps the
// setuid, setgid and sticky bits, so a comparison with 0600 also proves that none of those is set.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A file that cannot be opened reads as "", so comparing with non-empty content also fails when
// the file is missing. Binary mode and the stream buffer keep every byte, NULs included.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets up a file without the helpers under test. The ASSERT macros return from this function only;
// the calling test goes on.
void WriteRaw(const std::string& path, const std::string& data, mode_t mode = 0600) {
  // The mode given to open is cut down by the umask and ignored when the file already exists, so
  // the fchmod below is what makes it exact. Under umask 0277 a new 0600 file starts as 0400, yet
  // this descriptor stays writable because access is decided at open.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

// The iterator leaves out "." and ".." but counts other dot files, so a leftover temporary file,
// whose name starts with a dot, changes the result.
size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The longest row shows the rules together: in "abc/def/../../../ghi/jkl/../../../mno" the first
// two ".." remove def and abc, the third has nothing to remove and stays, the next two remove jkl
// and ghi, the last stays as well, giving "../../mno". In a rooted path such a surplus ".."
// disappears instead.
TEST(CleanTest, MatchesLexicalCleaning) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"../../abc", "../../abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"//a/./b/../c/", "/a/c"},
      {"a/...", "a/..."},
      {"..a/b", "..a/b"},
      {"/.hidden/./", "/.hidden"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << "Clean(\"" << c.in << "\")";
    // Cleaning a clean path must change nothing, because IsCleanAbsolute is defined by comparing a
    // path with its cleaned form.
    EXPECT_EQ(Clean(c.want), c.want) << "not idempotent for \"" << c.want << "\"";
  }
}

TEST(CleanTest, IsCleanAbsolute) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"/", true},    {"/a", true},      {"/a/b.c", true},   {"/a/", false},
      {"//a", false}, {"/a/./b", false}, {"/a/../b", false}, {"/..", false},
      {"a", false},   {"", false},       {".", false},       {"/a//b", false},
  };
  // "/.." is refused although it names the root, since its clean form is "/".
  for (const Case& c : cases) EXPECT_EQ(IsCleanAbsolute(c.in), c.want) << c.in;
}

TEST(CleanTest, DirBaseAndJoin) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  } cases[] = {
      {"/a/b", "/a", "b"}, {"/a", "/", "a"},     {"a", ".", "a"},       {"/", "/", "/"},
      {"", ".", "."},      {"a/b/", "a/b", "b"}, {"//x//y", "/x", "y"},
  };
  // Dir works on the text before the last slash while Base first drops trailing slashes. For
  // "a/b/" that gives "a/b" and "b", so joining the two does not always give the path back.
  for (const Case& c : cases) {
    EXPECT_EQ(Dir(c.path), c.dir) << c.path;
    EXPECT_EQ(Base(c.path), c.base) << c.path;
  }
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  // A leading slash in the second element does not restart the path: the pieces are joined first
  // and the doubled slashes collapse.
  EXPECT_EQ(JoinPath("/a/", "/b/"), "/a/b");
  // The second element can climb out of the first, so joining alone does not confine a path to a
  // directory.
  EXPECT_EQ(JoinPath("/a", "../b"), "/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  // Differs from Clean(""), which is ".": joining nothing stays empty.
  EXPECT_EQ(JoinPath("", ""), "");
}

TEST(FilesTest, FormatModeAndErrnoCategories) {
  EXPECT_EQ(FormatMode(0644), "0644");
  EXPECT_EQ(FormatMode(0700), "0700");
  // File type bits and, in the next case, the setuid bit are masked off: 04755 & 0777 is 0755. A
  // full st_mode can therefore be passed in.
  EXPECT_EQ(FormatMode(S_IFREG | 0600), "0600");
  EXPECT_EQ(FormatMode(04755), "0755");
  EXPECT_EQ(FormatMode(0), "0000");

  struct Case {
    int err;
    const Error* category;
  } cases[] = {
      {ENOENT, &ErrNotExist},        {EEXIST, &ErrExist},  {EACCES, &ErrPermission},
      {EPERM, &ErrPermission},       {ELOOP, &ErrSymlink}, {ENOTDIR, &ErrNotDirectory},
      {EWOULDBLOCK, &ErrWouldBlock}, {EIO, nullptr},
  };
  for (const Case& c : cases) {
    Error e = ErrnoError("open", "/x/y", c.err);
    // rfind with start position 0 tests for a prefix. The system's own text after it is not fixed,
    // so the next line only requires that there is some.
    EXPECT_EQ(e.message().rfind("open /x/y: ", 0), 0u) << e.message();
    EXPECT_GT(e.message().size(), std::string("open /x/y: ").size());
    if (c.category != nullptr) {
      EXPECT_TRUE(Is(e, *c.category)) << e.message();
    } else {
      // An errno without a category carries no cause, so Is() cannot match it by accident.
      EXPECT_TRUE(e.causes().empty());
    }
  }
  // With an empty path the space before it goes too, leaving "sync: ".
  EXPECT_EQ(ErrnoError("sync", "", EIO).message().rfind("sync: ", 0), 0u);
}

TEST(FilesTest, MakePrivateDirCreatesExactModeAndChecksExisting) {
  ScopedTempDir tmp;
  {
    // A umask that removes owner bits must not leave unusable directories.
    ScopedUmask mask(0277);
    // Under this mask a plain mkdir with 0700 would give 0700 & ~0277 = 0500. An ordinary user
    // could then not create b inside a, so each level needs its exact mode before the next one is
    // made.
    std::string nested = tmp.Path("a/b/c");
    ASSERT_TRUE(MakePrivateDir(nested).has_value());
    EXPECT_EQ(ModeOf(tmp.Path("a")), 0700u);
    EXPECT_EQ(ModeOf(nested), 0700u);
    ASSERT_TRUE(MakePrivateDir(nested).has_value());  // existing and fine
  }

  ASSERT_EQ(::mkdir(tmp.Path("open").c_str(), 0700), 0);
  // mkdir is subject to the umask, so chmod sets the group bits that this case needs.
  ASSERT_EQ(::chmod(tmp.Path("open").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir(tmp.Path("strict").c_str(), 0500), 0);
  // The link leads to a directory that would pass by itself, so only the link can cause the
  // refusal below.
  ASSERT_EQ(::symlink(tmp.Path("a").c_str(), tmp.Path("link").c_str()), 0);
  WriteRaw(tmp.Path("file"), "x");

  auto open = MakePrivateDir(tmp.Path("open"));
  ASSERT_FALSE(open.has_value());
  EXPECT_TRUE(Is(open.error(), ErrNotPrivate));
  EXPECT_NE(open.error().message().find("0750"), std::string::npos) << open.error().message();
  EXPECT_EQ(ModeOf(tmp.Path("open")), 0750u);  // never silently changed

  EXPECT_TRUE(MakePrivateDir(tmp.Path("strict")).has_value());  // stricter is private
  auto link = MakePrivateDir(tmp.Path("link"));
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(Is(link.error(), ErrSymlink));
  auto file = MakePrivateDir(tmp.Path("file"));
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(Is(file.error(), ErrNotDirectory)) << file.error().message();
  // Here the non-directory is in the middle of the path, not at its end, and must give the same
  // category.
  auto under_file = MakePrivateDir(tmp.Path("file/sub"));
  ASSERT_FALSE(under_file.has_value());
  EXPECT_TRUE(Is(under_file.error(), ErrNotDirectory)) << under_file.error().message();
}

TEST(FilesTest, OpenNoFollowRefusesSymlinksAndCreatesPrivately) {
  ScopedTempDir tmp;
  // With no umask to remove bits, 0600 can only come from the mode used at creation.
  ScopedUmask mask(0);
  auto created = OpenNoFollow(tmp.Path("new"), O_RDWR | O_CREAT);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(ModeOf(tmp.Path("new")), 0600u);
  auto st = Fstat(created->get());
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(RequireRegular(*st, "new").has_value());
  // FD_CLOEXEC has the value 1, so this holds exactly when the flag is set.
  EXPECT_GE(::fcntl(created->get(), F_GETFD) & FD_CLOEXEC, 1);

  ASSERT_EQ(::symlink(tmp.Path("new").c_str(), tmp.Path("link").c_str()), 0);
  auto via_link = OpenNoFollow(tmp.Path("link"), O_RDONLY);
  ASSERT_FALSE(via_link.has_value());
  EXPECT_TRUE(Is(via_link.error(), ErrSymlink));
  auto missing = OpenNoFollow(tmp.Path("missing"), O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));

  auto lst = Lstat(tmp.Path("link"));
  ASSERT_TRUE(lst.has_value());
  // Lstat describes the link itself, and a link is reported as ErrSymlink, not as the more general
  // ErrNotRegular.
  auto not_regular = RequireRegular(*lst, "link");
  ASSERT_FALSE(not_regular.has_value());
  EXPECT_TRUE(Is(not_regular.error(), ErrSymlink));
  EXPECT_TRUE(Is(Lstat(tmp.Path("missing")).error(), ErrNotExist));
}

TEST(FilesTest, WriteFileAtomicReplacesDurablyAndLeavesNoTemporary) {
  ScopedTempDir tmp;
  // Creating with 0600 under this mask alone would leave 0400, so the checks below need the mode
  // to be set explicitly.
  ScopedUmask mask(0277);
  std::string path = tmp.Path("state.json");
  ASSERT_TRUE(WriteFileAtomic(path, "first").has_value());
  EXPECT_EQ(Slurp(path), "first");
  EXPECT_EQ(ModeOf(path), 0600u);

  WriteRaw(path, "old", 0644);
  // The explicit length keeps the NUL byte in the data. The old file has mode 0644 and the new one
  // must get 0640, so the mode comes from the argument and is not inherited from the file
  // replaced.
  ASSERT_TRUE(WriteFileAtomic(path, std::string("a\0b", 3), 0640).has_value());
  EXPECT_EQ(Slurp(path), std::string("a\0b", 3));
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(CountEntries(tmp.path()), 1u);

  // A symlink at the path is replaced, never written through.
  WriteRaw(tmp.Path("target"), "target", 0600);
  ASSERT_EQ(::symlink(tmp.Path("target").c_str(), tmp.Path("link").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(tmp.Path("link"), "new").has_value());
  EXPECT_EQ(Slurp(tmp.Path("target")), "target");
  // The rename replaced the link as a directory entry, so the name now holds a regular file of its
  // own.
  EXPECT_TRUE(S_ISREG(Lstat(tmp.Path("link"))->st_mode));

  // A rename that fails (a non-empty directory is in the way) removes the
  // temporary file and leaves the directory as it was.
  ASSERT_EQ(::mkdir(tmp.Path("busy").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(tmp.Path("busy").c_str(), 0700), 0);  // writable despite the umask
  WriteRaw(tmp.Path("busy/inner"), "x");
  // Four entries at this point: state.json, target, link and busy.
  size_t before = CountEntries(tmp.path());
  EXPECT_FALSE(WriteFileAtomic(tmp.Path("busy"), "data").has_value());
  EXPECT_EQ(CountEntries(tmp.path()), before);
  // The temporary file belongs in the same directory as its target, so a missing parent fails
  // before anything is written.
  EXPECT_FALSE(WriteFileAtomic(tmp.Path("nodir/file"), "data").has_value());
}

TEST(FilesTest, CreateSecretFileNeverReplaces) {
  ScopedTempDir tmp;
  ScopedUmask mask(0);
  std::string path = tmp.Path("token");
  ASSERT_TRUE(CreateSecretFile(path, "secret\n").has_value());
  EXPECT_EQ(Slurp(path), "secret\n");
  EXPECT_EQ(ModeOf(path), 0600u);

  auto again = CreateSecretFile(path, "other\n");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrExist));
  EXPECT_EQ(Slurp(path), "secret\n");  // the existing file is kept

  // A dangling symlink is an existing path: its target is not created.
  ASSERT_EQ(::symlink(tmp.Path("elsewhere").c_str(), tmp.Path("link").c_str()), 0);
  auto link = CreateSecretFile(tmp.Path("link"), "x\n");
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(Is(link.error(), ErrExist));
  // Asks for the target by its own name, since exists() on the dangling link would be false either
  // way.
  EXPECT_FALSE(std::filesystem::exists(tmp.Path("elsewhere")));
}

TEST(FilesTest, FailedWritesRemoveTheirFiles) {
  ScopedTempDir tmp;
  std::string atomic_path = tmp.Path("data");
  WriteRaw(atomic_path, "keep");
  // Writes past RLIMIT_FSIZE fail with EFBIG (SIGXFSZ ignored).
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write return EFBIG.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so an unprivileged process can raise it again. Of the 10 bytes
  // below, 4 still fit, which means the failure comes after part of the data is in the file.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Both results are kept and checked only after the limit is restored, so that test output
  // written to a file is not cut off by it.
  Status secret = CreateSecretFile(tmp.Path("secret"), "0123456789");
  Status atomic = WriteFileAtomic(atomic_path, "0123456789");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(secret.has_value());
  EXPECT_FALSE(atomic.has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp.Path("secret")));
  EXPECT_EQ(Slurp(atomic_path), "keep");
  EXPECT_EQ(CountEntries(tmp.path()), 1u);
}

TEST(FilesTest, ReadBoundedStopsOneBytePastTheLimit) {
  ScopedTempDir tmp;
  struct Case {
    size_t size;
    size_t limit;
    size_t want;
  } cases[] = {{0, 0, 0},    {0, 10, 0},     {10, 10, 10},
               {11, 10, 11}, {5000, 10, 11}, {200000, 150000, 150001},
               {3, 0, 1}};
  // The expected size is the smaller of size and limit + 1. With limit 10, a result of 10 bytes
  // fits and 11 means too large, whether the file has 11 bytes or 5000.
  for (const Case& c : cases) {
    std::string path = tmp.Path("f");
    std::string content(c.size, 'z');
    // Each round reuses the same name; O_TRUNC in WriteRaw drops the longer content of an earlier
    // round.
    WriteRaw(path, content);
    auto got = ReadFileBounded(path, c.limit);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->size(), c.want) << "size " << c.size << " limit " << c.limit;
    EXPECT_EQ(*got, content.substr(0, c.want));
  }
}

TEST(FilesTest, ReadFileBoundedRefusesWhatIsNotARegularFile) {
  ScopedTempDir tmp;
  WriteRaw(tmp.Path("real"), "x");
  ASSERT_EQ(::symlink(tmp.Path("real").c_str(), tmp.Path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(tmp.Path("dir").c_str(), 0700), 0);
  // A blocking read-only open of a FIFO waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo(tmp.Path("fifo").c_str(), 0600), 0);  // must not hang
  struct Case {
    const char* name;
    const Error* want;
  } cases[] = {{"link", &ErrSymlink},
               {"dir", &ErrNotRegular},
               {"fifo", &ErrNotRegular},
               {"missing", &ErrNotExist}};
  // A directory can be opened read-only, so it is the check on the descriptor that refuses it, as
  // ErrNotRegular.
  for (const Case& c : cases) {
    auto got = ReadFileBounded(tmp.Path(c.name), 100);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(Is(got.error(), *c.want)) << c.name << ": " << got.error().message();
  }
}

// flock locks belong to the open file description, not to the process. Each TryLock opens the file
// anew, so the locks conflict within this one process and no child is needed.
TEST(FileLockTest, ConflictingLocksWouldBlockAndReleaseOnDestruction) {
  ScopedTempDir tmp;
  ScopedUmask mask(0);
  std::string path = tmp.Path("process.lock");
  {
    auto shared1 = FileLock::TryLock(path, LockMode::kShared);
    ASSERT_TRUE(shared1.has_value());
    EXPECT_EQ(ModeOf(path), 0600u);
    auto shared2 = FileLock::TryLock(path, LockMode::kShared);
    ASSERT_TRUE(shared2.has_value());
    auto exclusive = FileLock::TryLock(path, LockMode::kExclusive);
    ASSERT_FALSE(exclusive.has_value());
    EXPECT_TRUE(Is(exclusive.error(), ErrWouldBlock)) << exclusive.error().message();
    shared1->Unlock();
    EXPECT_FALSE(shared1->held());
    // shared2 still holds its lock, so releasing one of two shared locks is not enough for an
    // exclusive one.
    EXPECT_FALSE(FileLock::TryLock(path, LockMode::kExclusive).has_value());
  }
  {
    auto exclusive = FileLock::TryLock(path, LockMode::kExclusive);
    ASSERT_TRUE(exclusive.has_value());
    // The move hands over the descriptor and leaves the source without one, so the lock passes on
    // without a gap and is released once, by moved.
    FileLock moved = std::move(*exclusive);
    EXPECT_TRUE(moved.held());
    auto shared = FileLock::TryLock(path, LockMode::kShared);
    ASSERT_FALSE(shared.has_value());
    EXPECT_TRUE(Is(shared.error(), ErrWouldBlock));
  }
  // Succeeds only if leaving the block released the lock. The temporary result gives this one up
  // at the end of the statement.
  EXPECT_TRUE(FileLock::TryLock(path, LockMode::kExclusive).has_value());
  EXPECT_TRUE(std::filesystem::exists(path));  // the lock file is never removed

  ASSERT_EQ(::symlink(path.c_str(), tmp.Path("link.lock").c_str()), 0);
  auto link = FileLock::TryLock(tmp.Path("link.lock"), LockMode::kShared);
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(Is(link.error(), ErrSymlink));
}

}  // namespace
}  // namespace skelmir::base
