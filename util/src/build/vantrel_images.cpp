// vantrel-images: the build-time tool for the carried firmware set.
//
//   vantrel-images generate DIR        writes the development set into DIR, the same bytes
//                                      on every run
//   vantrel-images check DIR           checks the form of each image in DIR; a wrong one
//                                      stops with a message that names the file and the fault
//   vantrel-images embed DIR OUT.S     writes an assembler file that embeds DIR's images
//                                      with .incbin (GCC, Clang, MinGW)
//   vantrel-images embed-cpp DIR OUT.cpp   the same as constant arrays (other compilers)
//
// The development images have the carried lengths and forms: a 220-block RP2040 UF2 file,
// two voice processor images that start with their vector table, the UI program with its
// 256-byte second-stage boot block and its vector table at 0x100, and the UI data block.
// Their contents are otherwise deterministic noise.
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct ImageFile {
  std::string_view symbol;  // name of the image in the program
  std::string_view file;    // file name in the image folder
};

constexpr std::array<ImageFile, 5> image_files{{
    {"usb_firmware", "usb_firmware.uf2"},
    {"voice_update_firmware", "voice_update_firmware.bin"},
    {"voice_firmware", "voice_firmware.bin"},
    {"ui_program_segment", "ui_program_segment.bin"},
    {"ui_data_segment", "ui_data_segment.bin"},
}};

constexpr std::uint32_t uf2_magic_start0 = 0x0A324655;
constexpr std::uint32_t uf2_magic_start1 = 0x9E5D5157;
constexpr std::uint32_t uf2_magic_end = 0x0AB16F30;
constexpr std::uint32_t uf2_flag_family_id = 0x00002000;
constexpr std::uint32_t rp2040_family_id = 0xE48BFF56;
constexpr std::uint32_t rp2040_flash_base = 0x10000000;
constexpr std::uint32_t rp2040_flash_size = 16u << 20;  // the largest flash the XIP window maps
constexpr std::uint32_t stm32_flash_base = 0x08000000;
constexpr std::uint32_t flash_size_2mib = 0x200000;

// splitmix64: a fixed seed per image gives the same bytes on every build.
class Noise {
 public:
  explicit Noise(std::uint64_t seed) : state_(seed) {}
  std::uint8_t next_byte() {
    if (left_ == 0) {
      std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word_ = z ^ (z >> 31);
      left_ = 8;
    }
    const auto b = static_cast<std::uint8_t>(word_);
    word_ >>= 8;
    --left_;
    return b;
  }
  void fill(Bytes& out, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) out[i] = next_byte();
  }

 private:
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

void put_le32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_le32(const Bytes& in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + static_cast<std::size_t>(i)];
  return v;
}

// The RP2040 boot ROM's CRC-32 over the second-stage boot block: polynomial 0x04C11DB7,
// initial value all ones, no reflection, no final XOR.
std::uint32_t boot2_crc32(const Bytes& data, std::size_t length) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= static_cast<std::uint32_t>(data[i]) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

Bytes make_uf2() {
  constexpr std::uint32_t blocks = 220;
  Bytes out(blocks * 512, 0);
  Noise noise(0x55F2);
  for (std::uint32_t k = 0; k < blocks; ++k) {
    const std::size_t b = k * 512;
    put_le32(out, b + 0, uf2_magic_start0);
    put_le32(out, b + 4, uf2_magic_start1);
    put_le32(out, b + 8, uf2_flag_family_id);
    put_le32(out, b + 12, rp2040_flash_base + 256 * k);
    put_le32(out, b + 16, 256);
    put_le32(out, b + 20, k);
    put_le32(out, b + 24, blocks);
    put_le32(out, b + 28, rp2040_family_id);
    noise.fill(out, b + 32, b + 32 + 256);  // the rest of the 476 data bytes stays zero
    put_le32(out, b + 508, uf2_magic_end);
  }
  return out;
}

// A Cortex-M vector table at `at`: initial stack pointer, reset address (odd: Thumb), and the
// other exception vectors pointing at one handler after the table.
void put_vector_table(Bytes& out, std::size_t at, std::uint32_t base, std::uint32_t stack, std::size_t entries) {
  const auto table_end = static_cast<std::uint32_t>(at + 4 * entries);
  put_le32(out, at, stack);
  put_le32(out, at + 4, (base + table_end) | 1u);
  for (std::size_t i = 2; i < entries; ++i) put_le32(out, at + 4 * i, (base + table_end + 8) | 1u);
}

Bytes make_voice_image(std::size_t length, std::uint64_t seed) {
  Bytes out(length, 0);
  Noise(seed).fill(out, 0, length);
  put_vector_table(out, 0, stm32_flash_base, 0x20020000, 114);
  return out;
}

Bytes make_ui_program() {
  Bytes out(801876, 0);
  Noise(0x0F1A).fill(out, 0, out.size());
  put_le32(out, 252, boot2_crc32(out, 252));
  put_vector_table(out, 0x100, rp2040_flash_base, 0x20042000, 48);
  return out;
}

Bytes make_ui_data() {
  Bytes out(372662, 0);
  Noise(0xDA7A).fill(out, 0, out.size());
  return out;
}

std::optional<Bytes> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const fs::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// What is wrong with an image, or nothing.
std::optional<std::string> check_uf2(const Bytes& d) {
  if (d.empty() || d.size() % 512 != 0) return "length " + std::to_string(d.size()) + " is not a whole number of 512-byte UF2 blocks";
  const auto count = static_cast<std::uint32_t>(d.size() / 512);
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::size_t b = std::size_t{k} * 512;
    const std::string where = "block " + std::to_string(k) + ": ";
    if (get_le32(d, b) != uf2_magic_start0 || get_le32(d, b + 4) != uf2_magic_start1) return where + "wrong start magic";
    if (get_le32(d, b + 508) != uf2_magic_end) return where + "wrong end magic";
    if ((get_le32(d, b + 8) & uf2_flag_family_id) == 0) return where + "family ID flag 0x00002000 not set";
    if (get_le32(d, b + 28) != rp2040_family_id) return where + "family ID is not RP2040 (0xE48BFF56)";
    if (get_le32(d, b + 16) != 256) return where + "payload size is not 256";
    const std::uint32_t target = get_le32(d, b + 12);
    if (target % 256 != 0 || target < rp2040_flash_base || target - rp2040_flash_base >= rp2040_flash_size)
      return where + "target address is not a 256-byte aligned flash address";
    if (get_le32(d, b + 24) != count) return where + "total block count differs from the file's " + std::to_string(count);
    if (get_le32(d, b + 20) != k) return where + "block number out of order";
  }
  return std::nullopt;
}

std::optional<std::string> check_vector_table(const Bytes& d, std::size_t at, std::uint32_t base, std::uint32_t ram_lo,
                                              std::uint32_t ram_hi) {
  if (d.size() < at + 8) return "too short for a vector table at offset " + std::to_string(at);
  const std::uint32_t stack = get_le32(d, at);
  const std::uint32_t reset = get_le32(d, at + 4);
  if (stack < ram_lo || stack > ram_hi) return "initial stack pointer is not in RAM";
  if ((reset & 1u) == 0) return "reset address is not a Thumb (odd) address";
  const std::uint32_t entry = reset & ~1u;
  if (entry < base + at || entry - base >= d.size()) return "reset address lies outside the image";
  return std::nullopt;
}

std::optional<std::string> check_image(std::string_view symbol, const Bytes& d) {
  if (symbol == "usb_firmware") return check_uf2(d);
  if (d.empty()) return "the image is empty";
  if (symbol == "ui_data_segment" && d.size() > flash_size_2mib) {
    return std::to_string(d.size()) + " bytes do not fit the UI board's 2 MiB (" + std::to_string(flash_size_2mib) +
           "-byte) flash";
  }
  if (d.size() > flash_size_2mib) return "larger than the 2 MiB flash";
  if (symbol == "voice_update_firmware" || symbol == "voice_firmware")
    return check_vector_table(d, 0, stm32_flash_base, 0x20000000, 0x20080000);
  if (symbol == "ui_program_segment") {
    if (d.size() < 0x108) return "too short for the boot block and vector table";
    if (get_le32(d, 252) != boot2_crc32(d, 252)) return "the 256-byte boot block's CRC-32 is wrong";
    return check_vector_table(d, 0x100, rp2040_flash_base, 0x20000000, 0x20042000);
  }
  return std::nullopt;  // ui_data_segment: a raw data block
}

int generate(const fs::path& dir) {
  fs::create_directories(dir);
  const std::array<Bytes, 5> images{make_uf2(), make_voice_image(41952, 0xF0CE), make_voice_image(722893, 0xF0CF),
                                    make_ui_program(), make_ui_data()};
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (!write_file(dir / image_files[i].file, images[i])) {
      std::cerr << "vantrel-images: cannot write " << (dir / image_files[i].file).string() << "\n";
      return 1;
    }
  }
  return 0;
}

int check(const fs::path& dir) {
  int status = 0;
  std::uint64_t program_length = 0;
  std::uint64_t data_length = 0;
  for (const auto& image : image_files) {
    const auto path = dir / image.file;
    const auto data = read_file(path);
    if (!data) {
      std::cerr << "firmware image " << path.string() << ": missing or unreadable\n";
      status = 1;
      continue;
    }
    if (auto fault = check_image(image.symbol, *data)) {
      std::cerr << "firmware image " << path.string() << ": " << *fault << "\n";
      status = 1;
    }
    if (image.symbol == "ui_program_segment") program_length = data->size();
    if (image.symbol == "ui_data_segment") data_length = data->size();
  }
  if (status == 0) {
    // The data segment sits at the top of the UI board's flash, 2048-aligned; the program
    // runs from offset 0 up to it.
    const std::uint64_t room = flash_size_2mib - data_length;
    const std::uint64_t data_offset = room - room % 2048;
    if (program_length > data_offset) {
      std::cerr << "firmware image " << (dir / "ui_program_segment.bin").string() << ": " << program_length
                << " bytes overlap the UI data segment placed at " << data_offset
                << " (the two do not fit the UI board's 2 MiB flash together)\n";
      status = 1;
    }
  }
  return status;
}

int embed_asm(const fs::path& dir, const fs::path& out_path) {
  std::string text = "// Generated by vantrel-images: the carried firmware images, embedded as read-only data.\n";
  for (const auto& image : image_files) {
    const std::string sym = "vantrel_image_" + std::string(image.symbol);
    const std::string file = fs::absolute(dir / image.file).generic_string();
    text += "    .section .rodata\n    .balign 16\n    .globl " + sym + "\n" + sym + ":\n    .incbin \"" + file + "\"\n" +
            sym + "_end:\n    .balign 8\n    .globl " + sym + "_size\n" + sym + "_size:\n    .quad " + sym + "_end - " +
            sym + "\n";
  }
  text += "#if defined(__ELF__)\n    .section .note.GNU-stack,\"\",%progbits\n#endif\n";
  // Built with -fcf-protection, the object says it is fit for IBT and SHSTK (it holds no code),
  // or the linker would take the mark off the whole program.
  text += "#if defined(__ELF__) && defined(__CET__)\n#include <cet.h>\n#endif\n";
  std::ofstream out(out_path, std::ios::trunc);
  out << text;
  return out ? 0 : 1;
}

int embed_cpp(const fs::path& dir, const fs::path& out_path) {
  std::ofstream out(out_path, std::ios::trunc);
  out << "// Generated by vantrel-images: the carried firmware images, embedded as read-only data.\n"
         "#include <cstdint>\n";
  for (const auto& image : image_files) {
    const auto data = read_file(dir / image.file);
    if (!data) return 1;
    const std::string sym = "vantrel_image_" + std::string(image.symbol);
    out << "extern \"C\" alignas(16) const std::uint8_t " << sym << "[] = {";
    for (std::size_t i = 0; i < data->size(); ++i) out << (i % 32 == 0 ? "\n" : "") << unsigned{(*data)[i]} << ',';
    out << "};\nextern \"C\" const std::uint64_t " << sym << "_size = " << data->size() << ";\n";
  }
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "generate") return generate(args[1]);
  if (args.size() == 2 && args[0] == "check") return check(args[1]);
  if (args.size() == 3 && args[0] == "embed") return embed_asm(args[1], args[2]);
  if (args.size() == 3 && args[0] == "embed-cpp") return embed_cpp(args[1], args[2]);
  std::cerr << "usage: vantrel-images generate DIR | check DIR | embed DIR OUT.S | embed-cpp DIR OUT.cpp\n";
  return 2;
}
