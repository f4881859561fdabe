#include <gtest/gtest.h>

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

std::uint32_t le32(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8 |
         static_cast<std::uint32_t>(d[at + 2]) << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
}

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
  const fs::path out = fs::path(VANTREL_TEST_WORK_DIR) / "command-output.txt";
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

TEST(CarriedImages, HaveTheirExactLengths) {
  EXPECT_EQ(firmware::usb_firmware().size(), 112640u);
  EXPECT_EQ(firmware::voice_update_firmware().size(), 41952u);
  EXPECT_EQ(firmware::voice_firmware().size(), 722893u);
  EXPECT_EQ(firmware::ui_program_segment().size(), 801876u);
  EXPECT_EQ(firmware::ui_data_segment().size(), 372662u);
}

TEST(CarriedImages, UsbFirmwareIsA220BlockRp2040Uf2File) {
  const auto d = firmware::usb_firmware();
  for (std::uint32_t k = 0; k < 220; ++k) {
    const std::size_t b = std::size_t{k} * 512;
    SCOPED_TRACE(k);
    EXPECT_EQ(le32(d, b + 0), 0x0A324655u);
    EXPECT_EQ(le32(d, b + 4), 0x9E5D5157u);
    EXPECT_EQ(le32(d, b + 8), 0x00002000u);
    EXPECT_EQ(le32(d, b + 12), 0x10000000u + 256 * k);
    EXPECT_EQ(le32(d, b + 16), 256u);
    EXPECT_EQ(le32(d, b + 20), k);
    EXPECT_EQ(le32(d, b + 24), 220u);
    EXPECT_EQ(le32(d, b + 28), 0xE48BFF56u);
    EXPECT_EQ(le32(d, b + 508), 0x0AB16F30u);
  }
}

TEST(CarriedImages, ProgramsStartWithTheirVectorTables) {
  for (const auto image : {firmware::voice_update_firmware(), firmware::voice_firmware()}) {
    EXPECT_EQ(le32(image, 0), 0x20020000u);
    const std::uint32_t reset = le32(image, 4);
    EXPECT_EQ(reset & 1u, 1u);
    EXPECT_GE(reset & ~1u, 0x08000000u);
    EXPECT_LT((reset & ~1u) - 0x08000000u, image.size());
  }
  const auto ui = firmware::ui_program_segment();
  const std::uint32_t stack = le32(ui, 0x100);
  EXPECT_GE(stack, 0x20000000u);
  EXPECT_LE(stack, 0x20042000u);
  const std::uint32_t reset = le32(ui, 0x104);
  EXPECT_EQ(reset & 1u, 1u);
  EXPECT_GE(reset & ~1u, 0x10000100u);
  EXPECT_LT((reset & ~1u) - 0x10000000u, ui.size());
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

// A build given a folder of vendor images with one wrong image stops with the checker's
// message instead of embedding it.
TEST(ImagesBuild, AWrongVendorImageStopsTheBuild) {
  const auto work = fresh_dir("vendor-build");
  const auto images = work / "images";
  ASSERT_EQ(run(std::string("'") + VANTREL_IMAGES_TOOL + "' generate '" + images.string() + "'").status, 0);
  Bytes d = read(images / "usb_firmware.uf2");
  d[28] = 0;  // block 0's family ID
  write(images / "usb_firmware.uf2", d);
  const std::string cmake = std::string("'") + VANTREL_CMAKE + "'";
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
