#include "setup/readiness.h"

#include <gmock/gmock.h>

#include "base/com.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

TEST(ReadinessTexts, DescribeEachRowOnItsOwn) {
  const ReadinessProbe laptop{.inputDesktop = 1,
                              .audioOutput = 1,
                              .audioMuted = 1,
                              .network = 1,
                              .internet = 2,
                              .firewall = 2,
                              .monitorCount = 2,
                              .batteryPercent = 57,
                              .power = 2};
  const auto texts = readiness_texts(laptop);
  EXPECT_EQ(texts[0], localize(L"화면 · 모니터 ") + std::wstring(L"2") +
                          localize(L"개 감지\n영상 전송은 접속 후 확인해요."));
  EXPECT_EQ(
      texts[1],
      localize(L"소리 · 기본 출력이 음소거 상태예요.\n소리가 필요하면 소리 설정을 확인하세요."));
  EXPECT_EQ(texts[2],
            localize(L"네트워크 · 로컬 연결, 인터넷 미확인\n계정 접속에는 인터넷이 필요해요."));
  EXPECT_EQ(
      texts[3],
      localize(L"방화벽 · 꺼진 로컬 프로필이 있어요.\n보안을 끄지 않고 앱 허용을 확인하세요."));
  EXPECT_EQ(texts[4], localize(L"전원 · 배터리로 사용 중이에요.") + std::wstring(L" (57%)") +
                          localize(L"\n잠금·덮개 동작은 Windows 설정을 따라요."));

  const auto locked = readiness_texts({.inputDesktop = 2, .audioOutput = 2, .monitorCount = 1});
  EXPECT_EQ(locked[0],
            localize(L"화면 · Windows 잠금 또는 보안 화면\n일반 바탕 화면으로 돌아와 주세요."));
  EXPECT_EQ(locked[1],
            localize(L"소리 · 기본 출력 장치 없음\nWindows에서 출력 장치를 선택하세요."));
  EXPECT_EQ(locked[2], localize(L"네트워크 · 상태를 확인하지 못했어요."));
  EXPECT_EQ(locked[4], localize(L"전원 · 전원 공급 상태 미확인") +
                           std::wstring(localize(L"\n잠금·덮개 동작은 Windows 설정을 따라요.")));
}

TEST(ReadinessProbe, SeesThisPCsDesktopAndMonitors) {
  const ComApartment apartment(COINIT_MULTITHREADED);
  const ReadinessProbe probe = probe_readiness();
  EXPECT_EQ(probe.inputDesktop, 1);
  EXPECT_GE(probe.monitorCount, 1);
  EXPECT_GE(probe.batteryPercent, -1);
  EXPECT_LE(probe.batteryPercent, 100);
}

}  // namespace
}  // namespace pelmar
