// vantrel-update's command line: a command (check, update) and its options, read with Qt's
// command line parser. A bad option, a missing or unknown command, or an option that the
// command does not take is one line of text for standard error and exit status 2.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <QStringList>

namespace firmware_updater::cli {

enum class Command : std::uint8_t { Check, Update };

struct Options {
  bool help = false;
  bool version = false;
  Command command = Command::Check;
  bool yes = false;
  bool verify = false;
  bool watch = false;
  bool json = false;
  std::optional<std::filesystem::path> log;
};

// `arguments` as QCoreApplication::arguments() gives them, the program first.
std::expected<Options, std::string> parse_options(const QStringList& arguments);

// What --help prints: usage, commands, options and exit statuses.
std::string help_text();

}  // namespace firmware_updater::cli
