/*
 * Checks on Windows that quoted command lines split back into the same arguments, and how
 * RunProgram finds, runs and refuses programs. ScopedEnv changes PATH and PATHEXT for a scope,
 * which steers the search. Both the environment and the current directory belong to the whole
 * process, so the tests put them back.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <filesystem>

#include "base/path.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "sys/utf16_win.h"

namespace velk::sys {
namespace {

// Sets an environment variable for the test's life and puts back the old
// value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    // Room for the longest value Windows allows, 32767 characters and the ending null.
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    had_ = n > 0;
    if (had_) old_.assign(buf, n);
    SetEnvironmentVariableW(name, value.c_str());
  }
  // A null value deletes the variable, for one that did not exist before.
  ~ScopedEnv() { SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const wchar_t* name_;
  bool had_ = false;
  std::wstring old_;
};

std::wstring System32() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return std::wstring(buf, n);
}

TEST(WindowsCommandLine, CommandLineToArgvWGivesTheArgumentsBack) {
  std::vector<std::string> args = {
      "", "plain", "a b", "a\tb", "a\"b", "\"", "a\\\"b", "a\\\\b", "trail\\",
      "C:\\Program Files\\", "a b\\\\", "say \"hi there\"", "Zo\xc3\xab & Co %x% O'Brien",
      "line\nfeed", "$ws=New-Object;\n$s.Save()"};
  // CommandLineToArgvW reads the first item by the simpler rules for a program name. "prog" takes
  // that place, and the arguments under test start at index 1.
  std::vector<std::string> line_args = {"prog"};
  line_args.insert(line_args.end(), args.begin(), args.end());
  std::wstring line = Widen(WindowsCommandLine(line_args));
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(static_cast<size_t>(argc), args.size() + 1);
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(Narrow(argv[i + 1]), args[i]) << i;
  LocalFree(argv);
}

TEST(RunProgramWindows, ExitStatusAndMissingProgram) {
  EXPECT_TRUE(RunProgram("cmd", {"/c", "exit 0"}).ok());
  Status st = RunProgram("cmd", {"/c", "exit 3"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "cmd: exit status 3");
  st = RunProgram("velk-no-such-program", {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(st.error().text(), "velk-no-such-program: executable file not found in %PATH%");
}

TEST(RunProgramWindows, SearchFollowsPathextAndSkipsTheCurrentDirectory) {
  ScopedEnv path(L"PATH", System32());
  {
    ScopedEnv ext(L"PATHEXT", L".COM;.EXE");
    EXPECT_TRUE(RunProgram("cmd", {"/c", "exit 0"}).ok());
    EXPECT_TRUE(RunProgram("CMD.EXE", {"/c", "exit 0"}).ok());
    // A name with an extension is looked up as it stands; it does not fall back to cmd.exe.
    EXPECT_FALSE(RunProgram("cmd.com", {"/c", "exit 0"}).ok());
  }
  {
    ScopedEnv ext(L"PATHEXT", L".COM");
    EXPECT_FALSE(RunProgram("cmd", {"/c", "exit 0"}).ok());
  }

  // A program that lies only in the current directory is not run.
  std::string dir = path::Join({std::filesystem::temp_directory_path().string(),
                                "velk-process-cwd"});
  ASSERT_TRUE(RemoveAll(dir).ok());
  ASSERT_TRUE(MakeDirs(dir).ok());
  ASSERT_TRUE(CopyFileW((System32() + L"\\cmd.exe").c_str(),
                        Widen(path::Join({dir, "velkcmd.exe"})).c_str(), FALSE));
  wchar_t old_cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old_cwd);
  ASSERT_TRUE(SetCurrentDirectoryW(Widen(dir).c_str()));
  Status st = RunProgram("velkcmd", {"/c", "exit 0"});
  // Put back before the check, and before the directory is removed: Windows does not delete the
  // current directory of a process.
  SetCurrentDirectoryW(old_cwd);
  EXPECT_FALSE(st.ok());
  {
    // The same copy runs once its directory is on PATH, so the failure above came from the search
    // and not from a bad copy.
    ScopedEnv on_path(L"PATH", Widen(dir));
    EXPECT_TRUE(RunProgram("velkcmd", {"/c", "exit 0"}).ok());
  }
  (void)RemoveAll(dir);
}

TEST(RunProgramWindows, RefusesBatchFiles) {
  std::string dir = path::Join({std::filesystem::temp_directory_path().string(),
                                "velk-process-bat"});
  ASSERT_TRUE(RemoveAll(dir).ok());
  ASSERT_TRUE(MakeDirs(dir).ok());
  {
    auto f = OpenFile(path::Join({dir, "tool.bat"}), OpenMode::kWriteCreateTruncate);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write(std::string_view("@exit 0\r\n")).ok());
    ASSERT_TRUE((*f)->Close().ok());
  }
  ScopedEnv path(L"PATH", Widen(dir));
  // The bare name finds tool.bat through PATHEXT. Batch files are run by cmd.exe, which reads `&`
  // as a command separator by rules other than those the argument quoting follows.
  Status st = RunProgram("tool", {"a & calc"});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("will not run the batch file"), std::string::npos);
  (void)RemoveAll(dir);
}

}  // namespace
}  // namespace velk::sys
