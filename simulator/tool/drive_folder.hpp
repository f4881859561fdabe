// The boot drive as a real folder: while the USB board is in boot drive mode the folder holds
// the drive's INFO_UF2.TXT, and what a program copies into it goes to the model's boot ROM as
// it grows; when the board restarts (or the drive goes) the folder is emptied again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

#include "vantrel_sim/synth.hpp"

namespace vantrel_sim::tool {

class DriveFolder {
 public:
  DriveFolder(std::filesystem::path folder, std::string boot_root)
      : folder_(std::move(folder)), boot_root_(std::move(boot_root)) {}
  ~DriveFolder();
  DriveFolder(const DriveFolder&) = delete;
  DriveFolder& operator=(const DriveFolder&) = delete;

  // Brings the folder in line with the model and feeds it what was copied since the last call.
  void serve(Synth& synth);

 private:
  struct Copy {
    std::uintmax_t fed = 0;
    std::unique_ptr<pemrin_core::VolumeFile> file;
  };
  void empty();

  std::filesystem::path folder_;
  std::string boot_root_;
  bool shown_ = false;
  std::map<std::string, Copy> copies_;
};

}  // namespace vantrel_sim::tool
