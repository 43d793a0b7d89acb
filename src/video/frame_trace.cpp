#include "video/frame_trace.h"

#include <windows.h>

#include <condition_variable>
#include <filesystem>
#include <format>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/handles.h"
#include "base/trace.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxWaitingRecords = 4096;
constexpr std::uintmax_t kRotationBytes = 4 << 20;
constexpr Milliseconds kBatchInterval{250};

void append_to_trace(const std::filesystem::path& folder, std::string_view text) {
  const std::filesystem::path path = folder / L"screen-frame-trace.log";
  std::filesystem::create_directories(folder);
  std::error_code missing;
  if (const auto size = std::filesystem::file_size(path, missing);
      !missing && size >= kRotationBytes) {
    MoveFileExW(path.c_str(), (path.wstring() + L".previous").c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  const Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (file) WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Takes records from any thread and writes them in batches on its own, the last when it ends.
class TraceWriter {
 public:
  void add(const ScreenFrameTraceRecord& record) {
    const Entry entry{unix_milliseconds(), monotonic_microseconds(), record};
    const std::scoped_lock lock(mutex_);
    if (waiting_.size() < kMaxWaitingRecords) {
      waiting_.push_back(entry);
    } else {
      ++omitted_;
    }
  }

 private:
  struct Entry {
    std::int64_t wallMS;
    std::int64_t atUS;
    ScreenFrameTraceRecord record;
  };

  void run(const std::stop_token& stop) {
    for (bool last = false; !last;) {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, stop, kBatchInterval, [] { return false; });
      last = stop.stop_requested();
      const std::vector<Entry> batch = std::exchange(waiting_, {});
      const std::uint64_t omitted = std::exchange(omitted_, 0);
      lock.unlock();
      if (!batch.empty() && !folder_.empty()) ignore_failure([&] { write(batch, omitted); });
    }
  }

  void write(const std::vector<Entry>& batch, std::uint64_t omitted) const {
    std::string text = omitted ? std::format("traceOverflow omitted={}\n", omitted) : "";
    for (const Entry& entry : batch) {
      text += std::format("{} atUS={} pid={} {}\n", entry.wallMS, entry.atUS, GetCurrentProcessId(),
                          screen_frame_text(entry.record));
    }
    append_to_trace(folder_, text);
  }

  const std::filesystem::path folder_ = connection_trace_path().parent_path();
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<Entry> waiting_;
  std::uint64_t omitted_ = 0;
  std::jthread thread_{[this](const std::stop_token& stop) { run(stop); }};
};

}  // namespace

void trace_screen_frame(const ScreenFrameTraceRecord& record) noexcept {
  ignore_failure([&] {
    static TraceWriter writer;
    writer.add(record);
  });
}

std::string screen_frame_text(const ScreenFrameTraceRecord& record) {
  std::string text = std::format(
      "peer={} generation={} event={} reason={} captureUS={} bytes={} key={:d} queuedFrames={} "
      "queuedBytes={} queueAgeUS={}",
      record.peer, record.generation, record.event, record.reason,
      record.capturedAt.time_since_epoch().count(), record.bytes, record.key, record.queuedFrames,
      record.queuedBytes, record.queueAge.count());
  if (record.work.count() != 0) text += std::format(" workUS={}", record.work.count());
  if (record.sampleSeconds > 0) {
    text += std::format(" encodedFPS={:g} sentFPS={:g} bitrateBps={:g} sampleSeconds={:g}",
                        record.encodedFPS, record.sentFPS, record.bitrateBps, record.sampleSeconds);
  }
  return text;
}

}  // namespace pelmar
