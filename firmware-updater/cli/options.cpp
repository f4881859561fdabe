/*
 * Turns the argument list into an Options value or one line of error text, and builds the help
 * text. Both functions construct a fresh Parser, so what is accepted and what the help lists come
 * from the same declarations, and no state passes between calls. Parsing goes from the syntax,
 * through help and version, which end it early, to the command and then to the options that depend
 * on it. The first problem found is the one returned.
 */
#include "options.hpp"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include "firmware/images.hpp"

namespace firmware_updater::cli {
namespace {

struct Parser {
  QCommandLineParser parser;
  QCommandLineOption help{QStringList{"h", "help"}, "Show this help and end."};
  QCommandLineOption version{"version", "Show the program's and the carried firmware's version and end."};
  QCommandLineOption yes{QStringList{"y", "yes"}, "update: do not ask before writing the synth."};
  QCommandLineOption verify{"verify", "update: afterwards, ask the synth again; every board must report the carried set."};
  QCommandLineOption watch{"watch", "update: one synth after another, until Ctrl-C; never asks first."};
  QCommandLineOption json{"json", "One JSON object per line on standard output (README.md: the schema)."};
  // The last argument names a value, which makes this option take one: "--log x" or "--log=x". The
  // options above have no value name and are plain flags.
  QCommandLineOption log{"log", "Write the log to <file> instead of the user's log folder.", "file"};

  Parser() {
    parser.setApplicationDescription("Checks and updates a Vantrel's firmware from a terminal.");
    parser.addOptions({help, version, yes, verify, watch, json, log});
    parser.addPositionalArgument("command", "check: show each board's firmware against the carried set.\n"
                                            "update: update every board, as the window does.");
  }
};

std::string text(const QString& s) { return s.toUtf8().toStdString(); }

}  // namespace

std::expected<Options, std::string> parse_options(const QStringList& arguments) {
  Parser p;
  // parse() and not process(): process() would itself print the error and end the program, while
  // parse() returns false and leaves the text for the caller.
  if (!p.parser.parse(arguments)) return std::unexpected(text(p.parser.errorText()));
  Options options;
  options.help = p.parser.isSet(p.help);
  options.version = p.parser.isSet(p.version);
  // Must come before the command is looked at, since --help alone has no command. The command then
  // stays at its default, Check, and says nothing about what was typed. An unknown option beside
  // --help has already failed above.
  if (options.help || options.version) return options;

  const QStringList positional = p.parser.positionalArguments();
  if (positional.isEmpty()) return std::unexpected(std::string("no command given: check or update (see --help)"));
  // Names just the surplus words: "check update now" reports "update now".
  if (positional.size() > 1) return std::unexpected("one command only: \"" + text(positional.mid(1).join(' ')) + "\" is too much");
  if (positional.front() == "check") {
    options.command = Command::Check;
  } else if (positional.front() == "update") {
    options.command = Command::Update;
  } else {
    return std::unexpected("unknown command \"" + text(positional.front()) + "\": check or update (see --help)");
  }
  options.yes = p.parser.isSet(p.yes);
  options.verify = p.parser.isSet(p.verify);
  options.watch = p.parser.isSet(p.watch);
  options.json = p.parser.isSet(p.json);
  // --json and --log go with either command. The order of the tests decides which option is named:
  // "check --watch --yes" complains of --yes.
  if (options.command != Command::Update) {
    if (options.yes) return std::unexpected(std::string("--yes is an option of update only"));
    if (options.verify) return std::unexpected(std::string("--verify is an option of update only"));
    if (options.watch) return std::unexpected(std::string("--watch is an option of update only"));
  }
  if (p.parser.isSet(p.log)) {
    // values() holds one entry per occurrence, so "--log a --log b" gives two and is refused.
    // isSet guarantees at least one, which makes front() valid; "--log=" gives an empty one.
    const QStringList values = p.parser.values(p.log);
    if (values.size() > 1) return std::unexpected(std::string("--log given more than once"));
    if (values.front().isEmpty()) return std::unexpected(std::string("--log needs a file name"));
    options.log = std::filesystem::path(values.front().toStdString());
  }
  return options;
}

std::string help_text() {
  Parser p;
  std::string help = text(p.parser.helpText());
  // The parser names the program as it was started (a path); the help names it as installed.
  if (help.starts_with("Usage: ")) help.replace(7, help.find(' ', 7) - 7, "vantrel-update");
  help +=
      "\nExit status:\n"
      "  0    check: every board is current; update: done (and verified with --verify);\n"
      "       update --watch: no synth failed\n"
      "  1    no synth, more than one synth, another vantrel-update running, or the update failed\n"
      "  2    a bad option or value\n"
      "  3    check: an update is available\n"
      "  4    update --verify: a board does not report the carried firmware\n"
      "  130  update: stopped by a second Ctrl-C\n"
      "\nCarried firmware: " +
      std::string(firmware::firmware_version) + "\n";
  return help;
}

}  // namespace firmware_updater::cli
