#pragma once
// What the fuzz targets that read files share: one scratch folder per process on a memory file
// system when there is one, and writing the input there.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace varnock::fuzz {

// Kept for the life of the process (removed at exit), so never destroyed before that.
inline const std::string& scratch_folder() {
  static const std::string* const folder = [] {
    namespace fs = std::filesystem;
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path dir = base / ("varnock-fuzz-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto* text = new std::string(dir.string());
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch_folder(), ec);
    });
    return text;
  }();
  return *folder;
}

inline std::string write_input(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = scratch_folder() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

}  // namespace varnock::fuzz
