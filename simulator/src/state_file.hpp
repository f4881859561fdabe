// Whole files for the synth's state: written so that a failure at any point (a full disk, a
// read-only folder, the process killed half-way) leaves the file as it was, and read only when
// the path names a regular file, so that a FIFO or a device at the path is refused instead of
// blocking the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vantrel_sim::detail {

// Nothing wrong with the path for a state file: its folder exists and the path is absent or a
// regular file (not a link). The error text names the path and what is wrong with it.
std::expected<void, std::string> check_state_path(const std::filesystem::path& file);

// Writes bytes to a temporary file in the same folder, flushes it to the disk and renames it
// over file. On failure the temporary file is removed and file is left as it was.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file,
                                                       std::span<const std::uint8_t> bytes);

// The whole of a regular file of at most max bytes.
std::expected<std::vector<std::uint8_t>, std::string> read_regular_file(const std::filesystem::path& file,
                                                                        std::size_t max);

}  // namespace vantrel_sim::detail
