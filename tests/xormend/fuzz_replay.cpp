// Runs the cases of a libFuzzer target without libFuzzer, in any build (the
// optimised one with gcc too): each file named, each file of a directory
// named, and, with -random=COUNT:SEED, COUNT inputs of random bytes.
//
//   xormend_pass_cases [-random=COUNT:SEED] FILE_OR_DIRECTORY...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::vector<std::uint8_t>& bytes) { LLVMFuzzerTestOneInput(bytes.data(), bytes.size()); }

bool run_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  run(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  std::size_t cases = 0;
  for (int i = 1; i < argc; ++i) {
    unsigned long count = 0, seed = 0;
    if (std::sscanf(argv[i], "-random=%lu:%lu", &count, &seed) == 2) {
      std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
      for (unsigned long k = 0; k < count; ++k, ++cases) {
        std::vector<std::uint8_t> bytes(random() % 160);
        for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
        run(bytes);
      }
      continue;
    }
    std::filesystem::path path = argv[i];
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(path);
    }
    for (const auto& file : files) {
      if (!run_file(file)) return 1;
      ++cases;
    }
  }
  std::printf("%zu cases passed\n", cases);
  return 0;
}
