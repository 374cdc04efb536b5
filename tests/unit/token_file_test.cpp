/*
 * Tests how the token record is encoded, saved, loaded and logged, using real files in temporary
 * directories. Saving goes through a second file, the path plus .tmp, which takes the place of the
 * old one when complete; many tests block or occupy that name, or kill the process midway, and
 * then check which record is left. setToken() changes the record in memory even when the save
 * fails. loadToken() returns its error, while loadStoredToken() logs it and stays silent about a
 * missing file. In both cases a failed load leaves the record in memory as it was.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/token_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/token_checks.hpp"

namespace {

using testsupport::expectRecord;
using testsupport::LogCapture;
using testsupport::modeOf;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// The limits of the 64-bit fields, which would lose digits if a number passed through a double on
// its way to or from the file.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

Config configWithTokenFile(std::string path) {
  Config c;
  c.TokenFile = std::move(path);
  return c;
}

// No request is made in these tests; the origins only fill the App.
std::unique_ptr<App> appFor(const std::string& tokenFile) {
  // Each call builds a separate App, so a second one on the same path knows nothing but what it
  // loads from the file.
  return std::make_unique<App>(configWithTokenFile(tokenFile),
                               Origins{"http://127.0.0.1:1", "http://127.0.0.1:1"});
}

// stat() follows links, so a dangling link counts as absent, as does a path that cannot be
// reached. Tests that care about the link itself use lstat().
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Sets the file-creation mask for one test and restores it.
class ScopedUmask {
 public:
  // umask() returns the previous mask as it sets the new one. The mask belongs to the whole
  // process, so it affects files made by the test as well as by the code under test.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  // A copy would restore the mask a second time, perhaps after another change, so copying and
  // moving are ruled out.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ScopedUmask(ScopedUmask&&) = delete;
  ScopedUmask& operator=(ScopedUmask&&) = delete;

 private:
  mode_t saved_;
};

// Changes the working directory for one test and goes back.
class ScopedWorkingDirectory {
 public:
  // Keeps the old directory as an open descriptor and not as a path, so the way back does not
  // depend on the directory's name.
  explicit ScopedWorkingDirectory(const std::string& dir) : saved_(::open(".", O_RDONLY)) {
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedWorkingDirectory() {
    // Must come before the close, as the descriptor is the only record of where to return.
    EXPECT_EQ(::fchdir(saved_), 0);
    ::close(saved_);
  }
  // Two owners of one descriptor would close it twice, so the object can be neither copied nor
  // moved.
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory(ScopedWorkingDirectory&&) = delete;
  ScopedWorkingDirectory& operator=(ScopedWorkingDirectory&&) = delete;

 private:
  int saved_;
};

TEST(TokenFile, EncodesSevenLinesWithEveryMemberAndInertText) {
  const struct {
    const char* name;
    TokenState record;
    std::string text;
  } cases[] = {
      {"empty record",
       {},
       "{\n  \"access_token\": \"\",\n  \"refresh_token\": \"\",\n  \"expires_at\": 0,\n"
       "  \"account_id\": 0,\n  \"account_name\": \"\"\n}"},
      {"connected account",
       {"at-1", "rt-1", 1781000000, 310487265, "Kestrel Works"},
       "{\n  \"access_token\": \"at-1\",\n  \"refresh_token\": \"rt-1\",\n"
       "  \"expires_at\": 1781000000,\n  \"account_id\": 310487265,\n"
       "  \"account_name\": \"Kestrel Works\"\n}"},
      {"number limits",
       {"a", "", kMin, kMax, "n"},
       "{\n  \"access_token\": \"a\",\n  \"refresh_token\": \"\",\n"
       "  \"expires_at\": -9223372036854775808,\n  \"account_id\": 9223372036854775807,\n"
       "  \"account_name\": \"n\"\n}"},
      {"markup and line separators",
       {"<a>", "x&y", -1, 7, "Tom & Jerry's <\"Studio\">\u2028\u2029"},
       "{\n  \"access_token\": \"\\u003ca\\u003e\",\n  \"refresh_token\": \"x\\u0026y\",\n"
       "  \"expires_at\": -1,\n  \"account_id\": 7,\n"
       "  \"account_name\": \"Tom \\u0026 Jerry's \\u003c\\\"Studio\\\"\\u003e\\u2028\\u2029\"\n}"},
      {"controls and non-ASCII",
       {"t\\1", "", 0, 1, "Z\xC3\xBCrich\n\t\x01"},
       "{\n  \"access_token\": \"t\\\\1\",\n  \"refresh_token\": \"\",\n  \"expires_at\": 0,\n"
       "  \"account_id\": 1,\n  \"account_name\": \"Z\xC3\xBCrich\\n\\t\\u0001\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auth::encodeTokenFile(c.record), c.text);
  }
}

TEST(TokenFile, RecordsSurviveASaveAndALoad) {
  const TokenState records[] = {
      {"at", "", 0, 42, "No refresh, no expiry"},
      {"at", "rt", 1781000000, 310487265, "Tom & Jerry <Studio>"},
      {"\u2028at\u2029", "r\"t\\", kMax, kMin, "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x9A\x80"},
      {"", "", -5, 0, ""},
  };
  for (const auto& record : records) {
    SCOPED_TRACE(record.AccountName);
    // A new directory for each record, so that a save that wrote nothing cannot pass on the file
    // of the row before.
    TempDir dir;
    const std::string path = dir.file("token.json");
    auto writer = appFor(path);
    auth::setToken(*writer, record);
    EXPECT_EQ(readFile(path), auth::encodeTokenFile(record));
    // A finished save leaves nothing at the temporary name.
    EXPECT_FALSE(exists(path + ".tmp"));

    // A second App, so the values compared below can only have come from the file.
    auto reader = appFor(path);
    ASSERT_TRUE(auth::loadToken(*reader));
    expectRecord(reader->tok, record);
  }
}

// Loading lays the file over the record already in memory. A missing or null member keeps its old
// value, unknown members are skipped, keys match in any letter case, and the last of two equal
// keys wins: account_id 1 and then 2 gives 2.
TEST(TokenFile, LoadTakesKnownMembersAndKeepsFieldsTheFileLacks) {
  const TokenState before{"old-at", "old-rt", 1700000000, 11, "Old"};
  const struct {
    const char* name;
    std::string content;
    TokenState expected;
  } cases[] = {
      {"extra members",
       R"({"access_token":"at","refresh_token":"rt","expires_at":5,"account_id":6,)"
       R"("account_name":"N","token_type":"Bearer","scope":{"x":[1,2]}})",
       {"at", "rt", 5, 6, "N"}},
      {"no expires_at",
       R"({"access_token":"at","refresh_token":"rt","account_id":6,"account_name":"N"})",
       {"at", "rt", 1700000000, 6, "N"}},
      {"only an access token", R"({"access_token":"at"})", {"at", "old-rt", 1700000000, 11, "Old"}},
      {"null members",
       R"({"access_token":null,"account_id":null,"account_name":"N"})",
       {"old-at", "old-rt", 1700000000, 11, "N"}},
      {"keys in other letter case",
       R"({"Access_Token":"at","ACCOUNT_ID":9})",
       {"at", "old-rt", 1700000000, 9, "Old"}},
      {"a key twice",
       R"({"account_id":1,"account_id":2})",
       {"old-at", "old-rt", 1700000000, 2, "Old"}},
      {"escaped text",
       R"({"account_name":"A \u0026 B \u003cC\u003e"})",
       {"old-at", "old-rt", 1700000000, 11, "A & B <C>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("token.json");
    writeFile(path, c.content);
    auto app = appFor(path);
    // Old values in all five fields, so that a field wrongly reset to empty or zero shows up.
    app->tok = before;
    ASSERT_TRUE(auth::loadToken(*app));
    expectRecord(app->tok, c.expected);
    // What the file held beyond the five members is gone after the next save.
    ASSERT_TRUE(auth::saveToken(*app));
    EXPECT_EQ(readFile(path), auth::encodeTokenFile(c.expected));
  }
}

// The same gap as in the test above, but in a fresh App: there is no earlier expiry to keep, so
// the field stays 0.
TEST(TokenFile, LoadWithoutExpiryAtStartLeavesZero) {
  TempDir dir;
  const std::string path = dir.file("token.json");
  writeFile(path,
            R"({"access_token":"at","refresh_token":"rt","account_id":6,"account_name":"N"})");
  auto app = appFor(path);
  ASSERT_TRUE(auth::loadToken(*app));
  EXPECT_EQ(app->tok.ExpiresAt, 0);
  EXPECT_EQ(app->tok.AccessToken, "at");
}

TEST(TokenFile, LoadReadsAnUnpairedSurrogateEscapeAsAReplacementCharacter) {
  TempDir dir;
  const std::string path = dir.file("token.json");
  writeFile(path, R"({"access_token":"at","refresh_token":"rt","account_id":6,)"
                  R"("account_name":"Studio \ud83c","expires_at":9})");
  auto app = appFor(path);
  ASSERT_TRUE(auth::loadToken(*app));
  EXPECT_EQ(app->tok.AccountName, "Studio \xef\xbf\xbd");
  EXPECT_EQ(app->tok.ExpiresAt, 9);
}

// A load takes effect as a whole or not at all. In the row with a good access_token before a bad
// expires_at, the token "new" must not reach the record, so members cannot be stored one by one as
// they are read.
TEST(TokenFile, LoadRefusesAFileThatIsNotOneUsableRecordAndChangesNothing) {
  const TokenState before{"old-at", "old-rt", 1700000000, 11, "Old"};
  const struct {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      {"empty file", "", "unexpected end of JSON input"},
      {"not JSON", "access_token=at", "invalid character 'a' at offset 0: syntax error"},
      {"trailing data", R"({"access_token":"at"} {})",
       "invalid character '{' after top-level value"},
      {"an array", R"([{"access_token":"at"}])",
       "json: cannot unmarshal array into value of type TokenState"},
      {"wrong type after good members", R"({"access_token":"new","expires_at":"soon"})",
       "json: cannot unmarshal string into field TokenState.expires_at of type int64"},
      {"fraction for an integer", R"({"account_id":1.5,"access_token":"new"})",
       "json: cannot unmarshal number 1.5 into field TokenState.account_id of type int64"},
      {"number for text", R"({"account_name":7})",
       "json: cannot unmarshal number 7 into field TokenState.account_name of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("token.json");
    writeFile(path, c.content);
    auto app = appFor(path);
    app->tok = before;
    const auto st = auth::loadToken(*app);
    // error() is read next, so the test has to stop here if the load succeeded.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    expectRecord(app->tok, before);
    EXPECT_EQ(readFile(path), c.content);  // left untouched until the next save
  }
}

TEST(TokenFile, LoadReportsAMissingFileAndADirectory) {
  TempDir dir;
  // A directory can be opened for reading and fails only when it is read, so its message begins
  // with "read" where the missing file gives "open".
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.file("absent.json"), "open " + dir.file("absent.json") + ": No such file or directory"},
      {dir.path(), "read " + dir.path() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto app = appFor(c.path);
    app->tok.AccessToken = "kept";
    const auto st = auth::loadToken(*app);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_EQ(app->tok.AccessToken, "kept");
  }
}

TEST(TokenFile, BareFileNameIsWrittenInTheWorkingDirectory) {
  TempDir dir;
  // Declared after dir and so destroyed before it: the process leaves the directory before the
  // TempDir goes away.
  const ScopedWorkingDirectory cwd(dir.path());
  // A name without a slash has no directory part to create, and both it and its .tmp name resolve
  // against the working directory.
  auto app = appFor("token.json");
  const TokenState record{"at", "rt", 9, 8, "Here"};
  auth::setToken(*app, record);
  EXPECT_EQ(readFile(dir.file("token.json")), auth::encodeTokenFile(record));
  EXPECT_FALSE(exists(dir.file("token.json.tmp")));
  auto reader = appFor("token.json");
  ASSERT_TRUE(auth::loadToken(*reader));
  expectRecord(reader->tok, record);
}

TEST(TokenFile, CreatesMissingDirectoriesPrivateAndTheFileOwnerOnly) {
  // Fixes the mask so that the expected modes do not depend on the shell that runs the tests. 022
  // takes nothing from 0700 or 0600.
  const ScopedUmask mask(022);
  TempDir dir;
  const std::string shared = dir.file("shared");
  // Made beforehand with a wider mode, to show that only the missing directories, a and b, are
  // created with 0700.
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  const std::string path = shared + "/a/b/token.json";
  auto app = appFor(path);
  auth::setToken(*app, {"at", "rt", 1, 2, "N"});
  EXPECT_EQ(modeOf(shared + "/a"), 0700u);
  EXPECT_EQ(modeOf(shared + "/a/b"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(shared), 0755u);  // an existing directory is left as it was
  EXPECT_EQ(readFile(path), auth::encodeTokenFile(app->tok));
}

// The file is created with 0600 and the mask takes away the owner's write bit: 0600 & ~0266 =
// 0400. A chmod after creation would bring it back and fail the test.
TEST(TokenFile, TheFileModeIsReducedByTheFileCreationMask) {
  const ScopedUmask mask(0266);
  TempDir dir;
  const std::string path = dir.file("token.json");
  auto app = appFor(path);
  auth::setToken(*app, {"at", "rt", 1, 2, "N"});
  EXPECT_EQ(modeOf(path), 0400u);
  EXPECT_EQ(readFile(path), auth::encodeTokenFile(app->tok));
}

TEST(TokenFile, ReplacesTheFileWithTheModeOfTheNewOne) {
  const ScopedUmask mask(022);
  TempDir dir;
  const std::string path = dir.file("token.json");
  writeFile(path, "old");
  // Writing into the existing file would keep this mode. The 0600 expected below shows that a new
  // file took its place.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto app = appFor(path);
  auth::setToken(*app, {"at", "", 0, 2, "N"});
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readFile(path), auth::encodeTokenFile(app->tok));
}

TEST(TokenFile, AnUnwritableDirectoryStillSetsTheRecordInMemory) {
  TempDir dir;
  // A regular file where the directory should be: no mkdir can succeed, even for root.
  const std::string blocker = dir.file("blocker");
  writeFile(blocker, "not a directory");
  const std::string path = blocker + "/data/token.json";
  auto app = appFor(path);
  const TokenState record{"at", "rt", 1, 2, "N"};
  // The result is ignored here; the save is repeated below to look at its error.
  auth::setToken(*app, record);
  expectRecord(app->tok, record);
  const auto st = auth::saveToken(*app);
  ASSERT_FALSE(st);
  // The message names the blocker, the directory that could not be made, and not the token file.
  EXPECT_EQ(st.error().message, "mkdir " + blocker + ": Not a directory");
  EXPECT_EQ(readFile(blocker), "not a directory");
}

TEST(TokenFile, AFailedSaveKeepsTheLastSavedFile) {
  TempDir dir;
  const std::string path = dir.file("token.json");
  auto app = appFor(path);
  const TokenState first{"at-1", "rt-1", 1, 2, "First"};
  auth::setToken(*app, first);
  // The temporary name taken by a directory: the write fails before anything is renamed.
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
  auth::setToken(*app, {"at-2", "rt-2", 3, 4, "Second"});
  // Memory and disk now differ: the new record is in use while the file still holds the first one.
  EXPECT_EQ(app->tok.AccessToken, "at-2");
  EXPECT_EQ(readFile(path), auth::encodeTokenFile(first));
  const auto st = auth::saveToken(*app);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "open " + path + ".tmp: Is a directory");
}

// Opening the temporary name without clearing it first would follow the link and overwrite its
// target, or create the target if the link dangles.
TEST(TokenFile, ALinkAtTheTemporaryNameIsReplacedNotWrittenThrough) {
  TempDir dir;
  const std::string path = dir.file("token.json");
  const std::string target = dir.file("elsewhere");
  const std::string dangling = dir.file("missing");
  const struct {
    const char* name;
    std::string linkTo;
    bool targetExists;
  } cases[] = {{"to a file", target, true}, {"dangling", dangling, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.targetExists) writeFile(c.linkTo, "someone else's file");
    // Planted before each save. The rows share a directory, which works because a save leaves the
    // temporary name free again.
    ASSERT_EQ(::symlink(c.linkTo.c_str(), (path + ".tmp").c_str()), 0);
    auto app = appFor(path);
    const TokenState record{"at-link", "rt-link", 5, 6, "Linked"};
    auth::setToken(*app, record);
    ASSERT_TRUE(auth::saveToken(*app));
    EXPECT_EQ(readFile(path), auth::encodeTokenFile(record));
    struct stat st{};
    // lstat() looks at the name itself. Had the link been renamed into place, stat() would report
    // the regular file behind it and hide the mistake.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_FALSE(exists(path + ".tmp"));
    if (c.targetExists) {
      EXPECT_EQ(readFile(c.linkTo), "someone else's file");
    } else {
      // Creating a file through a dangling link would have made this target.
      EXPECT_FALSE(exists(c.linkTo));
    }
  }
}

TEST(TokenFile, WhateverSitsAtTheTemporaryNameIsReplacedByAFreshPrivateFile) {
  const ScopedUmask mask(022);
  const struct {
    const char* name;
    // Puts something at tmp; other is a file that is not the service's.
    void (*plant)(const std::string& tmp, const std::string& other);
  } cases[] = {
      {"a hard link to another file",
       [](const std::string& tmp, const std::string& other) {
         // An ASSERT inside these functions ends that function and not the test, so the checks
         // after the call still run when planting fails.
         ASSERT_EQ(::link(other.c_str(), tmp.c_str()), 0);
       }},
      {"a symbolic link to another file",
       [](const std::string& tmp, const std::string& other) {
         ASSERT_EQ(::symlink(other.c_str(), tmp.c_str()), 0);
       }},
      {"a leftover file of mode 0644",
       [](const std::string& tmp, const std::string&) {
         writeFile(tmp, "leftover from an earlier save");
         ASSERT_EQ(::chmod(tmp.c_str(), 0644), 0);
       }},
      {"a leftover file of mode 0666 and another owner",
       [](const std::string& tmp, const std::string&) {
         writeFile(tmp, "leftover");
         ASSERT_EQ(::chmod(tmp.c_str(), 0666), 0);
         // Only root may give a file away. For other users the row tests the wide mode alone.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("token.json");
    const std::string tmp = path + ".tmp";
    const std::string other = dir.file("someone-elses-file");
    writeFile(other, "someone else's file");
    ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
    auto app = appFor(path);
    // Saved before planting, since this save would itself clear away whatever was at the temporary
    // name. It also means the next save replaces an existing file.
    auth::setToken(*app, {"at-old", "rt-old", 1, 2, "Old"});
    c.plant(tmp, other);

    // Starts after the first save and the planting, so it holds only what the second save logs.
    const LogCapture log;
    const TokenState record{"at-new", "rt-new", 3, 4, "New"};
    ASSERT_TRUE(auth::setToken(*app, record));
    EXPECT_EQ(readFile(path), auth::encodeTokenFile(record));
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 includes the set-id and sticky bits, so the mode must be 0600 exactly.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A hard link renamed into place would still share its data with the other file and show a
    // count of 2.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_FALSE(exists(tmp));
    EXPECT_EQ(readFile(other), "someone else's file");
    EXPECT_EQ(modeOf(other), 0644u);
    // Clearing a leftover is part of a normal save and not worth a log line.
    EXPECT_TRUE(log.lines().empty());
  }
}

// The two rows fail at different steps, creating the directory and opening the temporary file. In
// both, the returned error and the logged reason must be the same text.
TEST(TokenFile, AFailedSaveIsLoggedWithItsReasonAndNeverTheToken) {
  TempDir dir;
  const std::string blocker = dir.file("blocker");
  writeFile(blocker, "not a directory");
  const std::string underFile = blocker + "/data/token.json";
  const std::string taken = dir.file("token.json");
  // A directory at the temporary name is never removed: the save fails and the file stays.
  ASSERT_EQ(::mkdir((taken + ".tmp").c_str(), 0700), 0);
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {underFile, "mkdir " + blocker + ": Not a directory"},
      {taken, "open " + taken + ".tmp: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto app = appFor(c.path);
    const LogCapture log;
    const TokenState record{"secret-access", "secret-refresh", 3, 4, "Acme"};
    const auto st = auth::setToken(*app, record);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.reason);
    // The new record is in memory although the save failed.
    expectRecord(app->tok, record);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "could not save the token to " + c.path + ": " + c.reason);
    // Both tokens begin with "secret-", so one search covers the pair.
    EXPECT_EQ(lines[0].find("secret-"), std::string::npos);
  }
  // No save to this path succeeded, so no file may have appeared there.
  EXPECT_FALSE(exists(taken));
  struct stat st{};
  ASSERT_EQ(::lstat((taken + ".tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Only a file that does not exist is silent, as on a first start. A path below a regular file
// fails with "Not a directory" instead and is logged.
TEST(TokenFile, StartUpLogsAFileThatExistsButCannotBeUsedAndIsSilentWhenItIsMissing) {
  TempDir dir;
  const std::string blocker = dir.file("blocker");
  writeFile(blocker, "a file, not a directory");
  const TokenState before{"kept-at", "kept-rt", 1, 2, "Kept"};
  const struct {
    const char* name;
    std::string path;
    std::optional<std::string> content;  // nullopt: leave whatever is at path
    std::string line;                    // empty: nothing is logged
  } cases[] = {
      {"missing", dir.file("absent.json"), std::nullopt, ""},
      {"not JSON", dir.file("garbage.json"), "access_token=at",
       "could not read the token file " + dir.file("garbage.json") +
           ": invalid character 'a' at offset 0: syntax error"},
      {"truncated", dir.file("truncated.json"), "{\n  \"access_token\": \"at",
       "could not read the token file " + dir.file("truncated.json") +
           ": unexpected end of JSON input"},
      {"a member of the wrong type", dir.file("typed.json"), R"({"account_id":"one"})",
       "could not read the token file " + dir.file("typed.json") +
           ": json: cannot unmarshal string into field TokenState.account_id of type int64"},
      {"a directory", dir.path(), std::nullopt,
       "could not read the token file " + dir.path() + ": read " + dir.path() + ": Is a directory"},
      {"below a regular file", blocker + "/token.json", std::nullopt,
       "could not read the token file " + blocker + "/token.json: open " + blocker +
           "/token.json: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) writeFile(c.path, *c.content);
    auto app = appFor(c.path);
    // Set to known values, so that a failed load that cleared or half filled the record would
    // show.
    app->tok = before;
    const LogCapture log;
    auth::loadStoredToken(*app);
    expectRecord(app->tok, before);
    const auto lines = log.lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      // Exactly one line is expected, and lines[0] below needs it to exist.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line);
    }
  }
}

TEST(TokenFile, StartUpLogsAFileItMayNotRead) {
  TempDir dir;
  // Lets another user reach the file through the directory, so that the refusal comes from the
  // file's own mode.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.file("token.json");
  writeFile(path, auth::encodeTokenFile({"at", "rt", 1, 2, "N"}));
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // Set up before the fork, because the line is logged in the child and read in the parent.
  const LogCapture log;
  // Root reads a file of any mode, so the load runs as nobody in a child of its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code: 0 if no token was loaded, 3 if it could not give up
  // root, 4 if a token was read after all. _exit skips destructors, so the child does not clean up
  // the TempDir that the parent still uses.
  if (child == 0) {
    // The group has to change first; once the user is no longer root, setgid would be refused.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto app = appFor(path);
    auth::loadStoredToken(*app);
    ::_exit(app->tok.AccessToken.empty() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has a meaning only if the child ended by itself.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "could not read the token file " + path + ": open " + path + ": Permission denied");
}

TEST(TokenFile, StartUpLoadsAGoodFileWithoutAWord) {
  TempDir dir;
  const std::string path = dir.file("token.json");
  const TokenState record{"at", "rt", 1781000000, 310487265, "Kestrel Works"};
  // Written with the encoder itself, so this is the form a save leaves behind.
  writeFile(path, auth::encodeTokenFile(record));
  auto app = appFor(path);
  const LogCapture log;
  auth::loadStoredToken(*app);
  expectRecord(app->tok, record);
  EXPECT_TRUE(log.lines().empty());
}

// 8 threads save 20 records each, 160 in all. If storing a record and writing it were not kept in
// one order, a slow thread could put an older record on disk after a newer one was set, and file
// and memory would differ at the end.
TEST(TokenFile, ConcurrentSavesEndWithTheCurrentRecord) {
  TempDir dir;
  const std::string path = dir.file("token.json");
  auto app = appFor(path);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it, while app is shared by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&app, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        auth::setToken(*app, {"at-" + tag, "rt-" + tag, t, i, "thread " + tag});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Reading tok without a lock is fine here, since every writer has been joined.
  EXPECT_EQ(readFile(path), auth::encodeTokenFile(app->tok));
}

// The child saves two records in turn, each large enough to need several writes, until killed.
[[noreturn]] void saveAlternatelyForever(const std::string& path, const TokenState& a,
                                         const TokenState& b) {
  // Built in the child, so that it shares no App with the test process.
  App app(configWithTokenFile(path), Origins{"http://127.0.0.1:1", "http://127.0.0.1:1"});
  // Runs until the process is killed; it never returns into the test code that the child has
  // inherited.
  for (bool first = true;; first = !first) auth::setToken(app, first ? a : b);
}

// Kills a saving process 40 times at random moments. The file must hold one of the two texts in
// full each time, which writing in place could not ensure.
TEST(TokenFile, AProcessKilledWhileSavingLeavesOneCompleteRecord) {
  TempDir dir;
  const std::string path = dir.file("token.json");
  // The records differ in letter and in length, 262,144 and 307,200 characters of name, so a
  // cut-off file or a mix of both matches neither text.
  const TokenState a{"at-a", "rt-a", 1, 1, std::string(256 * 1024, 'a')};
  const TokenState b{"at-b", "rt-b", 2, 2, std::string(300 * 1024, 'b')};
  const std::string textA = auth::encodeTokenFile(a);
  const std::string textB = auth::encodeTokenFile(b);
  {
    // Saves once before the first kill, so a complete file exists even if a child dies before it
    // has saved anything.
    auto app = appFor(path);
    auth::setToken(*app, a);
  }
  std::mt19937 random(std::random_device{}());
  // Up to 20 ms, so that kills can land before, during and between saves. The seed differs on each
  // run, so a failing sequence does not repeat.
  std::uniform_int_distribution<int> pauseMicros(0, 20000);
  constexpr int kKills = 40;
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE(i);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) saveAlternatelyForever(path, a, b);
    ::usleep(static_cast<useconds_t>(pauseMicros(random)));
    // SIGKILL cannot be caught, so the child has no chance to tidy up. It may leave a partial
    // temporary file, which the next child has to cope with.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Confirms that a signal ended the child and that it did not exit by itself.
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto text = readFile(path);
    // Stops if the file could not be read, since text is dereferenced next.
    ASSERT_TRUE(text);
    // On failure only the size and the first 40 characters are printed, as the whole text runs to
    // hundreds of kilobytes.
    ASSERT_TRUE(*text == textA || *text == textB)
        << "size " << text->size() << ", begins " << text->substr(0, 40);
  }
}

}  // namespace
