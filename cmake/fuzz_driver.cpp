// Stand-alone driver for libFuzzer entry points when the compiler has no libFuzzer (gcc).
// Replays every file of the given corpus folders, then feeds byte-level mutations of them
// (flip, insert, erase, splice, truncate) from a fixed seed until the time budget runs out.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Loads the corpus into memory, hands each input unchanged to the entry point, then keeps handing
// it edited copies until the deadline. The corpus is not changed after loading, so each mutant
// starts from a loaded input and edits do not build up across runs. The entry point's return value
// is ignored: a failure shows by ending the process, so the closing line is reached only when each
// call has returned.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  double seconds = 10;
  std::vector<std::vector<uint8_t>> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--seconds=", 0) == 0) {
      seconds = std::stod(arg.substr(10));
      continue;
    }
    std::error_code ec;
    std::filesystem::path p(arg);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p, ec)) {
      for (auto& e : std::filesystem::recursive_directory_iterator(p, ec))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (std::filesystem::is_regular_file(p, ec)) {
      files.push_back(p);
    }
    for (auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  // Keeps the corpus from being empty, as the mutation loop takes rng() modulo its size. An empty
  // parent can grow only through the insert case.
  if (corpus.empty()) corpus.emplace_back();
  for (auto& c : corpus) LLVMFuzzerTestOneInput(c.data(), c.size());

  std::mt19937_64 rng(0x5eed);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  size_t runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<uint8_t> d = corpus[rng() % corpus.size()];
    int edits = 1 + int(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 6) {
        case 0: if (!d.empty()) d[rng() % d.size()] ^= uint8_t(1u << (rng() % 8)); break;
        case 1: d.insert(d.begin() + long(d.empty() ? 0 : rng() % (d.size() + 1)), uint8_t(rng())); break;
        case 2: if (!d.empty()) d.erase(d.begin() + long(rng() % d.size())); break;
        // The new length is below the old one and may be 0, which is why each case allows for an
        // empty buffer.
        case 3: if (!d.empty()) d.resize(rng() % d.size()); break;
        case 4: if (!d.empty()) d[rng() % d.size()] = uint8_t(rng() % 2 ? 0xff : 0x00); break;
        case 5: {
          const auto& o = corpus[rng() % corpus.size()];
          if (!o.empty() && !d.empty()) {
            // Keeps from + n within o: with 10 bytes and from = 7, n is 1 to 3.
            size_t at = rng() % d.size(), from = rng() % o.size(), n = 1 + rng() % (o.size() - from);
            d.insert(d.begin() + long(at), o.begin() + long(from), o.begin() + long(from + n));
          }
          break;
        }
      }
    }
    LLVMFuzzerTestOneInput(d.data(), d.size());
    ++runs;
  }
  std::printf("fuzz: %zu corpus inputs, %zu mutated runs, no failure\n", corpus.size(), runs);
  return 0;
}
