// The file engine's hashing beside a bare SHA-256, for tests/bench_files.py.
#include <windows.h>

#include <openssl/sha.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "files/file_transfer.h"
#include "rig/windows/agent/serve.h"

namespace {

using namespace pelmar;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 262'144;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t private_bytes() {
  PROCESS_MEMORY_COUNTERS_EX counters{.cb = sizeof counters};
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                       sizeof counters);
  return counters.PrivateUsage;
}

Json time_hashing(const Json& request) {
  const std::size_t megabytes = request.at("megabytes");
  const std::wstring folder = LR"(C:\hashing)";
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring path = folder + L"\\data.bin";
  std::vector<std::uint8_t> block(kBlock);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 31);
  {
    std::ofstream file(std::filesystem::path(path), std::ios::binary);
    for (std::size_t written = 0; written < megabytes << 20; written += kBlock)
      file.write(reinterpret_cast<const char*>(block.data()), kBlock);
  }

  // The same bytes, from memory, in the same blocks.
  std::vector<std::uint8_t> memory(megabytes << 20);
  for (std::size_t at = 0; at < memory.size(); at += kBlock)
    std::copy(block.begin(), block.end(), memory.begin() + static_cast<std::ptrdiff_t>(at));
  // The best of three runs each, so that a moment's load on the machine decides neither figure.
  constexpr int kRuns = 3;
  double bare = 1e9;
  std::uint8_t digest[32];
  for (int run = 0; run < kRuns; ++run) {
    const auto start = Clock::now();
    SHA256_CTX context;
    SHA256_Init(&context);
    for (std::size_t hashed = 0; hashed < memory.size(); hashed += kBlock)
      SHA256_Update(&context, memory.data() + hashed, kBlock);
    SHA256_Final(digest, &context);
    bare = std::min(bare, seconds_since(start));
  }

  // Reading alone, in the engine's blocks: what the file system costs under the hash.
  auto start = Clock::now();
  {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    DWORD read = 0;
    while (ReadFile(file, memory.data(), kBlock, &read, nullptr) && read != 0) {
    }
    CloseHandle(file);
  }
  const double reading = seconds_since(start);

  memory = {};
  memory.shrink_to_fit();
  const std::size_t before = private_bytes();
  std::size_t most = before;
  double engineSeconds = 1e9;
  Json offer;
  for (int run = 0; run < kRuns; ++run) {
    WindowsFileTransfer engine(folder, "", L"");
    engine.canSend = true;
    start = Clock::now();
    offer = engine.prepareOffer(path);
    engineSeconds = std::min(engineSeconds, seconds_since(start));
    most = std::max(most, private_bytes());
  }
  DeleteFileW(path.c_str());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string bareHash;
  for (const std::uint8_t byte : digest) bareHash += {kHex[byte >> 4], kHex[byte & 15]};
  return {{"bareMBs", static_cast<double>(megabytes) / bare},
          {"readMBs", static_cast<double>(megabytes) / reading},
          {"engineMBs", static_cast<double>(megabytes) / engineSeconds},
          {"memoryGrowth", static_cast<double>(most) - static_cast<double>(before)},
          {"bareSha256", bareHash},
          {"sha256", offer.at("offer").at("_0").at("sha256")},
          {"size", offer.at("offer").at("_0").at("size")}};
}

}  // namespace

int main() {
  rig::serve({{"time_hashing", time_hashing}});
  return 0;
}
