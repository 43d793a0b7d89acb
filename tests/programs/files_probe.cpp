// The file engine's hashing beside a bare SHA-256, for tests/bench_files.py.
#include <windows.h>

#include <openssl/sha.h>
#include <psapi.h>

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
  auto start = Clock::now();
  SHA256_CTX context;
  SHA256_Init(&context);
  for (std::size_t hashed = 0; hashed < memory.size(); hashed += kBlock)
    SHA256_Update(&context, memory.data() + hashed, kBlock);
  std::uint8_t digest[32];
  SHA256_Final(digest, &context);
  const double bare = seconds_since(start);

  // Reading alone, in the engine's blocks: what the file system costs under the hash.
  start = Clock::now();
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
  WindowsFileTransfer engine(folder, "", L"");
  engine.canSend = true;
  start = Clock::now();
  const Json offer = engine.prepareOffer(path);
  const double engineSeconds = seconds_since(start);
  const std::size_t after = private_bytes();
  DeleteFileW(path.c_str());
  return {{"bareMBs", static_cast<double>(megabytes) / bare},
          {"readMBs", static_cast<double>(megabytes) / reading},
          {"engineMBs", static_cast<double>(megabytes) / engineSeconds},
          {"memoryGrowth", static_cast<double>(after) - static_cast<double>(before)},
          {"size", offer.at("offer").at("_0").at("size")}};
}

}  // namespace

int main() {
  rig::serve({{"time_hashing", time_hashing}});
  return 0;
}
