// UI Automation's view of the keyboard focus.
// Setting "focus": {"focused": element, "tapped": [element, its parent, ...]}, where the ancestry
// of the element under any point may name "focused". An element has any of "type", "enabled",
// "focus", "password", "readOnly", "textEdit", "offScreen", "rect", "caret" and "slowMs": how
// long its provider takes to answer.
//
// A provider that does not answer within the transaction time-out fails the call with
// UIA_E_TIMEOUT once that has passed. TransactionTimeout is "the length of time that UI
// Automation will wait for a provider to respond to a client request", 20 seconds unless the
// client sets it (learn.microsoft.com/en-us/windows/win32/api/uiautomationclient/
// nf-uiautomationclient-iuiautomation2-put_transactiontimeout).
#include <windows.h>

#include <ole2.h>
#include <uiautomationclient.h>

#include <set>

#include "rig/windows/stand_in/sparse_object.h"

namespace stand_in {
namespace {

// Plays UI Automation to a COM client from the "focus" setting. create_instance hands out an
// Automation, whose lookups of the focused or tapped element, like a Walker's step to a parent,
// end in Element::find. That waits as long as the element's provider would, then builds an Element
// with its own copy of the description, the requested property ids and the time limit. Later reads
// of properties, rectangle and caret answer from that copy, without waiting or reading the setting
// again.
struct CacheRequest : SparseObject<CacheRequest> {
  static void fill(void* object) {
    // The plus turns the lambda into a plain function pointer; put_method could not deduce its
    // Function from the lambda itself.
    put_method(object, &IUIAutomationCacheRequest::put_TreeScope, +[] { return S_OK; });
    put_method(
        object, &IUIAutomationCacheRequest::AddProperty,
        +[](CacheRequest* self, PROPERTYID id) { return self->properties.insert(id), S_OK; });
  }

  // Copied into each Element when it is built, so a property added afterwards does not reach
  // elements already handed out.
  std::set<PROPERTYID> properties;
};

struct CaretRange : SparseObject<CaretRange> {
  static void fill(void* object) {
    put_method(object, &IUIAutomationTextRange::GetBoundingRectangles, rectangles);
  }

  static HRESULT WINAPI rectangles(CaretRange* self, SAFEARRAY** result) {
    *result = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(self->box.size()));
    // A vector's elements lie side by side from pvData, and VT_R8 makes each one a double, so the
    // box is copied straight in. An empty box gives an empty array.
    std::ranges::copy(self->box, static_cast<double*>((*result)->pvData));
    return S_OK;
  }

  std::vector<double> box;
};

struct TextPattern : SparseObject<TextPattern> {
  static void fill(void* object) {
    put_method(object, &IUIAutomationTextPattern2::GetCaretRange, caret);
  }

  static HRESULT WINAPI caret(TextPattern* self, BOOL* active, void** range) {
    *active = TRUE;
    return CaretRange::create(range, self->box);
  }

  std::vector<double> box;
};

// The top bit is set, so FAILED holds and find returns this code in place of an element.
constexpr HRESULT kTimedOut = static_cast<HRESULT>(0x80131505);
constexpr DWORD kDefaultTransactionMs = 20000;

// How the provider of `description` answers within `limit`: S_OK after its time, or the time-out.
HRESULT answer(const Json& description, DWORD limit) {
  // value() throws on anything but an object, hence the check; other descriptions answer at once.
  const DWORD slow = description.is_object() ? description.value("slowMs", 0u) : 0u;
  // Exactly at the limit still succeeds: with a limit of 20000, a slowMs of 20000 waits in full
  // and returns S_OK, while 25000 fails after 20000.
  if (slow > limit) {
    Sleep(limit);
    return kTimedOut;
  }
  Sleep(slow);
  return S_OK;
}

struct Element : SparseObject<Element> {
  static void fill(void* object) {
    put_method(object, &IUIAutomationElement::GetCachedPropertyValueEx, value);
    put_method(object, &IUIAutomationElement::get_CachedBoundingRectangle, rectangle);
    put_method(object, &IUIAutomationElement::GetCurrentPatternAs, pattern);
  }

  // S_OK with a null result means that there is no such element, and comes without a wait. The
  // string "focused" stands for the setting's "focused" entry, which is looked up before answering
  // so that its own slowMs counts.
  static HRESULT find(const Json& description, std::size_t depth, CacheRequest* request,
                      DWORD limit, void** result) {
    *result = nullptr;
    if (description.is_null()) return S_OK;
    const bool isFocused = description == "focused";
    const Json element = isFocused ? setting("focus").at("focused") : description;
    if (const HRESULT answered = answer(element, limit); FAILED(answered)) return answered;
    return create(result, element, isFocused, depth, request->properties, limit);
  }

  // Indexing a non-const Json past the end of an array yields null, so with two entries in
  // "tapped", depth 2 finds no element and a walk upwards ends there. A missing setting ends the
  // same way. The reference points into a temporary that lives until find returns.
  static HRESULT tapped(std::size_t depth, CacheRequest* request, DWORD limit, void** result) {
    return find(setting("focus")["tapped"][depth], depth, request, limit, result);
  }

  static HRESULT WINAPI value(Element* self, PROPERTYID id, BOOL ignoreDefault, VARIANT* result) {
    static const std::map<PROPERTYID, const char*> names{
        {UIA_ControlTypePropertyId, "type"},
        {UIA_IsEnabledPropertyId, "enabled"},
        {UIA_HasKeyboardFocusPropertyId, "focus"},
        {UIA_IsPasswordPropertyId, "password"},
        {UIA_ValueIsReadOnlyPropertyId, "readOnly"},
        {UIA_IsTextEditPatternAvailablePropertyId, "textEdit"},
        {UIA_IsOffscreenPropertyId, "offScreen"}};
    // The rectangle's id is absent from `names`, so it is refused here even when cached; it is
    // read through get_CachedBoundingRectangle.
    if (!self->cached.contains(id) || !names.contains(id)) {
      return refuse(E_INVALIDARG, "A property that is not in the cache");
    }
    const Json found = self->description.value(names.at(id), Json());
    *result = {};
    // The JSON type picks the variant's type: a number, such as "type", becomes VT_I4, and the
    // rest VT_BOOL. A missing entry reads as false unless the caller ignores defaults, when it
    // gets a VT_UNKNOWN whose pointer is null.
    if (found.is_number()) {
      result->vt = VT_I4;
      result->lVal = found;
    } else if (found.is_null() && ignoreDefault) {
      // In place of the "not supported" object.
      result->vt = VT_UNKNOWN;
    } else {
      result->vt = VT_BOOL;
      result->boolVal = found == true ? VARIANT_TRUE : VARIANT_FALSE;
    }
    return S_OK;
  }

  static HRESULT WINAPI rectangle(Element* self, RECT* result) {
    if (!self->cached.contains(UIA_BoundingRectanglePropertyId)) {
      return refuse(E_INVALIDARG, "A rectangle that is not in the cache");
    }
    // In RECT's order of left, top, right, bottom; an element without "rect" has four zeros.
    const auto sides = self->description.value("rect", std::array<LONG, 4>{});
    *result = {sides[0], sides[1], sides[2], sides[3]};
    return S_OK;
  }

  static HRESULT WINAPI pattern(Element* self, PATTERNID id, REFIID, void** result) {
    *result = nullptr;
    // An unsupported pattern is a success with a null result, so callers have to check the pointer
    // as well as the HRESULT.
    if (id != UIA_TextPattern2Id || !self->description.contains("caret")) return S_OK;
    return TextPattern::create(result, self->description["caret"].get<std::vector<double>>());
  }

  // create() initialises these in order of declaration, so their order must match the arguments
  // that find passes.
  Json description;
  bool isFocused;
  std::size_t depth;
  std::set<PROPERTYID> cached;
  DWORD limit;
};

struct Walker : SparseObject<Walker> {
  static void fill(void* object) {
    put_method(object, &IUIAutomationTreeWalker::GetParentElementBuildCache, parent);
  }

  // The walker keeps no state: the child carries its place in "tapped" and the time limit. From an
  // element at depth 0, the parent is tapped[1].
  static HRESULT WINAPI parent(Walker*, Element* child, CacheRequest* request, void** result) {
    return Element::tapped(child->depth + 1, request, child->limit, result);
  }
};

struct Automation : SparseObject<Automation> {
  static void fill(void* object) {
    using Api = IUIAutomation2;
    put_method(object, &Api::put_ConnectionTimeout, setConnectionTimeout);
    put_method(object, &Api::put_TransactionTimeout, setTransactionTimeout);
    put_method(object, &Api::put_AutoSetFocus, +[] { return S_OK; });
    put_method(
        object, &Api::CreateCacheRequest,
        +[](void*, void** result) { return CacheRequest::create(result); });
    put_method(
        object, &Api::get_ControlViewWalker,
        +[](void*, void** result) { return Walker::create(result); });
    put_method(object, &Api::GetFocusedElementBuildCache, focused);
    put_method(object, &Api::ElementFromPointBuildCache, atPoint);
    put_method(object, &Api::CompareElements, compare);
  }

  // Checked but not stored, as nothing here simulates connecting: 49 is refused, 50 accepted.
  static HRESULT WINAPI setConnectionTimeout(void*, DWORD milliseconds) {
    return milliseconds < 50 ? refuse(E_INVALIDARG, "A UI Automation time-out below 50 ms") : S_OK;
  }

  static HRESULT WINAPI setTransactionTimeout(Automation* self, DWORD milliseconds) {
    if (milliseconds < 50) return refuse(E_INVALIDARG, "A UI Automation time-out below 50 ms");
    // Applies to lookups from now on. Elements already found keep the limit that they were built
    // with, and so do walks to their parents.
    self->transactionMs = milliseconds;
    return S_OK;
  }

  static HRESULT WINAPI focused(Automation* self, CacheRequest* request, void** result) {
    // Without a "focus" setting nothing has the focus, and the caller gets S_OK with a null
    // element.
    return Element::find(setting("focus").is_null() ? Json() : Json("focused"), 0, request,
                         self->transactionMs, result);
  }

  static HRESULT WINAPI atPoint(Automation* self, POINT, CacheRequest* request, void** result) {
    return Element::tapped(0, request, self->transactionMs, result);
  }

  DWORD transactionMs = kDefaultTransactionMs;

  // The focused element equals itself at whatever depth it was reached, say 0 through the focus
  // and 2 through a walk. Two others are the same when their depths match; a focused and an
  // unfocused one never are.
  static HRESULT WINAPI compare(void*, Element* left, Element* right, BOOL* same) {
    *same = left->isFocused == right->isFocused && (left->isFocused || left->depth == right->depth);
    return S_OK;
  }
};

// Null until install has run, in which case create_instance falls back on CoCreateInstance itself.
decltype(CoCreateInstance)* otherClasses;

HRESULT WINAPI create_instance(REFCLSID type, IUnknown* outer, DWORD context, REFIID id,
                               void** result) {
  // Both ids must match, since the Automation's table is filled for IUIAutomation2; any other pair
  // is passed on unchanged.
  if (type == __uuidof(CUIAutomation8) && id == __uuidof(IUIAutomation2)) {
    return Automation::create(result);
  }
  return (otherClasses ? otherClasses : CoCreateInstance)(type, outer, context, id, result);
}

void install() { otherClasses = replace_import("CoCreateInstance", create_instance); }

const Facility facility(install);

}  // namespace
}  // namespace stand_in
