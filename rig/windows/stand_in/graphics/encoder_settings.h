#pragma once

#include <windows.h>

#include <icodecapi.h>

#include <map>
#include <mutex>
#include <string>

namespace stand_in {

// The ICodecAPI of an encoder, all but IUnknown. Any thread.
// Setting "encoder-refuses": names of the settings that it does not support.
// Event "encoder-setting", with "name" and "value".
class EncoderSettings : public ICodecAPI {
 public:
  HRESULT WINAPI IsSupported(const GUID* api) override;
  HRESULT WINAPI IsModifiable(const GUID* api) override { return IsSupported(api); }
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

 private:
  std::mutex mutex_;
  std::map<std::string, ULONG> values_;
};

}  // namespace stand_in
