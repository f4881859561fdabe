// The boot drive as a real folder: while the USB board is in boot drive mode the folder holds
// the drive's INFO_UF2.TXT, and what a program copies into it goes to the model's boot ROM as
// it grows; when the board restarts (or the drive goes) what the drive held is removed again.
// The folder is the tool's own: it must be absent (it is made, and removed at the end) or
// empty, so that nothing of the user's is ever deleted. Copies are read in chunks, never
// through a link, and a file larger than any image a board takes is refused; the drive's own
// files are written anew, never through a link or into a file that is linked elsewhere.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "vantrel_sim/synth.hpp"

namespace vantrel_sim::tool {

// Writes name in the folder open as dir as a new file with bytes: what the name held before (a
// link, a hard link to a file elsewhere) is removed, never written through. False, with errno,
// when it cannot be written.
bool write_new_file(int dir, const std::string& name, std::string_view bytes);

class DriveFolder {
 public:
  // The largest file the drive takes: the UF2 form (256 payload bytes in each 512-byte block)
  // of the largest flash.
  static constexpr std::uintmax_t largest_file = 2 * std::max({voice_flash_size, ui_flash_size, usb_flash_size});

  // Takes folder when it is absent (made now) or an empty folder; the error text says why not.
  static std::expected<std::unique_ptr<DriveFolder>, std::string> open(std::filesystem::path folder,
                                                                       std::string boot_root);
  ~DriveFolder();
  // Empties the folder and removes it where it was made; each entry that could not be
  // removed is a line on standard error, and the answer false. Once; the destructor closes it
  // where this was not called.
  bool close();
  DriveFolder(const DriveFolder&) = delete;
  DriveFolder& operator=(const DriveFolder&) = delete;

  // Brings the folder in line with the model and feeds it what was copied since the last call
  // (at most a bounded amount per call, so that the caller stays responsive).
  void serve(Synth& synth);

 private:
  DriveFolder(std::filesystem::path folder, int dir, std::string boot_root, bool made)
      : folder_(std::move(folder)), dir_(dir), boot_root_(std::move(boot_root)), made_(made) {}
  struct Copy {
    std::uintmax_t fed = 0;
    std::unique_ptr<pemrin_core::VolumeFile> file;
    bool refused = false;
  };
  // False when something could not be removed (said on standard error).
  bool remove_contents();
  // Feeds at most budget bytes more of the copy named name.
  void feed(Synth& synth, const std::string& name, Copy& copy, std::uintmax_t& budget);

  std::filesystem::path folder_;
  int dir_;  // the folder, open
  std::string boot_root_;
  bool made_ = false;
  bool shown_ = false;
  bool left_ = false;  // the last emptying left something behind
  bool closed_ok_ = true;
  std::map<std::string, Copy> copies_;
};

}  // namespace vantrel_sim::tool
