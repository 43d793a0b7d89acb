#include "shell/update_flow.h"

#include <gtest/gtest.h>

#include "base/ui.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

struct StagedUpdate : UpdateService {
  explicit StagedUpdate(int& launches) : launches(launches) {}
  State state() const override { return {.available = true, .staged = true, .stagedId = "id"}; }
  void check(bool) override {}
  void download() override {}
  bool launch_update_helper(const std::string&, bool) override {
    ++launches;
    return true;
  }
  int& launches;
};

struct RecordingRuntime : AccountRuntime {
  explicit RecordingRuntime(std::vector<std::string>& posted) : posted(posted) {}
  void post(Json command) override { posted.push_back(command.at("type")); }
  std::unique_ptr<OutboundViewer> offeredViewer() override { return nullptr; }
  std::vector<std::string>& posted;
};

HWND find_descendant(HWND parent, const std::function<bool(HWND)>& wanted) {
  struct Search {
    const std::function<bool(HWND)>& wanted;
    HWND found = nullptr;
  } search{wanted};
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM context) {
        auto& search = *reinterpret_cast<Search*>(context);
        if (!search.wanted(child)) return TRUE;
        search.found = child;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

class UpdatePreparation : public testing::Test {
 protected:
  UpdatePreparation() {
    account.attach(std::make_unique<RecordingRuntime>(posted));
    features.makeUpdater = [this](HWND, UINT) { return std::make_unique<StagedUpdate>(launches); };
    flow.start(features, window);
  }
  ~UpdatePreparation() override { DestroyWindow(window); }

  bool updateButtonEnabled() const {
    const HWND button = find_descendant(window, [](HWND child) {
      return GetDlgCtrlID(child) == static_cast<int>(Command::update);
    });
    return button && IsWindowEnabled(button);
  }
  bool shows(const wchar_t* key) const {
    const std::wstring text = localize(key);
    return find_descendant(window, [&](HWND child) { return window_text(child) == text; });
  }

  HWND window = CreateWindowExW(0, L"STATIC", L"Pelmar", WS_OVERLAPPEDWINDOW, 0, 0, 960, 680,
                                nullptr, nullptr, nullptr, nullptr);
  WindowPages pages{window, Page::settings};
  AccountClient account{window, pages};
  ViewerHost viewer{pages, account};
  UpdateFlow flow{pages, account, viewer, /*serviceHost=*/false};
  Features features;
  std::vector<std::string> posted;
  int launches = 0;
};

TEST_F(UpdatePreparation, GivesUpAfterThirtySecondsAndALateAnswerInstallsNothing) {
  const TimePoint start = monotonic_now();
  flow.onButton(start);
  ASSERT_EQ(posted, std::vector<std::string>{"prepareUpdate"});
  EXPECT_TRUE(flow.preparing());
  EXPECT_FALSE(updateButtonEnabled());

  flow.tick(start + Seconds(30) - Microseconds(1));
  EXPECT_TRUE(flow.preparing());
  EXPECT_EQ(posted.size(), 1u);

  // The account runtime never answered: the window gets its commands back.
  flow.tick(start + Seconds(30));
  EXPECT_FALSE(flow.preparing());
  EXPECT_EQ(posted.back(), "cancelUpdate");
  EXPECT_TRUE(updateButtonEnabled());
  EXPECT_TRUE(shows(L"업데이트 준비가 늦어 취소했어요. 다시 시도해 주세요."));
  flow.tick(start + Seconds(60));
  EXPECT_EQ(posted.size(), 2u) << "cancelled once";

  // An acceptance after the time-out is withdrawn, not installed.
  EXPECT_FALSE(flow.onPreparation({{"type", "updatePreparation"}, {"accepted", true}}));
  EXPECT_EQ(posted.back(), "cancelUpdate");
  EXPECT_EQ(launches, 0);

  // A new attempt has its own thirty seconds, and an answer in time installs.
  const TimePoint again = start + Seconds(90);
  flow.onButton(again);
  flow.tick(again + Seconds(29));
  EXPECT_TRUE(flow.onPreparation({{"type", "updatePreparation"}, {"accepted", true}}));
  EXPECT_EQ(launches, 1);
}

}  // namespace
}  // namespace pelmar
