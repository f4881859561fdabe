// A general AN3155 client against vantrel-sim: Debian's stm32flash reads the chip id over the
// pseudo-terminal, writes the 722893-byte voice image from 0x08000000 and verifies it. A pty
// has no parity, so stm32flash needs -m 8n1.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "child_process.hpp"
#include "firmware/images.hpp"
#include "pemrin_core/clock.hpp"
#include "util/temp_dir.hpp"
#include "vantrel_sim/synth.hpp"

namespace vantrel_sim::testing {
namespace {

using namespace std::chrono_literals;

class Stm32flash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(VANTREL_STM32FLASH)) GTEST_SKIP() << "stm32flash is not installed";
    image_ = dir_ / "voice.bin";
    const auto image = firmware::voice_firmware();
    std::ofstream(image_, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                  static_cast<std::streamsize>(image.size()));
  }

  // Runs stm32flash with the arguments; its exit status (nothing if it overstayed) and output.
  std::pair<std::optional<int>, std::string> stm32flash(const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.emplace_back(VANTREL_STM32FLASH);
    for (const auto& a : args) argv.push_back(a);
    ChildProcess tool(argv, (dir_ / "stm32flash.err").string());
    tool.close_stdin();
    std::string out = tool.read_rest(120s);
    return {tool.wait(10s), out};
  }

  util::TempDir temp_{"vantrel-sim-stm32flash"};
  std::filesystem::path dir_ = temp_.path();
  std::filesystem::path image_;
};

TEST_F(Stm32flash, ReadsTheChipIdWritesAndVerifiesTheVoiceImage) {
  const auto state = dir_ / "state.bin";
  ChildProcess sim({VANTREL_SIM_TOOL, "--bootloader", "--timing", "--state", state.string()},
                   (dir_ / "sim.err").string());
  ASSERT_TRUE(sim.started());
  const auto pty = sim.read_line(10s);
  ASSERT_TRUE(pty.has_value());
  ASSERT_TRUE(pty->starts_with("/dev/"));

  const auto [id_status, id_out] = stm32flash({"-m", "8n1", *pty});
  EXPECT_EQ(id_status, 0) << id_out;
  EXPECT_NE(id_out.find("Device ID    : 0x0450"), std::string::npos) << id_out;

  const auto [write_status, write_out] = stm32flash({"-m", "8n1", "-w", image_.string(), "-v", "-S", "0x08000000", *pty});
  EXPECT_EQ(write_status, 0) << write_out;
  EXPECT_NE(write_out.find("Wrote and verified address 0x080b07cd (100.00%) Done."), std::string::npos);

  sim.write_stdin("timing\n");
  EXPECT_EQ(sim.read_line(10s).value_or("").substr(0, 25), "programming: 2824 chunks,");
  sim.close_stdin();
  EXPECT_EQ(sim.wait(10s), 0);

  // The state the tool left holds the image at the flash base.
  pemrin_core::VirtualClock clock;
  Synth synth(clock);
  ASSERT_TRUE(synth.load(state).has_value());
  const auto flash = synth.voice_flash();
  const auto image = firmware::voice_firmware();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_EQ(synth.version_hashes().voice, carried_version_hash);
}

}  // namespace
}  // namespace vantrel_sim::testing
