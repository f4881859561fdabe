// The version information in the Windows resources, as Explorer's properties read it from the
// program file: the fixed version numbers and the texts of the U.S. English, Unicode block.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

// Reads the version block back from the running program's own file; an empty vector stands for
// every failure, including a file without version information.
std::vector<BYTE> own_version_info() {
  wchar_t path[MAX_PATH] = {};
  if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) return {};
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  std::vector<BYTE> info(size);
  if (size == 0 || !GetFileVersionInfoW(path, 0, size, info.data())) return {};
  return info;
}

// The query yields a pointer into info, not a copy, so the text is copied into the returned
// string. A missing name gives an empty string, which fails the comparison in the test.
std::wstring value(std::vector<BYTE>& info, const std::wstring& name) {
  void* text = nullptr;
  UINT length = 0;
  // The block name is two hex numbers: language 0409, then code page 04B0, which is 1200, UTF-16.
  const std::wstring key = L"\\StringFileInfo\\040904B0\\" + name;
  if (!VerQueryValueW(info.data(), key.c_str(), &text, &length) || length == 0) return {};
  return static_cast<const wchar_t*>(text);
}

TEST(VersionInfo, NamesTheProductItsVersionAndTheMaker) {
  auto info = own_version_info();
  ASSERT_FALSE(info.empty());
  void* fixed = nullptr;
  UINT length = 0;
  // The root path gives the binary fixed block, not a text.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &fixed, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto* version = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  EXPECT_EQ(version->dwSignature, 0xFEEF04BDU);
  // MAKELONG takes the low word first, so (0, 2) is 0x00020000: major 2 in the high word, minor 0
  // in the low.
  EXPECT_EQ(version->dwFileVersionMS, MAKELONG(0, 2));  // 2.0
  EXPECT_EQ(version->dwFileVersionLS, 0U);
  EXPECT_EQ(version->dwProductVersionMS, MAKELONG(0, 2));
  EXPECT_EQ(version->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(value(info, L"ProductName"), L"Vantrel Firmware Update");
  EXPECT_EQ(value(info, L"CompanyName"), L"Kestrune");
  EXPECT_EQ(value(info, L"FileVersion"), L"2.0.0.0");
  EXPECT_EQ(value(info, L"ProductVersion"), L"2.0.0.0");
  EXPECT_EQ(value(info, L"OriginalFilename"), L"vantrel-firmware-update.exe");
  EXPECT_EQ(value(info, L"FileDescription"), L"Vantrel Firmware Update");
}

}  // namespace
