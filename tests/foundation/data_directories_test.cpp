/*
 * Checks how directory_for_kind turns a kind of data into a directory path ending in a slash, and
 * that the directory exists once the call returns. The base comes from LANTERNHOP_DIRECTORY or,
 * without it, from .lanternhop under HOME, so the tests steer the code through these two variables
 * and look at the result on disk. The environment belongs to the whole process, so the thread test
 * sets it before its threads start and leaves it alone until they are joined.
 */
#include "foundation/data_directories.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/lanternhop_exception.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(DataDirectoriesTest, EveryKindHasItsSubdirectoryCreatedUnderTheConfiguredBase) {
  TempDir dir;
  ScopedEnv base("LANTERNHOP_DIRECTORY", (dir.str() + "/base").c_str());
  const std::pair<const char*, const char*> table[] = {
      {"detailed log", "logs/detailed/"}, {"log", "logs/"},  {"sqlite3 chatlog", "logs/chat/"},
      {"sqlite3 log", "logs/raw/"},       {"state", "state/"},
  };
  for (const auto& [kind, subdirectory] : table) {
    std::string expected = dir.str() + "/base/" + subdirectory;
    EXPECT_EQ(directory_for_kind(kind), expected);
    EXPECT_TRUE(fs::is_directory(expected)) << kind;
  }
}

TEST(DataDirectoriesTest, BaseWithOrWithoutTrailingSlashGivesTheSamePath) {
  TempDir dir;
  for (std::string base : {dir.str() + "/x", dir.str() + "/x/"}) {
    ScopedEnv env("LANTERNHOP_DIRECTORY", base.c_str());
    EXPECT_EQ(directory_for_kind("state"), dir.str() + "/x/state/");
  }
}

TEST(DataDirectoriesTest, WithoutTheSettingTheHomeDirectoryIsUsed) {
  TempDir dir;
  ScopedEnv unset("LANTERNHOP_DIRECTORY", nullptr);
  ScopedEnv home("HOME", dir.str().c_str());
  EXPECT_EQ(directory_for_kind("sqlite3 log"), dir.str() + "/.lanternhop/logs/raw/");
  EXPECT_TRUE(fs::is_directory(dir.path() / ".lanternhop/logs/raw"));
}

TEST(DataDirectoriesTest, WithoutSettingOrHomeTheErrorIsTheSystems) {
  ScopedEnv unset("LANTERNHOP_DIRECTORY", nullptr);
  ScopedEnv home("HOME", nullptr);
  EXPECT_THROW(directory_for_kind("state"), std::system_error);
}

TEST(DataDirectoriesTest, KindsAreCaseSensitiveAndAnUnknownOneCreatesNothing) {
  TempDir dir;
  ScopedEnv base("LANTERNHOP_DIRECTORY", dir.str().c_str());
  // State differs from a real kind by case alone, and logs is the name of a subdirectory, not a
  // kind.
  for (const char* kind : {"State", "logs", ""}) {
    try {
      directory_for_kind(kind);
      ADD_FAILURE() << kind;
    } catch (const LanternhopException& e) {
      EXPECT_EQ(e.which(), LanternhopException::Case::InternalError);
      EXPECT_EQ(e.text(), std::string("Internal error: Invalid directory path type: ") + kind);
    }
  }
  // The base is the existing temporary directory itself, so a folder made before the kind was
  // checked would be found here.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(DataDirectoriesTest, PathForKindAppendsTheFileNameUnchanged) {
  TempDir dir;
  ScopedEnv base("LANTERNHOP_DIRECTORY", dir.str().c_str());
  EXPECT_EQ(path_for_kind("state", "chat-Someone.state"), dir.str() + "/state/chat-Someone.state");
}

TEST(DataDirectoriesTest, DirectoryRemovedBetweenCallsIsMadeAgain) {
  TempDir dir;
  ScopedEnv base("LANTERNHOP_DIRECTORY", dir.str().c_str());
  directory_for_kind("sqlite3 chatlog");
  fs::remove_all(dir.path() / "logs");
  EXPECT_EQ(directory_for_kind("sqlite3 chatlog"), dir.str() + "/logs/chat/");
  EXPECT_TRUE(fs::is_directory(dir.path() / "logs/chat"));
}

TEST(DataDirectoriesTest, ThreadsCreatingTheSameDirectoryAllSucceed) {
  TempDir dir;
  // Nothing under fresh exists yet, so the threads may race to make fresh, logs and raw.
  ScopedEnv base("LANTERNHOP_DIRECTORY", (dir.str() + "/fresh").c_str());
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized after, so each thread can write its own element
  // without a lock.
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      try {
        results[i] = directory_for_kind("sqlite3 log");
      } catch (const std::exception& e) {
        // An exception that left the thread's function would end the process; its text is kept
        // instead and fails the comparison below.
        results[i] = e.what();
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, dir.str() + "/fresh/logs/raw/");
}

}  // namespace
}  // namespace lanternhop
