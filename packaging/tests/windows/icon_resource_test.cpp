// The program icon as Windows finds it in the executable's resources: one icon group named
// IDI_ICON1 (the first icon, which Explorer shows) whose every size decodes to a picture of
// that size, the 256-pixel one for large views down to the 16-pixel one of the title bar.
#include <gtest/gtest.h>

#include <windows.h>

#include <span>

namespace {

// The bytes of a resource of this program, empty when it has none.
std::span<const BYTE> resource(const wchar_t* name, const wchar_t* type) {
  HRSRC found = FindResourceW(nullptr, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(nullptr, found);
  const auto* data = static_cast<const BYTE*>(LockResource(loaded));
  return {data, data == nullptr ? 0 : SizeofResource(nullptr, found)};
}

TEST(IconResource, EverySizeOfTheGroupDecodesToAPictureOfThatSize) {
  const auto group = resource(L"IDI_ICON1", MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_FALSE(group.empty());
  for (const int side : {256, 64, 48, 32, 24, 16}) {
    SCOPED_TRACE(side);
    // Picks the entry of the group that fits the size best; its id names the RT_ICON resource.
    const int id = LookupIconIdFromDirectoryEx(const_cast<BYTE*>(group.data()), TRUE, side, side, LR_DEFAULTCOLOR);
    ASSERT_NE(id, 0);
    const auto icon_bytes = resource(MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3));  // RT_ICON
    ASSERT_FALSE(icon_bytes.empty());
    HICON icon = CreateIconFromResourceEx(const_cast<BYTE*>(icon_bytes.data()), static_cast<DWORD>(icon_bytes.size()),
                                          TRUE, 0x00030000, 0, 0, LR_DEFAULTCOLOR);
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP colour{};
    ASSERT_NE(GetObjectW(info.hbmColor, sizeof(colour), &colour), 0);
    EXPECT_EQ(colour.bmWidth, side);
    EXPECT_EQ(colour.bmHeight, side);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
}

}  // namespace
