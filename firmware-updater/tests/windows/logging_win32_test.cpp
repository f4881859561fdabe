// The log file on Windows, as a started program leaves it: the folder "Kestrune" under the
// LocalAppData known folder, created when missing, the file emptied at each start, and a
// directory at the file's path ending start-up with exit status 101. The start-up probe runs
// as a child process. The tests use the user's real log folder; a folder found there is moved
// aside for the test and put back afterwards, or at the next run's start when a run ended early.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "logging.hpp"

namespace {

namespace fs = std::filesystem;

// A folder that the environment names; empty when it names none.
fs::path environment_folder(const wchar_t* name) {
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return {};
    if (length < value.size()) {
      value.resize(length);
      return fs::path(value);
    }
    value.resize(length);  // the length needed, with the closing zero
  }
}

fs::path this_program_folder() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length < name.size()) {
      name.resize(length);
      return fs::path(name).parent_path();
    }
    name.resize(name.size() * 2);
  }
}

// Runs the probe beside this program with the lines given; its exit status, or -1 when it
// could not be started.
int run_probe(const std::vector<std::wstring>& lines) {
  const fs::path probe = this_program_folder() / VANTREL_LOG_PROBE_NAME;
  std::wstring command = L"\"" + probe.wstring() + L"\"";
  for (const auto& l : lines) command += L" \"" + l + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(probe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    ADD_FAILURE() << "CreateProcessW failed with error " << GetLastError();
    return -1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  const BOOL got = GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return got ? static_cast<int>(status) : -1;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogFile : public testing::Test {
 protected:
  void SetUp() override {
    const auto folders = firmware_updater::base_folders();
    ASSERT_TRUE(folders.has_value());
    folder_ = folders->local_app_data / "Kestrune";
    saved_ = folders->local_app_data / "Kestrune.saved-by-vantrel-test";
    // A run that ended before its TearDown (a crash, a time-out) left the user's folder aside
    // and its own in its place: put the user's back first, so one bad run never breaks the next.
    if (fs::exists(saved_)) {
      fs::remove_all(folder_);
      fs::rename(saved_, folder_);
    }
    if (fs::exists(folder_)) fs::rename(folder_, saved_);
  }
  void TearDown() override {
    fs::remove_all(folder_);
    if (fs::exists(saved_)) fs::rename(saved_, folder_);
  }

  fs::path file() const { return folder_ / "Vantrel Firmware Update.log"; }

  fs::path folder_;
  fs::path saved_;
};

TEST(BaseFolders, AreTheKnownFoldersThatTheEnvironmentAlsoNames) {
  const auto folders = firmware_updater::base_folders();
  ASSERT_TRUE(folders.has_value());
  EXPECT_EQ(folders->local_app_data, environment_folder(L"LOCALAPPDATA"));
  EXPECT_EQ(folders->profile, environment_folder(L"USERPROFILE"));
  EXPECT_EQ(folders->roaming_app_data, environment_folder(L"APPDATA"));
  EXPECT_EQ(firmware_updater::log_file_path(*folders),
            environment_folder(L"LOCALAPPDATA") / L"Kestrune" / L"Vantrel Firmware Update.log");
}

TEST_F(LogFile, TheFolderIsCreatedAndTheFileHoldsTheLinesWithLineFeedsOnly) {
  ASSERT_EQ(run_probe({L"Firmware version V2.0", L"second"}), 0);
  ASSERT_TRUE(fs::is_directory(folder_));
  EXPECT_EQ(read(file()), "INFO [firmware_updater] Firmware version V2.0\nINFO [firmware_updater] second\n");
}

TEST_F(LogFile, ASecondRunLeavesOnlyItsOwnLines) {
  ASSERT_EQ(run_probe({L"first run with a long line"}), 0);
  ASSERT_EQ(run_probe({L"again"}), 0);
  EXPECT_EQ(read(file()), "INFO [firmware_updater] again\n");
}

TEST_F(LogFile, ADirectoryAtTheFilesPathEndsStartUpWith101AndWritesNothing) {
  fs::create_directories(file());
  EXPECT_EQ(run_probe({L"Firmware version V2.0"}), 101);
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_TRUE(fs::is_empty(file()));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

}  // namespace
