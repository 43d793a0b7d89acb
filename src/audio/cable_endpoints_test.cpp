#include "audio/cable_endpoints.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelmar {
namespace {

using Values = std::vector<std::pair<PROPERTYKEY, PROPVARIANT>>;

// An endpoint of one data flow, whose property store holds what the test gives it.
class FakeEndpoint final : public IMMDevice, public IMMEndpoint, public IPropertyStore {
 public:
  FakeEndpoint(EDataFlow flow, Values values, bool storeOpens = true)
      : flow_(flow), values_(std::move(values)), storeOpens_(storeOpens) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
    if (id == __uuidof(IUnknown) || id == __uuidof(IMMDevice)) {
      *object = static_cast<IMMDevice*>(this);
    } else if (id == __uuidof(IMMEndpoint)) {
      *object = static_cast<IMMEndpoint*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override { return --references; }

  HRESULT STDMETHODCALLTYPE Activate(REFIID, DWORD, PROPVARIANT*, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** store) override {
    if (!storeOpens_ || access != STGM_READ) return E_ACCESSDENIED;
    AddRef();
    *store = this;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetState(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDataFlow(EDataFlow* flow) override {
    *flow = flow_;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetCount(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    for (const auto& [stored, held] : values_)
      if (stored.fmtid == key.fmtid && stored.pid == key.pid) return PropVariantCopy(value, &held);
    return E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Commit() override { return E_NOTIMPL; }

  ULONG references = 1;

 private:
  EDataFlow flow_;
  Values values_;
  bool storeOpens_;
};

PROPVARIANT text_value(const wchar_t* text) {
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_LPWSTR;
  value.pwszVal = const_cast<wchar_t*>(text);
  return value;
}

TEST(CableEndpoints, NamesAreReadOnlyFromAnEndpointOfTheAskedFlow) {
  PROPVARIANT number;
  PropVariantInit(&number);
  number.vt = VT_UI4;
  number.ulVal = 7;
  const Values all = {{kInterfaceFriendlyName, text_value(L"Interface")},
                      {kDeviceDescription, text_value(L"Description")},
                      {kDeviceFriendlyName, text_value(L"Friendly")}};
  const Values unnamed(all.begin(), all.end() - 1);
  Values numbered = all;
  numbered[1].second = number;

  FakeEndpoint capture(eCapture, all);
  const AudioEndpointNames names = audio_endpoint_names(&capture, eCapture);
  EXPECT_EQ(names.interfaceName, L"Interface");
  EXPECT_EQ(names.description, L"Description");
  EXPECT_EQ(names.friendlyName, L"Friendly");
  EXPECT_EQ(capture.references, 1U) << "every interface is released";

  FakeEndpoint withoutName(eCapture, unnamed);
  EXPECT_EQ(audio_endpoint_names(&withoutName, eCapture).friendlyName, L"");
  EXPECT_EQ(audio_endpoint_names(&withoutName, eCapture).description, L"Description");
  FakeEndpoint withNumber(eCapture, numbered);
  EXPECT_EQ(audio_endpoint_names(&withNumber, eCapture).description, L"");

  FakeEndpoint render(eRender, all);
  FakeEndpoint closed(eCapture, all, false);
  for (const auto& [device, flow] : std::initializer_list<std::pair<IMMDevice*, EDataFlow>>{
           {nullptr, eCapture}, {&render, eCapture}, {&capture, eRender}, {&closed, eCapture}}) {
    const AudioEndpointNames none = audio_endpoint_names(device, flow);
    EXPECT_TRUE(none.interfaceName.empty() && none.description.empty() &&
                none.friendlyName.empty());
  }
  EXPECT_EQ(render.references, 1U);
  EXPECT_EQ(closed.references, 1U);
}

TEST(CableEndpoints, AreKnownByTheDriversNamesWhateverTheirLabel) {
  struct Case {
    AudioEndpointNames names;
    EDataFlow flow;
    bool accept16;
    bool cable;
  };
  const Case cases[] = {
      {{L"VB-Audio Virtual Cable", L"CABLE Output", kCableOutputName}, eCapture, false, true},
      // Relabelled: the interface name still tells.
      {{L"vb-audio virtual cable", L"Pelmar Microphone", L"Pelmar Microphone (VB)"},
       eCapture,
       false,
       true},
      {{L"", L"", L"cable output (vb-audio virtual cable)"}, eCapture, false, true},
      {{L"Realtek Audio", L"Microphone", kCableOutputName}, eCapture, false, false},
      {{L"", L"", kCableInputName}, eRender, false, true},
      {{L"VB-Audio Virtual Cable", L"CABLE Input", kCable16ChannelInputName},
       eRender,
       false,
       false},
      {{L"VB-Audio Virtual Cable", L"CABLE Input", kCable16ChannelInputName}, eRender, true, true},
      {{L"Realtek Audio", L"Speakers", kCableInputName}, eRender, false, false},
      {{L"VB-Audio Virtual Cable", L"CABLE Input", kCableInputName}, eAll, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.names.friendlyName.size() << " " << c.flow);
    EXPECT_EQ(cable_names_match(c.names, c.flow, c.accept16), c.cable);
  }

  EXPECT_TRUE(is_cable_output({L"VB-AUDIO VIRTUAL CABLE", L"CABLE Output", kCableOutputName}));
  EXPECT_FALSE(
      is_cable_output({L"VB-Audio Virtual Cable", L"Pelmar Microphone", kCableOutputName}));
  EXPECT_FALSE(is_cable_output(
      {L"VB-Audio Virtual Cable", L"CABLE Output", L"cable output (VB-Audio Virtual Cable)"}));
}

}  // namespace
}  // namespace pelmar
