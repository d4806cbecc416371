/*
 * Holds the test helpers that touch the real disk. ScopedTempDir makes a uniquely named directory
 * under the system temporary directory and removes it afterwards unless the test failed. The file
 * helpers read and write through std::filesystem paths built from UTF-8 text. WinFileError builds
 * Windows-style errors so any target can produce them. The read and write helpers report failures
 * to GoogleTest with ADD_FAILURE rather than stopping the test.
 */
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace quessel::test {

bool RunningUnderWine() {
#ifdef _WIN32
  // Wine's ntdll exports wine_get_version and Windows' does not, so finding the export tells the
  // two apart.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

namespace {
fs::path FromBytes(const std::string& s) {
  // Test paths are ASCII; u8path keeps them exact on both targets.
  return fs::u8path(s);
}
std::string ToBytes(const fs::path& p) { return p.u8string(); }
}  // namespace

ScopedTempDir::ScopedTempDir() {
  // Shared by every instance in the process, so two directories made in one test get different
  // names.
  static std::atomic<int> counter{0};
  const ::testing::TestInfo* info =
      ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "quessel-test";
  // Outside a running test there is no test info, and the name is just the prefix plus the
  // suffixes.
  if (info != nullptr) {
    name += "-";
    name += info->test_suite_name();
    name += "-";
    name += info->name();
  }
  for (char& c : name) {
    // Anything but ASCII letters, digits and '-' becomes '_', so a parameterized name such as
    // "Suite/0" stays one path element.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  }
  // A per-run suffix: a tree that could not be removed (a device name on
  // Windows, say) must not leak into the next run's directory.
  static const unsigned long long run = static_cast<unsigned long long>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  // run is read once per process and reduced by a fixed modulus; the counter follows, so one run
  // names its directories "...-N-0", "...-N-1" and so on.
  name += "-" + std::to_string(run % 1000000007ull) + "-" +
          std::to_string(counter++);
  fs::path dir = fs::temp_directory_path() / name;
  std::error_code ec;
  // A leftover directory of the same name is cleared first, ignoring errors; create_directories
  // throws if it still fails.
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  path_ = ToBytes(dir);
}

ScopedTempDir::~ScopedTempDir() {
  // A failing test keeps its data, and the path is printed so it can be found.
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "Test data has been left in %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(FromBytes(path_), ec);
}

std::string ScopedTempDir::Path(std::string_view relative) const {
  std::string out = path_;
  // relative is written with '/', which becomes '\' on Windows: "a/b" under "C:\t" gives
  // "C:\t\a\b".
  char sep = NativePathStyle() == PathStyle::windows ? '\\' : '/';
  out.push_back(sep);
  for (char c : relative) out.push_back(c == '/' ? sep : c);
  return out;
}

void WriteFileBytes(const std::string& path, std::string_view bytes) {
  fs::path p = FromBytes(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Checking the stream after the write catches both a failed open and a short write.
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(FromBytes(path), std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  // The error_code overload turns an unreadable path into false instead of an exception.
  return fs::exists(FromBytes(path), ec);
}

void MakeDirs(const std::string& path) {
  fs::create_directories(FromBytes(path));
}

std::vector<std::string> ListNames(const std::string& path) {
  std::vector<std::string> names;
  // directory_iterator skips "." and ".." and gives no fixed order, hence the sort.
  for (const auto& entry : fs::directory_iterator(FromBytes(path))) {
    names.push_back(ToBytes(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Error WinFileError(std::string_view op, const std::string& path,
                   uint32_t code) {
  std::string message;
  switch (code) {
    case kWinErrorAccessDenied:
      message = "Access is denied.";
      break;
    case kWinErrorSharingViolation:
      message =
          "The process cannot access the file because it is being used by "
          "another process.";
      break;
    case kWinErrorLockViolation:
      message =
          "The process cannot access the file because another process has "
          "locked a portion of the file.";
      break;
    default:
      // Other codes get a generic text, while the kind still comes from WinErrorKind.
      message = "winapi error #" + std::to_string(code);
  }
  return Error(std::string(op) + " " + path + ": " + message,
               WinErrorKind(code), code);
}

}  // namespace quessel::test
