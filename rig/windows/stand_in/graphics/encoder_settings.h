#pragma once

#include <windows.h>

#include <icodecapi.h>

#include <map>
#include <mutex>
#include <string>

namespace stand_in {

// The ICodecAPI of an encoder, all but IUnknown. Any thread.
// Setting "encoder-refuses": names of the settings that it does not support. "encoder-ignores":
// names of those whose writes it answers with S_OK and forgets. "encoder-clamps": {name: [lowest,
// highest]}, limits of the driver's own within the range that it reports, to which it brings a
// value that it is given. "encoder-static" (default ["rateControl"]): those that are static.
// A static property cannot change "given the codec's current configuration" once the media types
// are set: IsModifiable answers S_FALSE (learn.microsoft.com/en-us/windows/win32/api/strmif/
// nf-strmif-icodecapi-ismodifiable), and a value written then takes effect "only after a set
// media type", as Microsoft's page of CODECAPI_AVEncCommonRateControlMode says of that static
// property; until then the old one reads back.
// Event "encoder-setting", with "name" and "value", when a value takes effect.
class EncoderSettings : public ICodecAPI {
 public:
  HRESULT WINAPI IsSupported(const GUID* api) override;
  HRESULT WINAPI IsModifiable(const GUID* api) override;
  HRESULT WINAPI GetParameterRange(const GUID* api, VARIANT* lowest, VARIANT* highest,
                                   VARIANT* step) override;
  HRESULT WINAPI GetDefaultValue(const GUID* api, VARIANT* value) override;
  HRESULT WINAPI GetValue(const GUID* api, VARIANT* value) override;
  HRESULT WINAPI SetValue(const GUID* api, VARIANT* value) override;

  HRESULT WINAPI GetParameterValues(const GUID*, VARIANT**, ULONG*) override { return E_NOTIMPL; }
  HRESULT WINAPI RegisterForEvent(const GUID*, LONG_PTR) override { return E_NOTIMPL; }
  HRESULT WINAPI UnregisterForEvent(const GUID*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetAllDefaults() override { return E_NOTIMPL; }
  HRESULT WINAPI SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI SetAllDefaultsWithNotify(GUID**, ULONG*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetAllSettings(IStream*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetAllSettings(IStream*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetAllSettingsWithNotify(IStream*, GUID**, ULONG*) override { return E_NOTIMPL; }

 protected:
  ULONG number(const std::string& name);
  // Gives the value that it had.
  ULONG exchangeNumber(const std::string& name, ULONG value);
  // A media type was set: static values written since take effect.
  void typesSet();

 private:
  std::mutex mutex_;
  std::map<std::string, ULONG> values_;
  // Static values waiting for the next media type.
  std::map<std::string, ULONG> pending_;
  bool typesSet_ = false;
};

}  // namespace stand_in
