// The image tool: the same bytes on every run, and a vendor image of the wrong form named
// with its fault, by the tool and by the build that runs it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "firmware/images.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write(const fs::path& p, const Bytes& d) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

struct CommandResult {
  int status;
  std::string output;
};

CommandResult run(const std::string& command) {
  // One output file per test: CTest runs the tests of this program in parallel.
  const fs::path out = fs::path(VANTREL_TEST_WORK_DIR) /
                       (std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".out");
  fs::create_directories(out.parent_path());
  const int raw = std::system((command + " > '" + out.string() + "' 2>&1").c_str());
  const Bytes text = read(out);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::string(text.begin(), text.end())};
}

fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::path(VANTREL_TEST_WORK_DIR) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(ImagesTool, GeneratesTheSameBytesOnEveryRunAsTheOnesEmbedded) {
  const auto a = fresh_dir("gen-a");
  const auto b = fresh_dir("gen-b");
  ASSERT_EQ(run(std::string("'") + VANTREL_IMAGES_TOOL + "' generate '" + a.string() + "'").status, 0);
  ASSERT_EQ(run(std::string("'") + VANTREL_IMAGES_TOOL + "' generate '" + b.string() + "'").status, 0);
  const std::pair<const char*, std::span<const std::uint8_t>> files[] = {
      {"usb_firmware.uf2", firmware::usb_firmware()},
      {"voice_update_firmware.bin", firmware::voice_update_firmware()},
      {"voice_firmware.bin", firmware::voice_firmware()},
      {"ui_program_segment.bin", firmware::ui_program_segment()},
      {"ui_data_segment.bin", firmware::ui_data_segment()},
  };
  for (const auto& [name, embedded] : files) {
    const Bytes first = read(a / name);
    EXPECT_EQ(first, read(b / name)) << name;
    EXPECT_EQ(first, Bytes(embedded.begin(), embedded.end())) << name;
  }
  EXPECT_EQ(run(std::string("'") + VANTREL_IMAGES_TOOL + "' check '" + a.string() + "'").status, 0);
}

TEST(ImagesTool, CheckNamesTheFileAndTheFault) {
  struct Fault {
    const char* file;
    std::size_t offset;
    std::uint8_t value;
    const char* message;
  };
  const Fault faults[] = {
      {"usb_firmware.uf2", 512 + 28, 0x00, "usb_firmware.uf2: block 1: family ID is not RP2040 (0xE48BFF56)"},
      {"usb_firmware.uf2", 0, 0x00, "usb_firmware.uf2: block 0: wrong start magic"},
      {"usb_firmware.uf2", 16, 0x80, "usb_firmware.uf2: block 0: payload size is not 256"},
      {"voice_firmware.bin", 4, 0xC8, "voice_firmware.bin: reset address is not a Thumb (odd) address"},
      {"voice_update_firmware.bin", 3, 0x30, "voice_update_firmware.bin: initial stack pointer is not in RAM"},
      {"ui_program_segment.bin", 10, 0x00, "ui_program_segment.bin: the 256-byte boot block's CRC-32 is wrong"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.message);
    const auto dir = fresh_dir("check");
    ASSERT_EQ(run(std::string("'") + VANTREL_IMAGES_TOOL + "' generate '" + dir.string() + "'").status, 0);
    Bytes d = read(dir / f.file);
    d[f.offset] = f.value;
    write(dir / f.file, d);
    const CommandResult r = run(std::string("'") + VANTREL_IMAGES_TOOL + "' check '" + dir.string() + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(f.message), std::string::npos) << r.output;
  }
  const auto dir = fresh_dir("short");
  ASSERT_EQ(run(std::string("'") + VANTREL_IMAGES_TOOL + "' generate '" + dir.string() + "'").status, 0);
  Bytes d = read(dir / "usb_firmware.uf2");
  d.resize(d.size() - 100);
  write(dir / "usb_firmware.uf2", d);
  EXPECT_NE(run(std::string("'") + VANTREL_IMAGES_TOOL + "' check '" + dir.string() + "'")
                .output.find("usb_firmware.uf2: length 112540 is not a whole number of 512-byte UF2 blocks"),
            std::string::npos);
}

// The UI board's 2 MiB flash holds the program from offset 0 and the data segment at the top,
// placed on a 2048-byte boundary: a data segment too large for the flash, or one that reaches
// down into the program, is refused; one that ends its placement right above the program is
// taken.
TEST(ImagesTool, CheckRefusesUISegmentsThatDoNotFitTheFlashTogether) {
  constexpr std::size_t flash = 0x200000;
  const std::size_t program = firmware::ui_program_segment().size();
  const std::size_t lowest_offset = (program + 2047) / 2048 * 2048;  // the first placement above it
  struct Case {
    std::size_t data_length;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {flash + 1, 1, "ui_data_segment.bin: 2097153 bytes do not fit the UI board's 2 MiB (2097152-byte) flash"},
      {flash, 1, "ui_program_segment.bin: 801876 bytes overlap the UI data segment placed at 0"},
      {flash - lowest_offset + 1, 1,
       "ui_program_segment.bin: 801876 bytes overlap the UI data segment placed at " +
           std::to_string(lowest_offset - 2048)},
      {flash - lowest_offset, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_length);
    const auto dir = fresh_dir("ui-fit");
    ASSERT_EQ(run(std::string("'") + VANTREL_IMAGES_TOOL + "' generate '" + dir.string() + "'").status, 0);
    write(dir / "ui_data_segment.bin", Bytes(c.data_length, 0xA5));
    const CommandResult r = run(std::string("'") + VANTREL_IMAGES_TOOL + "' check '" + dir.string() + "'");
    EXPECT_EQ(r.status, c.status) << r.output;
    if (c.status != 0) {
      EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
  }
}

// A build given a folder of vendor images with one image of the wrong form, listed as it is
// in the folder's manifest, stops with the checker's message instead of embedding it.
TEST(ImagesBuild, AWrongVendorImageStopsTheBuild) {
  const auto work = fresh_dir("vendor-build");
  const auto images = work / "images";
  ASSERT_EQ(run(std::string("'") + VANTREL_IMAGES_TOOL + "' generate '" + images.string() + "'").status, 0);
  Bytes d = read(images / "usb_firmware.uf2");
  d[28] = 0;  // block 0's family ID
  write(images / "usb_firmware.uf2", d);
  const std::string cmake = std::string("'") + VANTREL_CMAKE + "'";
  ASSERT_EQ(run(cmake + " -DDIR='" + images.string() + "' -P '" + VANTREL_SOURCE_DIR +
                "/firmware/tests/write_manifest.cmake'")
                .status,
            0);
  const CommandResult configure = run(cmake + " -S '" + VANTREL_SOURCE_DIR + "' -B '" + (work / "build").string() +
                            "' -G Ninja -DVANTREL_FIRMWARE_DIR='" + images.string() +
                            "' -DVANTREL_BUILD_GUI=OFF -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_RTMIDI=OFF");
  ASSERT_EQ(configure.status, 0) << configure.output;
  const CommandResult build = run(cmake + " --build '" + (work / "build").string() + "' --target firmware_images");
  EXPECT_NE(build.status, 0);
  EXPECT_NE(build.output.find("usb_firmware.uf2: block 0: family ID is not RP2040 (0xE48BFF56)"), std::string::npos)
      << build.output;
}

}  // namespace
