#pragma once

#include <windows.h>

#include <d3d11.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pelmar {

// Decodes one candidate's access units with the viewer's NVIDIA decoder and draws each picture
// over the whole reconstruction target. Only on the thread that made it.
class QualityDecoding {
 public:
  QualityDecoding(LUID adapter, ID3D11Device* device, ID3D11RenderTargetView* target,
                  std::int32_t width, std::int32_t height);
  ~QualityDecoding();

  // One unit's records; each picture must come out of the decoder with this time in units of
  // 100 ns.
  void feed(const std::uint8_t* bytes, std::size_t size, double seconds,
            std::int64_t expected100ns);
  int decoded() const;
  bool betweenRecords() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelmar
