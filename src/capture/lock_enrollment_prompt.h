#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The lock-screen enrollment prompt that the application draws in place of the secure desktop:
// its one shared state, the viewer's input into it, and its drawing. The account thread shows it
// and takes its results, the injecting thread feeds it input, and the capture thread draws it.
namespace pelmar {

// A control of the drawn prompt, in frame pixels; right and bottom are exclusive.
struct PromptRegion {
  std::uint32_t id = 0;
  RECT rect{};
};

enum PromptRegionId : std::uint32_t {
  kRegionRegister = 1,
  kRegionLater = 2,
  kRegionShowPassword = 3,
  kRegionClose = 4,
  kRegionContinue = 5,
  kRegionDontAskAgain = 6,
  kRegionWindowsHello = 7,
  kRegionPasswordInstead = 8,
};

enum PromptScreen : std::int32_t {
  kScreenChoose = 0,
  kScreenWindowsHello = 1,
  kScreenNoPassword = 2,
  kScreenPassword = 3,
  kScreenChecking = 4,
  kScreenWrongPassword = 5,
  kScreenFinal = 6,
};

enum PromptMethod : std::int32_t { kMethodPassword = 0, kMethodWindowsHello = 1, kMethodNone = 2 };
enum PromptChoice : std::int32_t { kChoiceWindowsHello = 1, kChoiceWithoutPassword = 2 };

constexpr std::size_t kPromptPasswordUnits = 256;

// What the prompt shows, apart from the typed password.
struct PromptView {
  std::int32_t screen = kScreenPassword;
  std::wstring title;
  std::wstring subtitle;
  std::wstring message;
  std::int32_t attemptsLeft = 0;
  bool choiceOffered = false;
  bool showText = false;
  bool dontAskAgain = false;
  bool pointerKnown = false;
  // In frame pixels in a snapshot; the prompt's own copy is in desktop pixels.
  POINT pointer{};
  std::uint64_t generation = 0;
  std::uint64_t pointerEvents = 0;
};

class LockEnrollmentPrompt {
 public:
  // What a drawing needs, copied under the lock. Its password is wiped by the drawing.
  struct Snapshot : PromptView {
    std::wstring typed;
  };

  static LockEnrollmentPrompt& instance();

  LockEnrollmentPrompt();
  ~LockEnrollmentPrompt();
  LockEnrollmentPrompt(const LockEnrollmentPrompt&) = delete;
  LockEnrollmentPrompt& operator=(const LockEnrollmentPrompt&) = delete;

  void show(std::wstring title, std::int32_t attemptsLeft, bool choiceOffered, std::int32_t method);
  bool visible();
  bool active();
  void reset();
  // These act only while the prompt is active.
  void setMessage(std::wstring text);
  void setError(std::wstring text);
  void setAttemptsLeft(std::int32_t count);
  void dismiss();
  std::optional<std::int32_t> takeChoice();
  bool takeCloseRequest();
  // The submitted password, once. The prompt keeps no copy.
  std::optional<std::wstring> takePassword();
  bool dontAskAgain();
  std::int32_t screen();

  // The viewer's INPUT records while the prompt is shown.
  void handleInput(const INPUT* records, std::uint32_t count);

  // For the drawing: the state with the pointer in frame coordinates, or nothing while the prompt
  // is not visible. Sets the frame's origin in desktop coordinates.
  std::optional<Snapshot> snapshotFor(POINT origin);
  void replaceRegions(std::vector<PromptRegion> regions);
  std::vector<PromptRegion> regions();

  // What the drawing keeps between calls; the capture thread's alone.
  struct RenderCache;
  RenderCache& renderCache() { return *renderCache_; }

 private:
  // The caller holds the mutex.
  void handleKey(WORD vk, WORD scan, DWORD flags);
  void activateRegion(std::uint32_t id);
  void submitPassword();
  std::uint32_t regionAtPointer() const;
  void typeUnit(wchar_t unit);
  void clearTyped();
  void bump() { ++view_.generation; }
  void goToMethodScreen();

  std::mutex mutex_;
  bool active_ = false;
  PromptView view_;
  std::wstring typed_;
  std::optional<std::wstring> entered_;
  bool closeRequested_ = false;
  bool dismissed_ = false;
  std::int32_t method_ = kMethodPassword;
  std::int32_t choice_ = 0;
  bool choiceValid_ = false;

  bool shiftHeld_ = false;
  bool capsLock_ = false;
  bool controlHeld_ = false;
  bool altHeld_ = false;
  POINT origin_{};
  std::uint32_t pressedRegion = 0;
  std::vector<PromptRegion> regions_;

  std::unique_ptr<RenderCache> renderCache_;
};

// The prompt drawn for a rectangle of the desktop: top-down BGRA rows of 4 × width bytes,
// readable until the next call, or null. Capture thread only.
const void* render_enrollment_prompt(LockEnrollmentPrompt& prompt, const RECT& rect);
// Draws the snapshot into the prompt's surface and replaces its regions.
void drawLockEnrollmentPrompt(LockEnrollmentPrompt& prompt,
                              const LockEnrollmentPrompt::Snapshot& state, bool caretOn);

// Under HKEY_CURRENT_USER: one DWORD 1 for each viewer key id that is not to be asked again.
constexpr const wchar_t* kLockEnrollHiddenKey =
    L"Software\\PelmarWindows\\Preferences\\LockEnrollHidden";

// Remembers that the prompt is not to be offered to this viewer again.
bool lock_enroll_hidden(const std::string& viewerKeyId);

// Lets the desktop agent's client route the viewer's input and the secure-desktop picture to the
// prompt while it is shown.
void connect_enrollment_prompt();

}  // namespace pelmar
