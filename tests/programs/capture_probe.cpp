// Lets a scenario run the screen capture and look at what it delivers.
#include <fstream>

#include "api/video/video_frame.h"
#include "base/check.h"
#include "base/unicode.h"
#include "capture/desktop_source.h"
#include "capture/focus_automation.h"
#include "capture/lock_enrollment_prompt.h"
#include "capture/texture_frame.h"
#include "display/monitors.h"
#include "display/topology_snapshot.h"
#include "rig/windows/agent/serve.h"

using namespace pelmar;
using Json = nlohmann::json;

namespace {

struct Consumer : webrtc::VideoSinkInterface<webrtc::VideoFrame> {
  void OnFrame(const webrtc::VideoFrame& frame) override {
    const std::scoped_lock lock(mutex);
    ++frames;
    if (!held.empty() && held.back() == frame.video_frame_buffer()) return;
    ++buffers;
    if (!hoarding) held.clear();
    held.push_back(frame.video_frame_buffer());
  }

  std::mutex mutex;
  std::vector<webrtc::scoped_refptr<webrtc::VideoFrameBuffer>> held;
  std::vector<std::string> faults;
  bool hoarding = false;
  int frames = 0;
  int buffers = 0;
};

// A desktop agent that sees a plain blue lock screen.
struct BlueLockScreen : SecureDesktopSource {
  bool promptVisible() override { return false; }
  bool agentAvailable() override { return true; }
  std::optional<Frame> secure_desktop_frame(const RECT& rect) override {
    pixels.assign(width_of(rect) * height_of(rect), 0xFF0000FF);
    return Frame{pixels.data(), static_cast<std::uint32_t>(4 * width_of(rect))};
  }

  std::vector<std::uint32_t> pixels;
};

Json save_picture(const GpuDevice& gpu, ID3D11Texture2D& texture) {
  D3D11_TEXTURE2D_DESC description{};
  texture.GetDesc(&description);
  description.Usage = D3D11_USAGE_STAGING;
  description.BindFlags = 0;
  description.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ComPtr<ID3D11Texture2D> staging;
  check_hr(gpu.device()->CreateTexture2D(&description, nullptr, &staging), "Staging texture");

  const std::scoped_lock lock(gpu.contextLock());
  gpu.context()->CopyResource(staging.Get(), &texture);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  check_hr(gpu.context()->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped), "Map");
  std::ofstream file(R"(C:\picture)", std::ios::binary);
  for (UINT y = 0; y < description.Height; ++y) {
    file.write(static_cast<const char*>(mapped.pData) + y * mapped.RowPitch, 4 * description.Width);
  }
  gpu.context()->Unmap(staging.Get(), 0);
  return {description.Width, description.Height, description.Format};
}

Json describe_topology() {
  const std::wstring device = LR"(\\.\DISPLAY1)";
  const DisplaySourceTargets display = display_source_targets(device);
  Json targets = Json::array();
  for (const DisplayEndpoint& target : display.targets) targets.push_back(target.id);
  const auto topology = capture_display_topology(device, false);
  return {{"targets", targets},
          {"monitor", !monitor_device_path(display).empty()},
          {"physical", physical_display_state()},
          {"only", wide_to_utf8(display_device_for_id()) == wide_to_utf8(device)},
          {"outputs", enumerate_desktop_outputs().size()},
          {"width", topology ? display_path_entry(*topology).sourceWidth : 0}};
}

}  // namespace

int main() {
  Consumer consumer;
  std::shared_ptr<GpuDevice> gpu;
  webrtc::scoped_refptr<DesktopSource> source;

  const auto action = [](auto work) {
    return [work](const Json& request) -> Json { return work(request), nullptr; };
  };
  rig::Operations operations;
  operations["open"] = action([&](const Json& request) {
    source = nullptr;
    consumer.held.clear();
    gpu = make_gpu_device(utf8_to_wide(request.value("device", "")));
  });
  operations["start"] = action([&](const Json& request) {
    source = make_desktop_source(
        gpu, {.preferGraphicsCapture = request.value("prefer_graphics_capture", false),
              .secureDesktop =
                  request.value("agent", false) ? std::make_shared<BlueLockScreen>() : nullptr});
    source->AddOrUpdateSink(&consumer, {});
    const auto onFault = [&](const std::string& text) {
      const std::scoped_lock lock(consumer.mutex);
      consumer.faults.push_back(text);
    };
    source->Start({.onFault = onFault,
                   .fps = request.value("fps", 30),
                   .afterDisplayFit = request.value("after_fit", false),
                   .outputPQ = request.value("pq", false)});
  });
  operations["stop"] = action([&](const Json&) { source->Stop(); });
  operations["state"] = [&](const Json&) -> Json {
    const std::scoped_lock lock(consumer.mutex);
    return {{"frames", consumer.frames},
            {"buffers", consumer.buffers},
            {"faults", consumer.faults},
            {"pointer", source->pointerState()}};
  };
  operations["picture"] = [&](const Json&) -> Json {
    std::unique_lock lock(consumer.mutex);
    if (consumer.held.empty()) return nullptr;
    const auto buffer = consumer.held.back();
    lock.unlock();
    return save_picture(*gpu, *static_cast<TextureFrame&>(*buffer).texture());
  };
  operations["hoard"] = action([&](const Json& request) {
    const std::scoped_lock lock(consumer.mutex);
    consumer.hoarding = request.at("on");
    if (!consumer.hoarding) consumer.held.clear();
  });
  operations["input"] = action([&](const Json&) { source->countInput(); });
  operations["resize"] = action([&](const Json& request) {
    DEVMODEW mode{.dmSize = sizeof mode, .dmFields = DM_PELSWIDTH | DM_PELSHEIGHT};
    mode.dmPelsWidth = request.at("width");
    mode.dmPelsHeight = request.at("height");
    require(ChangeDisplaySettingsW(&mode, 0) == DISP_CHANGE_SUCCESSFUL, "No such mode");
  });
  operations["refresh"] = action([&](const Json&) { gpu->refreshOutput(); });
  operations["probe"] = [&](const Json&) -> Json { return gpu->probeDesktopFrame(); };
  operations["topology"] = [&](const Json&) { return describe_topology(); };
  operations["focus"] = [&](const Json& request) -> Json {
    const ComApartment apartment;
    const TextFocusSnapshot found =
        FocusAutomation().probe({.hasPoint = request.at("tap"), .wantsAnchor = true});
    if (found.hasAnchor) return {found.anchorX, found.anchorY, found.hasCaretBounds};
    return !found.known ? "unknown" : found.editable ? "editable" : "not editable";
  };
  // Draws the enrollment prompt as a viewer would see it on a 1280 × 720 output.
  operations["prompt"] = [&](const Json& request) -> Json {
    LockEnrollmentPrompt& prompt = LockEnrollmentPrompt::instance();
    prompt.show(L"user", request.value("attempts", 5), request.value("choice", false),
                request.value("method", 0));
    if (request.contains("screen")) {
      std::vector<INPUT> enter(1, INPUT{.type = INPUT_KEYBOARD});
      enter[0].ki.wVk = VK_RETURN;
      prompt.handleInput(enter.data(), 1);
    }
    std::vector<INPUT> keys;
    for (const wchar_t unit : utf8_to_wide(request.value("type", ""))) {
      INPUT record{.type = INPUT_KEYBOARD};
      record.ki = {.wScan = static_cast<WORD>(unit), .dwFlags = KEYEVENTF_UNICODE};
      keys.push_back(record);
    }
    if (!keys.empty()) prompt.handleInput(keys.data(), static_cast<std::uint32_t>(keys.size()));
    if (request.contains("wrong")) prompt.setAttemptsLeft(request["wrong"]);
    if (request.contains("message"))
      prompt.setMessage(utf8_to_wide(request["message"].get<std::string>()));
    if (request.contains("error"))
      prompt.setError(utf8_to_wide(request["error"].get<std::string>()));
    const RECT rect{0, 0, 1280, 720};
    const auto* pixels = static_cast<const char*>(render_enrollment_prompt(prompt, rect));
    require(pixels != nullptr, "No prompt");
    std::ofstream(R"(C:\prompt)", std::ios::binary).write(pixels, 1280 * 720 * 4);
    Json regions = Json::array();
    for (const PromptRegion& region : prompt.regions()) {
      regions.push_back(
          {region.id, region.rect.left, region.rect.top, region.rect.right, region.rect.bottom});
    }
    prompt.reset();
    return regions;
  };
  rig::serve(operations);
}
