#include "drive_folder.hpp"

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace vantrel_sim::tool {
namespace {

constexpr const char* info_name = "INFO_UF2.TXT";

std::string read_info(Synth& synth, const std::string& root) {
  auto file = synth.volumes().open_read(root + info_name);
  std::string out;
  if (!file) return out;
  std::uint8_t buf[256];
  for (auto n = (*file)->read(buf); n && *n > 0; n = (*file)->read(buf)) out.append(reinterpret_cast<char*>(buf), *n);
  return out;
}

}  // namespace

DriveFolder::~DriveFolder() {
  if (shown_) empty();
}

void DriveFolder::empty() {
  copies_.clear();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) std::filesystem::remove_all(entry, ec);
}

void DriveFolder::serve(Synth& synth) {
  const bool present = synth.volumes().drive_type(boot_root_) == pemrin_core::DriveType::Removable;
  if (present != shown_) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    empty();
    if (present) std::ofstream(folder_ / info_name, std::ios::binary) << read_info(synth, boot_root_);
    shown_ = present;
  }
  if (!shown_) return;

  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == info_name || !entry.is_regular_file(ec)) continue;
    const std::uintmax_t size = entry.file_size(ec);
    if (ec) continue;
    Copy& copy = copies_[name];
    if (!copy.file || size < copy.fed) {  // a new copy, or the file was written anew
      auto file = synth.volumes().create_write(boot_root_ + name);
      if (!file) continue;
      copy = Copy{0, std::move(*file)};
    }
    if (size == copy.fed) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(copy.fed));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size - copy.fed));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    copy.fed += bytes.size();
    if (!bytes.empty()) (void)copy.file->write(bytes);
    // The board may have restarted on the last block: the next call empties the folder.
    if (synth.volumes().drive_type(boot_root_) != pemrin_core::DriveType::Removable) break;
  }
}

}  // namespace vantrel_sim::tool
