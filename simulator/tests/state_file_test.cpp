// The state file: a second synth loaded from it meets the boards as the first left them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim_host.hpp"

namespace vantrel_sim::testing {
namespace {

std::filesystem::path temp_file(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("vantrel_sim_" + name + "_" + std::to_string(::getpid()));
}

TEST(StateFile, KeepsModesAndFlashes) {
  const auto file = temp_file("state");
  BootloaderHost b;
  ASSERT_TRUE(b.sync());
  ASSERT_EQ(b.erase({0}), ack);
  ASSERT_EQ(b.write_memory(0x08000000, Bytes(16, 0x11)), ack);
  ASSERT_TRUE(send_midi(b.synth, command_message(boot_usb_mass_storage)));
  ASSERT_TRUE(b.synth.save(file).has_value());

  pemrin_core::VirtualClock clock;
  Synth second(clock);
  ASSERT_TRUE(second.load(file).has_value());
  EXPECT_EQ(second.voice_flash(), b.synth.voice_flash());
  EXPECT_EQ(second.ui_flash(), b.synth.ui_flash());
  EXPECT_EQ(second.usb_flash(), b.synth.usb_flash());
  EXPECT_EQ(second.usb_mode(), UsbMode::BootDrive);
  EXPECT_EQ(second.voice_mode(), VoiceMode::Bootloader);
  EXPECT_FALSE(second.bootloader_synchronised());
  std::filesystem::remove(file);
}

TEST(StateFile, RefusesWhatIsNoStateFile) {
  const auto file = temp_file("bad");
  {
    std::ofstream out(file);
    out << "vantrel-sim state 1\n\x01\x00 too short";
  }
  pemrin_core::VirtualClock clock;
  Synth synth(clock);
  const auto before = synth.voice_flash();
  const auto loaded = synth.load(file);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().find(file.string()), std::string::npos);
  EXPECT_EQ(synth.voice_flash(), before);
  EXPECT_FALSE(synth.load(temp_file("missing")).has_value());
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace vantrel_sim::testing
