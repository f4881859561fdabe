/*
 * Starts the servers and the simulator that a test needs, builds the environment and command line
 * of the program under test, and watches that program through its log file and its window. The
 * constructors block until their child has printed the line that names it, a display number or a
 * pty path, and throw when it does not come. Waits poll against a steady_clock deadline. A window
 * id travels as text from find_window to window_title, click and capture, which reach the display
 * through x_tool.
 */
#include "system_fixture.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace vantrel_system {

Display::Display(const std::filesystem::path& log_dir) {
  // -displayfd 1: the server picks a free display and writes its number on our pipe.
  xvfb_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
      ChildOptions{(log_dir / "xvfb.log").string(), {}, {}});
  const auto number = xvfb_->read_line(30s);
  if (!number || number->empty()) throw std::runtime_error("Xvfb gave no display number");
  // A printed "7" becomes ":7", the form that DISPLAY takes.
  name_ = ":" + *number;
}

// Asked to end, Xvfb removes its socket in /tmp/.X11-unix; killed, it would leave it there.
Display::~Display() { (void)xvfb_->terminate(10s); }

JackServer::JackServer(const std::filesystem::path& log_dir) : server_((log_dir / "jackd.log").string()) {}

Simulator::Simulator(const JackServer& jack, const std::filesystem::path& dir, const std::filesystem::path& state_file,
                     const std::vector<std::string>& extra_args) {
  std::vector<std::string> argv = {VANTREL_SIM_TOOL, "--state", state_file.string()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  sim_ = std::make_unique<ChildProcess>(
      argv, ChildOptions{(dir / "sim.log").string(), {}, {"JACK_DEFAULT_SERVER=" + jack.name()}});
  const auto line = sim_->read_line(20s);
  // This takes the pty line off the output, so that ask() later reads answers and not the path.
  if (!line || !line->starts_with("/dev/")) throw std::runtime_error("vantrel-sim gave no pseudo-terminal");
  pty_ = *line;
}

// After a test's own stop() this runs it a second time, so close_stdin() and wait() must bear
// being called again.
Simulator::~Simulator() { (void)stop(); }

std::optional<int> Simulator::stop() {
  // The end of its input is what tells the simulator to save and leave, so this must come before
  // the wait.
  sim_->close_stdin();
  return sim_->wait(30s);
}

std::optional<std::string> Simulator::ask(const std::string& line, std::chrono::milliseconds within) {
  sim_->write_stdin(line + "\n");
  return sim_->read_line(within);
}

// The rectangle must lie inside the image, as at() checks no bounds. For 160 x 36, 2880 unlike
// pixels of 5760 give 0.5; an empty rectangle gives 0.0 instead of a division by zero.
double WindowImage::share_unlike(int x, int y, int w, int h, std::uint32_t colour) const {
  int unlike = 0;
  for (int j = y; j < y + h; ++j) {
    for (int i = x; i < x + w; ++i) unlike += at(i, j) != colour ? 1 : 0;
  }
  return w * h > 0 ? static_cast<double>(unlike) / (w * h) : 0.0;
}

std::string program_report(ChildProcess& program, const std::filesystem::path& stderr_file) {
  std::string report;
  if (!program.ended()) {
    report = "the program still runs";
  } else if (const auto status = program.wait(0ms)) {
    report = "the program ended with exit status " + std::to_string(*status);
  } else {
    report = "the program ended with an unknown status";
  }
  std::ifstream in(stderr_file, std::ios::binary);
  std::string err{std::istreambuf_iterator<char>(in), {}};
  constexpr std::size_t kept = 4000;
  // The end is kept because the last output is nearest the failure: 5000 bytes become "..." and
  // the last 4000. A file that cannot be opened reads as empty.
  if (err.size() > kept) err = "..." + err.substr(err.size() - kept);
  return report + (err.empty() ? "; its standard error is empty" : "; its standard error:\n" + err);
}

std::filesystem::path UpdaterRun::log_file() const {
  // This path lies under the XDG_DATA_HOME that environment() sets; change the two together.
  return dir / "data" / "Kestrune" / "Vantrel Firmware Update.log";
}

std::vector<std::string> UpdaterRun::environment() const {
  std::filesystem::create_directories(dir / "runtime");
  // XDG_RUNTIME_DIR must be accessible to its owner alone, so the mode is set to 0700 whatever the
  // umask left.
  std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
  std::vector<std::string> env = {
      "DISPLAY=" + display,
      "QT_QPA_PLATFORM=xcb",
      "HOME=" + dir.string(),
      "XDG_DATA_HOME=" + (dir / "data").string(),
      "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
      "XDG_CONFIG_HOME=" + (dir / "config").string(),
      "XDG_CACHE_HOME=" + (dir / "cache").string(),
      "JACK_NO_START_SERVER=1",
      "JACK_NO_AUDIO_RESERVATION=1",
      // No session bus: nothing reaches the desktop's services.
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(),
      // The shim comes before the sanitizer runtime in the list of preloaded libraries.
      "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
  };
  // With the variable unset, JACK would look for its default server and could find one that the
  // machine runs; a name without a server rules that out.
  env.push_back("JACK_DEFAULT_SERVER=" + (jack_server.empty() ? "vantrel-system-no-server" : jack_server));
  if (!bind_pty.empty()) {
    env.push_back(std::string("LD_PRELOAD=") + VANTREL_UDEV_SHIM);
    env.push_back(std::string("VANTREL_SHIM_TTY=") + bound_tty);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return env;
}

std::vector<std::string> UpdaterRun::command(const std::string& program) const {
  if (bind_pty.empty()) return {program};
  // The program comes last, so arguments that a caller appends reach it.
  return {VANTREL_BIND_EXEC, bind_pty, std::string("/dev/") + bound_tty, program};
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each round reads the whole file again, so a line written before the call counts and a file not
// yet there is just no match. The deadline is checked after the look, so even a zero bound looks
// once.
bool wait_for_line(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    for (const auto& line : read_lines(file)) {
      if (line.find(text) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

namespace {

// Runs an X tool to its end within a bound; its standard output.
std::string x_tool(const std::string& display, const std::vector<std::string>& argv) {
  ChildProcess tool(argv, ChildOptions{"/dev/null", {}, {"DISPLAY=" + display}});
  // The output is drained before the wait: a 400 x 300 image at 4 bytes a pixel is 480000 bytes,
  // more than a pipe holds, and xwd would block on writing it.
  std::string out = tool.read_rest(20s);
  (void)tool.wait(20s);
  return out;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::uint32_t read32(const std::string& data, std::size_t at) {
  // Without the unsigned char step, a byte such as 0xFF could widen to 0xFFFFFFFF and spoil the
  // higher bits. The caller makes sure that four bytes exist at the offset.
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3]));
}

int shift_of(std::uint32_t mask) {
  int shift = 0;
  // 0xFF00 gives 8; the test for zero keeps an empty mask from looping forever.
  while (mask != 0 && (mask & 1U) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

}  // namespace

std::optional<std::string> find_window(const std::string& display, const std::string& title,
                                       std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // xdotool takes the name as a regular expression: the anchors demand the whole title, and
    // special characters in it act as a pattern. Of several matches the first is used.
    const std::string found =
        first_line(x_tool(display, {"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
    if (!found.empty()) return found;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(200ms);
  }
}

std::string window_title(const std::string& display, const std::string& window) {
  return first_line(x_tool(display, {"xdotool", "getwindowname", window}));
}

void click(const std::string& display, const std::string& window, int x, int y) {
  (void)x_tool(display,
               {"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
}

// The XWD file: a header of 25 big-endian 32-bit fields, the window name, the colour map,
// then the pixels in Z format.
std::optional<WindowImage> capture(const std::string& display, const std::string& window) {
  const std::string data = x_tool(display, {"xwd", "-silent", "-id", window});
  // 25 fields of 4 bytes make 100, which covers the fixed offsets read below.
  if (data.size() < 100) return std::nullopt;
  const std::uint32_t header_size = read32(data, 0);
  const std::uint32_t format = read32(data, 8);
  const auto width = static_cast<int>(read32(data, 16));
  const auto height = static_cast<int>(read32(data, 20));
  const std::uint32_t byte_order = read32(data, 28);
  const std::uint32_t bits_per_pixel = read32(data, 44);
  const std::uint32_t bytes_per_line = read32(data, 48);
  const std::uint32_t masks[3] = {read32(data, 56), read32(data, 60), read32(data, 64)};
  const std::uint32_t colours = read32(data, 76);
  // The header size already includes the window name; each colour map entry takes 12 bytes, so 256
  // colours add 3072.
  const std::size_t start = header_size + static_cast<std::size_t>(colours) * 12;
  // Format 2 is Z format. The loop steps 4 bytes per pixel, so other depths are refused, as is a
  // dump cut short.
  if (format != 2 || bits_per_pixel != 32 || data.size() < start + static_cast<std::size_t>(height) * bytes_per_line) {
    return std::nullopt;
  }
  WindowImage image{width, height, {}};
  image.pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Rows are bytes_per_line apart, which may exceed width * 4 through padding.
      const std::size_t at = start + static_cast<std::size_t>(y) * bytes_per_line + static_cast<std::size_t>(x) * 4;
      std::uint32_t value = read32(data, at);
      // The header is big-endian but pixels follow the image's own order: bytes 33 22 11 00 read
      // as 0x33221100 and swap to 0x00112233.
      if (byte_order == 0) value = __builtin_bswap32(value);  // LSBFirst
      std::uint32_t rgb = 0;
      // Masks run red, green, blue, so 0x00112233 builds up as 0x11, 0x1122, 0x112233.
      for (const std::uint32_t mask : masks) rgb = (rgb << 8) | (((value & mask) >> shift_of(mask)) & 0xFFU);
      image.pixels.push_back(rgb);
    }
  }
  return image;
}

}  // namespace vantrel_system
