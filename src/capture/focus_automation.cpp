#include "capture/focus_automation.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/process.h"
#include "base/scope_exit.h"

namespace pelmar {
namespace {

// A hung program must not hold up the probe.
constexpr DWORD kTimeoutMs = 100;
// The tapped element and three ancestors.
constexpr int kElementsCompared = 4;

constexpr std::array kCachedProperties{
    UIA_IsEnabledPropertyId,         UIA_HasKeyboardFocusPropertyId,
    UIA_IsPasswordPropertyId,        UIA_ControlTypePropertyId,
    UIA_ValueIsReadOnlyPropertyId,   UIA_IsTextEditPatternAvailablePropertyId,
    UIA_BoundingRectanglePropertyId, UIA_IsOffscreenPropertyId};

// A tap on one of these is meant for it, also inside a text control.
constexpr std::array kPressableTypes{UIA_ButtonControlTypeId, UIA_HyperlinkControlTypeId,
                                     UIA_ListItemControlTypeId, UIA_MenuItemControlTypeId,
                                     UIA_TabItemControlTypeId};

// Empty unless the element has the property with that type. Booleans are VARIANT_TRUE or 0.
std::optional<LONG> cached_value(IUIAutomationElement& element, PROPERTYID property, VARTYPE type,
                                 bool allowDefault = false) {
  VARIANT value{};
  const ScopeExit clear([&] { VariantClear(&value); });
  if (FAILED(element.GetCachedPropertyValueEx(property, !allowDefault, &value)) ||
      value.vt != type) {
    return std::nullopt;
  }
  return type == VT_BOOL ? value.boolVal : value.lVal;
}

std::optional<bool> cached_flag(IUIAutomationElement& element, PROPERTYID property,
                                bool allowDefault = false) {
  const auto value = cached_value(element, property, VT_BOOL, allowDefault);
  return value ? std::optional(*value != VARIANT_FALSE) : std::nullopt;
}

LONG control_type(IUIAutomationElement& element) {
  return cached_value(element, UIA_ControlTypePropertyId, VT_I4).value_or(0);
}

struct Field {
  bool editable = false;
  bool password = false;
};

std::optional<Field> read_field(IUIAutomationElement& element) {
  const bool isEdit = control_type(element) == UIA_EditControlTypeId;
  const auto readOnly = cached_flag(element, UIA_ValueIsReadOnlyPropertyId);
  // Some writable edit controls leave "enabled" to its default.
  const auto enabled = cached_flag(element, UIA_IsEnabledPropertyId, isEdit && readOnly == false);
  const auto focused = cached_flag(element, UIA_HasKeyboardFocusPropertyId);
  const auto password = cached_flag(element, UIA_IsPasswordPropertyId);
  if (!enabled || !focused || !password) return std::nullopt;

  const bool takesText =
      isEdit || cached_flag(element, UIA_IsTextEditPatternAvailablePropertyId) == true;
  const bool offScreen = cached_flag(element, UIA_IsOffscreenPropertyId) == true;
  return Field{.editable = *enabled && *focused && readOnly != true && takesText && !offScreen,
               .password = *password};
}

// Left, top, width and height.
std::optional<std::array<double, 4>> caret_box(IUIAutomationElement& element) {
  ComPtr<IUIAutomationTextPattern2> pattern;
  ComPtr<IUIAutomationTextRange> range;
  BOOL active = FALSE;
  Owned<SAFEARRAY*, SafeArrayDestroy> boxes;
  if (FAILED(element.GetCurrentPatternAs(UIA_TextPattern2Id, IID_PPV_ARGS(&pattern))) || !pattern ||
      FAILED(pattern->GetCaretRange(&active, &range)) || !active || !range ||
      FAILED(range->GetBoundingRectangles(boxes.put())) || !boxes) {
    return std::nullopt;
  }
  std::array<double, 4> box{};
  VARTYPE type = VT_EMPTY;
  if (SafeArrayGetDim(boxes.get()) != 1 || FAILED(SafeArrayGetVartype(boxes.get(), &type)) ||
      type != VT_R8 || boxes.get()->rgsabound[0].cElements != box.size()) {
    return std::nullopt;
  }
  std::copy_n(static_cast<const double*>(boxes.get()->pvData), box.size(), box.begin());
  const bool finite = std::ranges::all_of(box, [](double value) { return std::isfinite(value); });
  return finite && box[2] >= 0 && box[3] > 0 ? std::optional(box) : std::nullopt;
}

void add_anchor(IUIAutomationElement& element, TextFocusSnapshot& snapshot) {
  RECT rect{};
  if (const auto caret = caret_box(element)) {
    const auto [left, top, width, height] = *caret;
    snapshot.anchorX = left + width / 2;
    snapshot.anchorY = top + height;
    snapshot.hasAnchor = snapshot.hasCaretBounds = true;
  } else if (SUCCEEDED(element.get_CachedBoundingRectangle(&rect)) && !IsRectEmpty(&rect)) {
    snapshot.anchorX = (static_cast<double>(rect.left) + rect.right) / 2;
    snapshot.anchorY = rect.bottom;
    snapshot.hasAnchor = true;
  }
}

}  // namespace

TextFocusSnapshot FocusAutomation::probe(const TextFocusQuery& query) {
  if (!is_expected_input_desktop()) return {};
  if (!started_) started_ = start();
  ComPtr<IUIAutomationElement> focused;
  if (!*started_ ||
      FAILED(automation_->GetFocusedElementBuildCache(cacheRequest_.Get(), &focused)) || !focused) {
    return {};
  }
  const auto field = read_field(*focused.Get());
  if (!field) return {};

  TextFocusSnapshot snapshot{.known = true, .editable = field->editable};
  if (snapshot.editable && query.hasPoint) {
    const auto tapped = isUnderPoint(*focused.Get(), {query.x, query.y});
    if (!tapped) return {};
    snapshot.editable = *tapped;
  }
  // The caret of a password field would give away the password's length.
  if (snapshot.editable && query.wantsAnchor && !field->password) {
    add_anchor(*focused.Get(), snapshot);
  }
  return snapshot;
}

bool FocusAutomation::start() {
  return SUCCEEDED(CoCreateInstance(__uuidof(CUIAutomation8), nullptr, CLSCTX_INPROC_SERVER,
                                    IID_PPV_ARGS(&automation_))) &&
         SUCCEEDED(automation_->put_ConnectionTimeout(kTimeoutMs)) &&
         SUCCEEDED(automation_->put_TransactionTimeout(kTimeoutMs)) &&
         SUCCEEDED(automation_->put_AutoSetFocus(FALSE)) &&
         SUCCEEDED(automation_->CreateCacheRequest(&cacheRequest_)) &&
         SUCCEEDED(cacheRequest_->put_TreeScope(TreeScope_Element)) &&
         std::ranges::all_of(kCachedProperties, [&](PROPERTYID property) {
           return SUCCEEDED(cacheRequest_->AddProperty(property));
         });
}

// Empty when UI Automation fails.
std::optional<bool> FocusAutomation::isUnderPoint(IUIAutomationElement& focused,
                                                  POINT point) const {
  ComPtr<IUIAutomationElement> element;
  ComPtr<IUIAutomationTreeWalker> walker;
  if (FAILED(automation_->ElementFromPointBuildCache(point, cacheRequest_.Get(), &element)) ||
      FAILED(automation_->get_ControlViewWalker(&walker)) || !walker) {
    return std::nullopt;
  }
  for (int compared = 1; element; ++compared) {
    BOOL same = FALSE;
    if (FAILED(automation_->CompareElements(element.Get(), &focused, &same))) return std::nullopt;
    if (same) return true;
    if (compared == kElementsCompared ||
        std::ranges::count(kPressableTypes, control_type(*element.Get())) != 0) {
      break;
    }
    ComPtr<IUIAutomationElement> parent;
    if (FAILED(walker->GetParentElementBuildCache(element.Get(), cacheRequest_.Get(), &parent))) {
      return std::nullopt;
    }
    element = std::move(parent);
  }
  return false;
}

}  // namespace pelmar
